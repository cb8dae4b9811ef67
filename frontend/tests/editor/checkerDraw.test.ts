// How a checker's answers reach the editor: a run that finds the marks already drawn leaves the
// drawn set as it is and dispatches nothing; a run that finds some changed takes out and puts in
// only those, and the marks shown are always exactly the run's answer.
import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { PluginKey, TextSelection } from '@tiptap/pm/state'
import type { Decoration, DecorationSet } from '@tiptap/pm/view'
import { bodyExtensions, parseBody } from '../../src/editor'
import { checkerExtension, checkerMark, type CheckerState } from '../../src/editor/checker'

const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) })
Range.prototype.getBoundingClientRect = rect as unknown as Range['getBoundingClientRect']
Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']
Element.prototype.scrollIntoView = () => {}

interface Wanted {
  word: string
  kind: string
}

const key = new PluginKey<CheckerState>('drawTest')
const BODY = 'The cat sat on the mat.\n\nA dog ran under the old bridge.\n'

/** An editor whose one lane marks every wanted word wherever it stands, with its kind. */
function setup() {
  const wanted: Wanted[] = [
    { word: 'cat', kind: 'a' },
    { word: 'dog', kind: 'b' },
  ]
  let runs = 0
  const extension = checkerExtension('drawTest', {
    key,
    lanes: [{ name: 'words', delay: 0 }],
    run: async ({ view }) => {
      runs++
      const decorations: Decoration[] = []
      view.state.doc.descendants((node, pos) => {
        if (!node.isText) return true
        for (const w of wanted) {
          for (let i = node.text!.indexOf(w.word); i >= 0; i = node.text!.indexOf(w.word, i + 1)) {
            const from = pos + i
            decorations.push(checkerMark('words', from, from + w.word.length, { class: `mark-${w.kind}` }, { kind: w.kind, params: { word: w.word } }))
          }
        }
        return false
      })
      return { decorations, span: null }
    },
  })
  const editor = new Editor({ extensions: [...bodyExtensions(), extension] })
  editor.commands.setContent(parseBody(BODY, editor.schema).toJSON())
  let drawn = 0
  editor.on('transaction', ({ transaction }) => {
    if (transaction.getMeta(key)) drawn++
  })
  return {
    editor,
    wanted,
    runs: () => runs,
    drawn: () => drawn,
    set: () => key.getState(editor.state)!.decorations,
  }
}

const shown = (editor: Editor, set: DecorationSet) =>
  set
    .find()
    .map((d) => `${editor.state.doc.textBetween(d.from, d.to)}:${(d.spec as { kind: string }).kind}`)
    .sort()

async function settle(runs: () => number, after: number) {
  for (let i = 0; i < 200 && runs() <= after; i++) await new Promise((r) => setTimeout(r, 5))
  // The run's answer is drawn in the same turn it ends; one more turn for the dispatch.
  await new Promise((r) => setTimeout(r, 10))
}

describe('a checker run drawing its answer', () => {
  let editor: Editor | null = null
  afterEach(() => {
    editor?.destroy()
    editor = null
  })

  it('leaves the marks as drawn, without a transaction, when it finds them again after an edit elsewhere', async () => {
    const t = setup()
    editor = t.editor
    await settle(t.runs, 0)
    expect(shown(t.editor, t.set())).toEqual(['cat:a', 'dog:b'])
    const drawnBefore = t.drawn()
    const runsBefore = t.runs()
    // A letter typed at the end of the second paragraph moves no mark.
    const end = t.editor.state.doc.content.size - 1
    t.editor.view.dispatch(t.editor.state.tr.setSelection(TextSelection.create(t.editor.state.doc, end)).insertText('s'))
    const mapped = t.set()
    await settle(t.runs, runsBefore)
    expect(t.runs()).toBeGreaterThan(runsBefore)
    expect(t.drawn()).toBe(drawnBefore)
    expect(t.set()).toBe(mapped)
    expect(shown(t.editor, t.set())).toEqual(['cat:a', 'dog:b'])
  })

  it('replaces only what changed and shows exactly the new answer', async () => {
    const t = setup()
    editor = t.editor
    await settle(t.runs, 0)
    const catBefore = t.set().find().find((d) => (d.spec as { kind: string }).kind === 'a')!
    // Between runs: "dog" takes another kind (same place, same class wanted differently), "mat" joins.
    t.wanted[1] = { word: 'dog', kind: 'c' }
    t.wanted.push({ word: 'mat', kind: 'a' })
    const runsBefore = t.runs()
    t.editor.view.dispatch(t.editor.state.tr.insertText('!', t.editor.state.doc.content.size - 1))
    await settle(t.runs, runsBefore)
    expect(shown(t.editor, t.set())).toEqual(['cat:a', 'dog:c', 'mat:a'])
    // The mark found again is the one drawn before (mapped through the edit), not a new one.
    expect(t.set().find().filter((d) => (d.spec as { kind: string }).kind === 'a' && d.from === catBefore.from)[0].spec).toBe(catBefore.spec)
    // A word marked twice stays marked twice; one of the two gone leaves the other.
    t.wanted.push({ word: 'cat', kind: 'a' })
    const runsTwice = t.runs()
    t.editor.view.dispatch(t.editor.state.tr.insertText('!', t.editor.state.doc.content.size - 1))
    await settle(t.runs, runsTwice)
    expect(shown(t.editor, t.set())).toEqual(['cat:a', 'cat:a', 'dog:c', 'mat:a'])
    t.wanted.pop()
    const runsOnce = t.runs()
    t.editor.view.dispatch(t.editor.state.tr.insertText('!', t.editor.state.doc.content.size - 1))
    await settle(t.runs, runsOnce)
    expect(shown(t.editor, t.set())).toEqual(['cat:a', 'dog:c', 'mat:a'])
  })
})
