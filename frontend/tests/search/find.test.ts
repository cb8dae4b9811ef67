// Find and replace in a headless editor, and the project search's snippets and filters.
import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { bodyExtensions, parseBody, serializeBody } from '../../src/editor'
import { findMatches, findState, replaceAll, replaceCurrent, revealTerms, setFindQuery, stepFind } from '../../src/editor/find'
import { filtersArg, snippetHtml } from '../../src/stores/search'

const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) })
Range.prototype.getBoundingClientRect = rect as unknown as Range['getBoundingClientRect']
Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']
Element.prototype.scrollIntoView = () => {}

let editor: Editor | null = null

function makeEditor(body: string): Editor {
  const element = document.createElement('div')
  document.body.appendChild(element)
  editor = new Editor({ element, extensions: bodyExtensions() })
  const doc = parseBody(body, editor.schema)
  editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, doc.content))
  return editor
}

const texts = (ed: Editor, query: string, caseSensitive = false, wholeWord = false) =>
  findMatches(ed.state.doc, query, { caseSensitive, wholeWord }).map((m) => ed.state.doc.textBetween(m.from, m.to))

const selected = (ed: Editor) => ed.state.doc.textBetween(ed.state.selection.from, ed.state.selection.to)

afterEach(() => {
  editor?.destroy()
  editor = null
  document.body.innerHTML = ''
})

describe('finding in the document', () => {
  const BODY = 'The sea, the **Sea** and the seaside.\n\nOne more sea at the end of the second line.\n'

  it.each([
    ['sea', false, false, ['sea', 'Sea', 'sea', 'sea']],
    ['sea', true, false, ['sea', 'sea', 'sea']],
    ['sea', false, true, ['sea', 'Sea', 'sea']],
    ['Sea', true, true, ['Sea']],
    ['the s', false, false, ['The s', 'the S', 'the s', 'the s']],
    // Typed text is text: the dot is a dot.
    ['e.', false, false, ['e.', 'e.']],
    ['', false, false, []],
  ])('"%s" (case %s, whole word %s)', (query, caseSensitive, wholeWord, expected) => {
    expect(texts(makeEditor(BODY), query, caseSensitive as boolean, wholeWord as boolean)).toEqual(expected)
  })

  it('crosses marks inside a paragraph but never the break between two', () => {
    const ed = makeEditor('Half *bold*en word.\n\nend\n\nstart here\n')
    expect(texts(ed, 'bolden')).toEqual(['bolden'])
    expect(texts(ed, 'end start')).toEqual([])
    // Accented letters are letters: a whole-word search does not stop inside them.
    expect(texts(makeEditor('Canción y canción.\n'), 'canci', false, true)).toEqual([])
  })

  it('steps round the matches from the cursor, and the count follows edits', () => {
    const ed = makeEditor('one two one two one\n')
    setFindQuery(ed, 'one', { caseSensitive: false, wholeWord: false })
    expect(findState(ed)!.matches).toHaveLength(3)
    expect(findState(ed)!.current).toBe(0)
    stepFind(ed, -1)
    expect(findState(ed)!.current).toBe(2)
    stepFind(ed, 1)
    expect(findState(ed)!.current).toBe(0)
    expect(selected(ed)).toBe('one')
    ed.commands.insertContentAt(ed.state.doc.content.size - 1, ' one')
    expect(findState(ed)!.matches).toHaveLength(4)
    // The marks are <mark> elements in the editor.
    expect(ed.view.dom.querySelectorAll('mark.find-match')).toHaveLength(4)
    expect(ed.view.dom.querySelectorAll('mark.find-current')).toHaveLength(1)
  })

  it('replaces one match, then all the rest in one undoable step', () => {
    const ed = makeEditor('Tom met Tom and *Tom* left.\n')
    setFindQuery(ed, 'tom', { caseSensitive: false, wholeWord: true })
    expect(replaceCurrent(ed, 'Ann')).toBe(true)
    expect(serializeBody(ed.state.doc)).toBe('Ann met Tom and *Tom* left.\n')
    expect(findState(ed)!.matches).toHaveLength(2)
    expect(replaceAll(ed, 'Eve')).toBe(2)
    expect(serializeBody(ed.state.doc)).toBe('Ann met Eve and *Eve* left.\n')
    ed.commands.undo()
    expect(serializeBody(ed.state.doc)).toBe('Ann met Tom and *Tom* left.\n')
  })

  it('shows a search hit at the first of its words, ignoring case and accents', () => {
    const ed = makeEditor('Opening line.\n\nThe LIGHTHOUSE keeper sang a canción.\n')
    expect(revealTerms(ed, ['lighthouse'])).toBe(true)
    expect(selected(ed)).toBe('LIGHTHOUSE')
    expect(revealTerms(ed, ['cancion'])).toBe(true)
    expect(selected(ed)).toBe('canción')
    expect(revealTerms(ed, ['keep*'])).toBe(true)
    expect(selected(ed)).toBe('keep')
    expect(revealTerms(ed, ['absent'])).toBe(false)
  })
})

