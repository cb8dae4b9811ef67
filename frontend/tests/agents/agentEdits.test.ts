// An agent's edit made from an earlier read, carried over to what the writer typed since: the text
// that results, and the change the editor takes, which leaves the writer's text and cursor alone.
import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { TextSelection } from '@tiptap/pm/state'
import { undo } from '@tiptap/pm/history'
import { applyBodyAsChange, mergeAgentEdit, textChange } from '../../src/app/agentEdits'
import { bodyExtensions, parseBody, serializeBody } from '../../src/editor'

const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) })
Range.prototype.getBoundingClientRect = rect as unknown as Range['getBoundingClientRect']
Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']

describe('an agent edit carried over to the text as it is now', () => {
  const base = 'The keeper climbed.\n\nThe lamp was lit.\n'
  // The agent inserts " slowly" after "climbed" (an insert_text with `after`).
  const next = 'The keeper climbed slowly.\n\nThe lamp was lit.\n'
  // The writer's typing at the end of the last paragraph, as the editor writes it.
  const typedAtEnd = 'The keeper climbed.\n\nThe lamp was lit. More\n'
  it.each<[string, string, string, string | null]>([
    ['nothing typed since', base, next, next],
    ['typed after the range', 'The keeper climbed.\n\nThe lamp was lit. It burned\n', next,
      'The keeper climbed slowly.\n\nThe lamp was lit. It burned\n'],
    ['typed before the range', 'Old, the keeper climbed.\n\nThe lamp was lit.\n', next,
      'Old, the keeper climbed slowly.\n\nThe lamp was lit.\n'],
    ['deleted before the range', 'keeper climbed.\n\nThe lamp was lit.\n', next, 'keeper climbed slowly.\n\nThe lamp was lit.\n'],
    ['typed in the word before, in the same sentence', 'The keepers climbed.\n\nThe lamp was lit.\n', next,
      'The keepers climbed slowly.\n\nThe lamp was lit.\n'],
    ['typed where the agent inserts', 'The keeper climbed up.\n\nThe lamp was lit.\n', next, null],
    ['typed inside a replaced range', 'The keeper climbxed.\n\nThe lamp was lit.\n',
      'The keeper descended.\n\nThe lamp was lit.\n', null],
    ['deleted over the range', 'The keeper.\n\nThe lamp was lit.\n',
      'The keeper descended.\n\nThe lamp was lit.\n', null],
    ['typed right after a replaced range', 'The keeper climbed!.\n\nThe lamp was lit.\n',
      'The keeper sang.\n\nThe lamp was lit.\n', null],
    ['an edit that changes nothing', 'Typed.\n', base, 'Typed.\n'],
    ['typed at the end, agent at the start', typedAtEnd, 'Prologue. ' + base, 'Prologue. ' + typedAtEnd],
    ['typed at the end, agent at the end of the same paragraph', typedAtEnd, base.replace('lit.', 'lit. Agent'), null],
    // Appended after the body's last line break, the agent's text follows all the writer typed.
    ['typed at the end, agent after the last line break', typedAtEnd, base + 'Agent', typedAtEnd + 'Agent'],
    // A whole new text is the change of the part that differs from what was read.
    ['a new whole text keeping the last paragraph', typedAtEnd, 'Rewritten.\n\nThe lamp was lit.\n',
      'Rewritten.\n\nThe lamp was lit. More\n'],
    ['a new whole text over the place typed in', typedAtEnd, 'Rewritten.\n\nAll dark.\n', null],
  ])('%s', (_name, current, agentText, merged) => {
    expect(mergeAgentEdit(base, agentText, current)).toBe(merged)
  })

  it.each([
    ['an insertion', 'abc', 'abXc', { from: 2, to: 2, text: 'X' }],
    ['a replacement', 'a cat sat', 'a dog sat', { from: 2, to: 5, text: 'dog' }],
    ['in repeated letters: after the common start', 'aa', 'aaa', { from: 2, to: 2, text: 'a' }],
    ['never between the halves of a character', 'x\u{1F600}y', 'x\u{1F601}y', { from: 1, to: 3, text: '\u{1F601}' }],
    ['the same text', 'same', 'same', { from: 4, to: 4, text: '' }],
  ])('the changed range: %s', (_name, before, after, change) => {
    expect(textChange(before, after)).toEqual(change)
  })
})

