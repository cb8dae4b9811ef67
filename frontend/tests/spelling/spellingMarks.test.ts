import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { Schema, type Node as ProseMirrorNode } from '@tiptap/pm/model'
import { EditorState } from '@tiptap/pm/state'
import { EditorView } from '@tiptap/pm/view'
import {
  blockText,
  nfcIndexMap,
  spellingBlocks,
  spellingErrorAt,
  spellingKey,
  spellingPlugin,
  splitAnswer,
  type Misspelling,
} from '../../src/editor/spelling'

const schema = new Schema({
  nodes: {
    doc: { content: 'block+' },
    paragraph: { group: 'block', content: 'inline*', toDOM: () => ['p', 0] },
    codeBlock: { group: 'block', content: 'text*', code: true, toDOM: () => ['pre', ['code', 0]] },
    text: { group: 'inline' },
    hardBreak: { group: 'inline', inline: true, toDOM: () => ['br'] },
    wikiLink: { group: 'inline', inline: true, atom: true, attrs: { target: {} }, toDOM: () => ['a', 'link'] },
  },
})

const p = (...content: (string | ProseMirrorNode)[]) =>
  schema.node(
    'paragraph',
    null,
    content.map((c) => (typeof c === 'string' ? schema.text(c) : c)),
  )
const doc = (...blocks: ProseMirrorNode[]) => schema.node('doc', null, blocks)

// A stand-in for the native check: every word in `bad` is misspelled; offsets in code points
// of the NFC text, as the native side counts them.
function fakeChecker(bad: Set<string>) {
  const calls: { text: string; lang: string }[] = []
  const check = vi.fn(async (text: string, lang: string): Promise<Misspelling[]> => {
    calls.push({ text, lang })
    const cps = Array.from(text.normalize('NFC'))
    const out: Misspelling[] = []
    let i = 0
    while (i < cps.length) {
      if (!/\p{L}/u.test(cps[i])) {
        i++
        continue
      }
      let j = i
      while (j < cps.length && /\p{L}/u.test(cps[j])) j++
      const word = cps.slice(i, j).join('')
      if (bad.has(word)) out.push({ start: i, end: j, word })
      i = j
    }
    return out
  })
  return { check, calls }
}

function marked(view: EditorView): string[] {
  const set = spellingKey.getState(view.state)?.decorations
  return (set?.find() ?? []).map((d) => view.state.doc.textBetween(d.from, d.to))
}

describe('text of the blocks', () => {
  it('maps each code point to its document position, leaves becoming one separator', () => {
    const link = schema.node('wikiLink', { target: 'x' })
    const d = doc(p('a😀b', link, 'c', schema.node('hardBreak'), 'd'))
    const t = blockText(d.child(0), 0)
    expect(t.text).toBe('a😀b\uFFFCc\nd')
    // "a" at 1, the emoji takes two positions, "b" at 4, the link at 5, "c" at 6, break at 7, "d" at 8
    expect(t.positions).toEqual([1, 2, 4, 5, 6, 7, 8, 9])
  })

  it('skips code blocks and keeps the order of the rest', () => {
    const d = doc(p('one'), schema.node('codeBlock', null, [schema.text('teh code')]), p('two'))
    expect(spellingBlocks(d).map((b) => b.text)).toEqual(['one', 'two'])
  })

  it('splits one answer back into per-text offsets', () => {
    const texts = ['ab cd', 'e\u0301f', 'gh']
    // joined and normalised: "ab cd\néf\ngh" -> "éf" starts at 6, "gh" at 9
    const answer = [
      { start: 3, end: 5, word: 'cd' },
      { start: 6, end: 8, word: 'éf' },
      { start: 9, end: 11, word: 'gh' },
    ]
    expect(splitAnswer(texts, answer)).toEqual([
      [{ start: 3, end: 5, word: 'cd' }],
      [{ start: 0, end: 2, word: 'éf' }],
      [{ start: 0, end: 2, word: 'gh' }],
    ])
  })

  it('maps offsets of the normalised text back to decomposed text', () => {
    const map = nfcIndexMap('e\u0301te\u0301 x')!
    expect([0, 1, 2, 3, 4, 5].map(map)).toEqual([0, 2, 3, 5, 6, 7])
    expect(nfcIndexMap('plain')!(3)).toBe(3)
  })
})

