// Focus mode and typewriter scrolling in a headless editor: which text stays bright for each
// focus unit as the caret moves, and the editor's classes following the settings.
import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { TextSelection } from '@tiptap/pm/state'
import { bodyExtensions, parseBody } from '../../src/editor'
import { refreshWritingModes, sentenceAt, writingModes, type FocusUnit } from '../../src/editor/writingModes'

const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) })
Range.prototype.getBoundingClientRect = rect as unknown as Range['getBoundingClientRect']
Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']
Element.prototype.scrollIntoView = () => {}

describe('the sentence being written', () => {
  // The caret is at the "|" of each text.
  it.each([
    ['one sentence', 'The lamp was |dark.', 'The lamp was dark.'],
    ['the middle one of three', 'She ran. The wind |rose! Nobody saw.', 'The wind rose!'],
    ['right after its full stop', 'She ran.| The wind rose.', 'She ran.'],
    ['at the start of the next', 'She ran. |The wind rose.', 'The wind rose.'],
    ['closing quotes stay with it', '“Go now!” she said. “Be |quick.”', '“Be quick.”'],
    ['a decimal point ends nothing', 'It cost 3.5 |coins. Then more.', 'It cost 3.5 coins.'],
    ['an ellipsis and a question', 'Wait… What |now?! Later.', 'What now?!'],
    ['a sentence not finished yet', 'Done. Still |typing', 'Still typing'],
  ])('%s', (_name, marked, expected) => {
    const offset = marked.indexOf('|')
    const text = marked.replace('|', '')
    const range = sentenceAt(text, offset)
    expect(range && text.slice(range[0], range[1])).toBe(expected)
  })

  it('is none in the spaces after a finished sentence', () => {
    expect(sentenceAt('Done.   ', 7)).toBeNull()
    expect(sentenceAt('', 0)).toBeNull()
  })
})

describe('the editor in focus mode', () => {
  let editor: Editor | null = null
  const mode = { unit: 'off' as FocusUnit, typewriter: false }

  afterEach(() => {
    editor?.destroy()
    editor = null
    document.body.innerHTML = ''
    mode.unit = 'off'
    mode.typewriter = false
  })

  function make(body: string): Editor {
    const element = document.createElement('div')
    document.body.appendChild(element)
    editor = new Editor({
      element,
      extensions: [...bodyExtensions(), writingModes({ focusUnit: () => mode.unit, typewriter: () => mode.typewriter })],
    })
    const doc = parseBody(body, editor.schema)
    editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, doc.content))
    return editor
  }

  /** Puts the caret just before `text`, then answers the bright text. */
  function brightAt(ed: Editor, text: string): string[] {
    let at = -1
    ed.state.doc.descendants((node, pos) => {
      if (at < 0 && node.isText && node.text!.includes(text)) at = pos + node.text!.indexOf(text)
    })
    expect(at).toBeGreaterThanOrEqual(0)
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, at)))
    return [...ed.view.dom.querySelectorAll('.focus-current')].map((el) => el.textContent ?? '')
  }

  it('keeps the caret’s sentence or paragraph bright and nothing else', () => {
    const ed = make('First one. Second *one* here.\n\nAnother paragraph. Its end.\n\n- In a list. Yes.\n')
    expect(brightAt(ed, 'Second')).toEqual([])
    expect(ed.view.dom.classList.contains('focus-mode')).toBe(false)

    mode.unit = 'sentence'
    refreshWritingModes(ed.view)
    expect(ed.view.dom.classList.contains('focus-mode')).toBe(true)
    // An emphasised word inside the sentence splits it into pieces; together they are the sentence.
    expect(brightAt(ed, 'here').join('')).toBe('Second one here.')
    expect(brightAt(ed, 'Its').join('')).toBe('Its end.')
    expect(brightAt(ed, 'Yes').join('')).toBe('Yes.')

    mode.unit = 'paragraph'
    refreshWritingModes(ed.view)
    expect(brightAt(ed, 'Its')).toEqual(['Another paragraph. Its end.'])
    expect(brightAt(ed, 'Yes')).toEqual(['In a list. Yes.'])

    mode.unit = 'off'
    refreshWritingModes(ed.view)
    expect(brightAt(ed, 'Its')).toEqual([])
    expect(ed.view.dom.classList.contains('focus-mode')).toBe(false)
  })

  it('marks the editor while typewriter scrolling is on', () => {
    const ed = make('Some text.\n')
    expect(ed.view.dom.classList.contains('typewriter-mode')).toBe(false)
    mode.typewriter = true
    refreshWritingModes(ed.view)
    expect(ed.view.dom.classList.contains('typewriter-mode')).toBe(true)
    // Classes of the editor itself stay.
    expect(ed.view.dom.classList.contains('ProseMirror')).toBe(true)
  })
})