describe('project search parts', () => {
  it.each([
    ['the <b>sea</b> wall', 'the <mark>sea</mark> wall'],
    ['&lt;script&gt; <b>x</b>', '&lt;script&gt; <mark>x</mark>'],
    // Markup the index did not escape is escaped here, never run.
    ['<img src=x onerror=alert(1)><b>y</b>', '&lt;img src=x onerror=alert(1)&gt;<mark>y</mark>'],
    ['…<b>end</b>', '…<mark>end</mark>'],
  ])('snippet %s', (raw, html) => {
    expect(snippetHtml(raw)).toBe(html)
  })

  it('sends only the narrowing chosen; a folder is applied to a larger pool of hits here', () => {
    expect(filtersArg({ folder: '', label: '', status: '' })).toEqual({ limit: 50 })
    expect(filtersArg({ folder: '', label: 'Scene', status: 'Draft' })).toEqual({ limit: 50, label: 'Scene', status: 'Draft' })
    expect(filtersArg({ folder: '01F', label: '', status: '' })).toEqual({ limit: 1000 })
  })
})

describe('closing the find bar', () => {
  it("takes find's marks off the editor it acted on, and off the one left when it moves to another", async () => {
    const { closeFind, findTarget, findBar, openFind } = await import('../../src/components/search/findBar')
    const { setFocusedEditor } = await import('../../src/components/editor/focusedEditor')
    const first = makeEditor('The keeper slept by the lamp.\n')
    setFindQuery(first, 'lamp', { caseSensitive: false, wholeWord: false })
    const element = document.createElement('div')
    document.body.appendChild(element)
    const second = new Editor({ element, extensions: bodyExtensions() })
    const doc = parseBody('The keeper woke.\n', second.schema)
    second.view.dispatch(second.state.tr.replaceWith(0, second.state.doc.content.size, doc.content))
    try {
      findTarget.value = first
      findBar.open = true
      setFocusedEditor(second)
      openFind(false)
      expect(findState(first)).toBeNull()
      setFindQuery(second, 'keeper', { caseSensitive: false, wholeWord: false })
      expect(findState(second)!.matches).toHaveLength(1)
      closeFind()
      expect(findState(second)).toBeNull()
    } finally {
      second.destroy()
    }
  })

  it('gives the editor the focus at once, so a field focused right after keeps it', async () => {
    const { closeFind, findTarget, findBar } = await import('../../src/components/search/findBar')
    const ed = makeEditor('The keeper slept.\n')
    findTarget.value = ed
    findBar.open = true
    closeFind()
    expect(ed.view.hasFocus()).toBe(true)
    // A palette opened straight after takes the focus; nothing of the closed bar takes it back.
    const field = document.createElement('input')
    document.body.appendChild(field)
    field.focus()
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
    expect(document.activeElement).toBe(field)
  })
})