describe('the spelling plugin', () => {
  let view: EditorView
  let hidden: Set<string>
  let lang: string
  let listener: ((recheck: boolean) => void) | null

  function mount(d: ProseMirrorNode, check: (text: string, lang: string) => Promise<Misspelling[]>) {
    const plugin = spellingPlugin({
      check,
      language: () => lang,
      hidden: (w) => hidden.has(w),
      subscribe: (l) => {
        listener = l
        return () => (listener = null)
      },
    })
    view = new EditorView(document.createElement('div'), { state: EditorState.create({ doc: d, plugins: [plugin] }) })
  }

  beforeEach(() => {
    vi.useFakeTimers()
    hidden = new Set()
    lang = 'en'
    listener = null
  })
  afterEach(() => {
    view?.destroy()
    vi.useRealTimers()
  })

  it('marks the misspelled words after the pause, with their word', async () => {
    const { check, calls } = fakeChecker(new Set(['teh', 'wrld', 'ñandu']))
    mount(doc(p('teh 😀 wrld'), p('a ñandu runs')), check)
    await vi.advanceTimersByTimeAsync(399)
    expect(check).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toEqual([{ text: 'teh 😀 wrld\na ñandu runs', lang: 'en' }])
    expect(marked(view)).toEqual(['teh', 'wrld', 'ñandu'])
    expect(view.dom.querySelectorAll('.spell-error').length).toBe(3)
    expect(view.dom.querySelector('.spell-error')?.getAttribute('data-word')).toBe('teh')
    expect(spellingErrorAt(view.state, 9)).toEqual({ from: 8, to: 12, word: 'wrld' })
    expect(spellingErrorAt(view.state, 5)).toBeNull()
  })

  it('sends only the blocks whose text changed, once typing pauses', async () => {
    const { check, calls } = fakeChecker(new Set(['teh', 'wrld']))
    mount(doc(p('teh one'), p('two')), check)
    await vi.advanceTimersByTimeAsync(400)
    // Typing in the second block, twice within the pause.
    view.dispatch(view.state.tr.insertText(' wrld', view.state.doc.content.size - 1))
    await vi.advanceTimersByTimeAsync(200)
    view.dispatch(view.state.tr.insertText('x', view.state.doc.content.size - 1))
    await vi.advanceTimersByTimeAsync(400)
    expect(calls.map((c) => c.text)).toEqual(['teh one\ntwo', 'two wrldx'])
    expect(marked(view)).toEqual(['teh'])
    // Marks move with edits before the check runs again.
    view.dispatch(view.state.tr.insertText('>> ', 1))
    expect(marked(view)).toEqual(['teh'])
  })

  it('does not draw an answer that a later change overtook', async () => {
    let release!: (m: Misspelling[]) => void
    const check = vi.fn(
      (text: string) =>
        new Promise<Misspelling[]>((resolve) => {
          release = resolve
          void text
        }),
    )
    mount(doc(p('teh')), check)
    await vi.advanceTimersByTimeAsync(400)
    view.dispatch(view.state.tr.insertText('x', 4))
    release([{ start: 0, end: 3, word: 'teh' }])
    await vi.advanceTimersByTimeAsync(0)
    expect(marked(view)).toEqual([])
    await vi.advanceTimersByTimeAsync(400)
    release([{ start: 0, end: 4, word: 'tehx' }])
    await vi.advanceTimersByTimeAsync(0)
    expect(marked(view)).toEqual(['tehx'])
  })

  it('hides added and ignored words at once, without asking again', async () => {
    const { check } = fakeChecker(new Set(['Zorblax', 'teh']))
    mount(doc(p('Zorblax met teh Zorblax')), check)
    await vi.advanceTimersByTimeAsync(400)
    expect(marked(view)).toEqual(['Zorblax', 'teh', 'Zorblax'])
    hidden.add('Zorblax')
    listener!(false)
    await vi.advanceTimersByTimeAsync(0)
    expect(marked(view)).toEqual(['teh'])
    expect(check).toHaveBeenCalledTimes(1)
  })

  it('checks again in another language, and a failed check draws nothing', async () => {
    const { check, calls } = fakeChecker(new Set(['casa']))
    mount(doc(p('casa')), check)
    await vi.advanceTimersByTimeAsync(400)
    expect(marked(view)).toEqual(['casa'])
    lang = 'es'
    check.mockImplementationOnce(async () => {
      throw new Error('Dictionary not found')
    })
    listener!(false)
    await vi.advanceTimersByTimeAsync(0)
    expect(marked(view)).toEqual([])
    expect(check.mock.calls.at(-1)).toEqual(['casa', 'es'])
    // A failure is not kept: the next check asks again.
    listener!(false)
    await vi.advanceTimersByTimeAsync(0)
    expect(calls.map((c) => c.lang)).toEqual(['en', 'es'])
    expect(marked(view)).toEqual(['casa'])
  })

  it('checks unchanged text again when the dictionaries changed', async () => {
    const { check, calls } = fakeChecker(new Set(['Hauz']))
    mount(doc(p('Hauz')), check)
    await vi.advanceTimersByTimeAsync(400)
    listener!(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(calls.map((c) => c.text)).toEqual(['Hauz', 'Hauz'])
    expect(marked(view)).toEqual(['Hauz'])
  })

  it('after edits that move, split and join blocks, draws the marks a fresh check of the same text draws', async () => {
    const bad = new Set(['teh', 'wrld', 'recieve', 'e\u0301te\u0301'.normalize('NFC')])
    const blocks = Array.from({ length: 40 }, (_, i) => p(i % 3 === 0 ? `teh wrld ${i} recieve` : i % 3 === 1 ? `fine ${i} un e\u0301te\u0301` : `plain ${i}`))
    mount(doc(...blocks), fakeChecker(bad).check)
    await vi.advanceTimersByTimeAsync(400)
    const drawn = (v: EditorView) =>
      (spellingKey.getState(v.state)?.decorations.find() ?? []).map((d) => [d.from, d.to, d.spec.word])
    expect(drawn(view).length).toBe(14 * 3 + 13)
    // Text typed near the start moves every later block; a block split in two, two joined.
    view.dispatch(view.state.tr.insertText('teh ', 1))
    await vi.advanceTimersByTimeAsync(400)
    view.dispatch(view.state.tr.split(view.state.doc.child(5).content.size + 30))
    view.dispatch(view.state.tr.join(view.state.doc.resolve(0).posAtIndex(20)))
    view.dispatch(view.state.tr.delete(3, 5))
    await vi.advanceTimersByTimeAsync(400)
    const now = drawn(view)
    const edited = view.state.doc
    view.destroy()
    mount(edited, fakeChecker(bad).check)
    await vi.advanceTimersByTimeAsync(400)
    expect(now).toEqual(drawn(view))
    expect(now.length).toBeGreaterThan(50)
  })

  it('draws unchanged blocks from the new answers once the dictionaries changed', async () => {
    const bad = new Set(['Hauz', 'Baum'])
    mount(doc(p('Hauz am See'), p('ein Baum'), p('Hauz')), fakeChecker(bad).check)
    await vi.advanceTimersByTimeAsync(400)
    expect(marked(view)).toEqual(['Hauz', 'Baum', 'Hauz'])
    // A word added to the dictionary on disk: the native check no longer flags it.
    bad.delete('Hauz')
    listener!(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(marked(view)).toEqual(['Baum'])
    // An edit elsewhere keeps the other blocks' marks as the new answers have them.
    view.dispatch(view.state.tr.insertText('!', view.state.doc.content.size - 1))
    await vi.advanceTimersByTimeAsync(400)
    expect(marked(view)).toEqual(['Baum'])
  })

  it('marks decomposed text at the right characters', async () => {
    const { check } = fakeChecker(new Set(['été']))
    mount(doc(p('un e\u0301te\u0301 chaud')), check)
    await vi.advanceTimersByTimeAsync(400)
    expect(marked(view)).toEqual(['e\u0301te\u0301'])
  })
})
