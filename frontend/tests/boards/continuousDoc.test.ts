import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import type { Transaction } from '@tiptap/pm/state'
import {
  ContinuousDivider,
  buildContinuousDoc,
  continuousParts,
  markAsLoad,
  replacePartTr,
  splitContinuousDoc,
  touchedParts,
} from '../../src/components/boards/continuousDoc'
import { bodyExtensions, parseBody as parse, serializeBody as serialize } from '../../src/editor'

const parts = [
  { ulid: 'A', title: 'Arrival', body: 'One.\n\nTwo.\n' },
  { ulid: 'B', title: 'Storm <b>', body: 'Three.\n\n---\n' },
  { ulid: 'C', title: 'Calm', body: '' },
]

let editor: Editor | null = null
let transactions: Transaction[] = []

function open(): Editor {
  editor = new Editor({ element: document.createElement('div'), extensions: [...bodyExtensions(), ContinuousDivider] })
  editor.view.dispatch(markAsLoad(editor.state.tr.replaceWith(0, editor.state.doc.content.size, buildContinuousDoc(editor.schema, parts, parse).content)))
  transactions = []
  editor.on('update', ({ transaction, appendedTransactions }) => transactions.push(transaction, ...appendedTransactions))
  return editor
}
afterEach(() => {
  editor?.destroy()
  editor = null
})

const bodies = (e: Editor) => Object.fromEntries(splitContinuousDoc(e.state.doc, serialize))
const touched = () => [...new Set(transactions.flatMap((tr) => [...touchedParts(tr)]))].sort()
/** The position just inside the text of the n-th paragraph (0-based) of the whole document. */
function paragraphStart(e: Editor, n: number): number {
  let seen = -1
  let at = -1
  e.state.doc.forEach((node, offset) => {
    if (node.type.name === 'paragraph' && ++seen === n && at < 0) at = offset + 1
  })
  return at
}

describe('a continuous document', () => {
  it('holds each document after its divider, and an empty document gets a paragraph', () => {
    const e = open()
    const kinds: string[] = []
    e.state.doc.forEach((n) =>
      kinds.push(n.type.name === 'paragraph' ? n.textContent || '¶' : n.type.name === 'horizontalRule' ? '---' : `|${n.attrs.ulid}`),
    )
    // A rule written in a document stays a rule of that document, never a divider.
    expect(kinds).toEqual(['|A', 'One.', 'Two.', '|B', 'Three.', '---', '|C', '¶'])
    expect(continuousParts(e.state.doc).map((p) => [p.ulid, p.title])).toEqual([['A', 'Arrival'], ['B', 'Storm <b>'], ['C', 'Calm']])
  })

  it('shows each divider as a marked horizontal rule under the title as text', () => {
    const e = open()
    const rules = e.view.dom.querySelectorAll('hr[data-continuous-divider]')
    expect(rules).toHaveLength(3)
    const titles = [...e.view.dom.querySelectorAll('.continuous-divider-title')].map((el) => el.textContent)
    expect(titles).toEqual(['Arrival', 'Storm <b>', 'Calm'])
    expect(e.view.dom.querySelector('b')).toBeNull()
  })

  it('cuts back into the bodies it was made of', () => {
    expect(bodies(open())).toEqual({ A: 'One.\n\nTwo.\n', B: 'Three.\n\n---\n', C: '\n' })
  })
})

describe('editing across documents', () => {
  it('typing in one document touches only that document', () => {
    const e = open()
    e.chain().setTextSelection(paragraphStart(e, 2)).insertContent('Wet. ').run()
    expect(bodies(e).B).toBe('Wet. Three.\n\n---\n')
    expect(touched()).toEqual(['B'])
  })

  it('deleting text within one document touches only that one', () => {
    const e = open()
    const from = paragraphStart(e, 0)
    e.chain().setTextSelection({ from, to: from + 4 }).deleteSelection().run()
    expect(bodies(e)).toEqual({ A: 'Two.\n', B: 'Three.\n\n---\n', C: '\n' })
    expect(touched()).toEqual(['A'])
  })

  it('a mark change counts as an edit of its document', () => {
    const e = open()
    const from = paragraphStart(e, 2)
    e.chain().setTextSelection({ from, to: from + 5 }).toggleBold().run()
    expect(touched()).toEqual(['B'])
  })

  it.each([
    ['deleting a selection that spans a divider', (e: Editor) => e.chain().setTextSelection({ from: paragraphStart(e, 1) + 1, to: paragraphStart(e, 2) + 2 }).deleteSelection().run()],
    ['backspace at the start of a document', (e: Editor) => e.chain().setTextSelection(paragraphStart(e, 2)).joinBackward().run()],
    ['delete at the end of a document', (e: Editor) => e.chain().setTextSelection(paragraphStart(e, 1) + 4).joinForward().run()],
    ['quoting a range across a divider', (e: Editor) => e.chain().setTextSelection({ from: paragraphStart(e, 1), to: paragraphStart(e, 2) }).toggleBlockquote().run()],
    ['replacing everything', (e: Editor) => e.chain().selectAll().insertContent('gone').run()],
    ['writing before the first divider', (e: Editor) => e.view.dispatch(e.state.tr.insert(0, e.schema.nodes.paragraph!.create(null, e.schema.text('x'))))],
  ])('refuses %s as a whole', (_name, change) => {
    const e = open()
    const before = e.state.doc
    change(e)
    expect(e.state.doc.eq(before)).toBe(true)
    expect(transactions).toEqual([])
  })

  it('pastes text that carried a divider without the divider', () => {
    const e = open()
    e.commands.setTextSelection(paragraphStart(e, 2))
    e.view.pasteHTML('<p>x</p><hr data-continuous-divider="true" data-ulid="A" data-title="Arrival"><p>y</p>', new Event('paste') as ClipboardEvent)
    expect(continuousParts(e.state.doc).map((p) => p.ulid)).toEqual(['A', 'B', 'C'])
    expect(bodies(e).B).toContain('x')
    expect(bodies(e).A).toBe('One.\n\nTwo.\n')
  })

  it('loading a document from disk is no edit and may replace its whole text', () => {
    const e = open()
    e.view.dispatch(replacePartTr(e.state, 'B', parse('New.\n\nLines.', e.schema).children)!)
    expect(bodies(e)).toEqual({ A: 'One.\n\nTwo.\n', B: 'New.\n\nLines.\n', C: '\n' })
    expect(transactions).toEqual([])
    expect(replacePartTr(e.state, 'nope', [])).toBeNull()
  })
})