describe('the change the editor takes', () => {
  let editors: Editor[] = []
  afterEach(() => {
    for (const e of editors) e.destroy()
    editors = []
    document.body.innerHTML = ''
  })

  function makeEditor(body: string): Editor {
    const element = document.createElement('div')
    document.body.appendChild(element)
    const editor = new Editor({ element, extensions: bodyExtensions() })
    editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, parseBody(body, editor.schema).content))
    editors.push(editor)
    return editor
  }

  it('replaces only the changed part: the writer keeps typing where the cursor was, and undo takes the agent text alone', () => {
    const ed = makeEditor('The keeper climbed.\n\n**The lamp** was lit.\n')
    const read = serializeBody(ed.state.doc)
    const end = ed.state.doc.content.size - 1
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, end)))
    ed.view.dispatch(ed.state.tr.insertText(' It'))
    const untouched = ed.state.doc.child(1)
    const wanted = mergeAgentEdit(read, read.replace('climbed', 'climbed slowly'), serializeBody(ed.state.doc))!
    expect(applyBodyAsChange(ed, wanted)).toBe(true)
    // The paragraph the agent did not touch is the same node: nothing there was replaced.
    expect(ed.state.doc.child(1)).toBe(untouched)
    ed.view.dispatch(ed.state.tr.insertText(' burned'))
    expect(serializeBody(ed.state.doc)).toBe('The keeper climbed slowly.\n\n**The lamp** was lit. It burned\n')
    expect(applyBodyAsChange(ed, serializeBody(ed.state.doc))).toBe(false)

    // Undo takes back the writer's last typing, then the agent's words, and nothing of the writer's before them.
    undo(ed.state, ed.view.dispatch)
    expect(serializeBody(ed.state.doc)).toBe('The keeper climbed slowly.\n\n**The lamp** was lit. It\n')
    undo(ed.state, ed.view.dispatch)
    expect(serializeBody(ed.state.doc)).toBe('The keeper climbed.\n\n**The lamp** was lit. It\n')
  })

  it('keeps what the body format does not write: a space just typed at the end of a paragraph', () => {
    const ed = makeEditor('The keeper climbed.\n\nThe lamp was lit.\n')
    const read = serializeBody(ed.state.doc)
    const end = ed.state.doc.content.size - 1
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, end)).insertText(' It '))
    const wanted = mergeAgentEdit(read, read.replace('climbed', 'climbed slowly'), serializeBody(ed.state.doc))!
    applyBodyAsChange(ed, wanted)
    ed.view.dispatch(ed.state.tr.insertText('burned'))
    expect(ed.state.doc.textContent).toBe('The keeper climbed slowly.The lamp was lit. It burned')

    // The same at the start of the document, with the agent's change after it.
    const start = makeEditor('Calm.\n\nThe lamp was lit.\n')
    start.view.dispatch(start.state.tr.insertText(' ', 1))
    const before = serializeBody(start.state.doc)
    applyBodyAsChange(start, before.replace('lit', 'lit at dusk'))
    expect(start.state.doc.textContent).toBe(' Calm.The lamp was lit at dusk.')
  })

  it.each([
    ['a new paragraph in the middle', 'One.\n\nThree.\n', 'One.\n\nTwo.\n\nThree.\n'],
    ['a paragraph taken out', 'One.\n\nTwo.\n\nThree.\n', 'One.\n\nThree.\n'],
    ['repeated paragraphs', 'Same.\n\nSame.\n', 'Same.\n\nSame.\n\nSame.\n'],
    ['a heading made from a paragraph', 'Title\n\nText.\n', '# Title\n\nText.\n'],
    ['everything', 'Old.\n', '- a\n- b\n'],
  ])('gives the wanted body: %s', (_name, before, after) => {
    const ed = makeEditor(before)
    applyBodyAsChange(ed, after)
    expect(serializeBody(ed.state.doc)).toBe(after)
  })
})
