// A checker draws its marks only over the blocks on screen and a few screens around them: the
// state keeps every mark (what reads marks reads them there), scrolling and resizing move what is
// drawn, and edits keep the drawn marks equal to the state's marks over the drawn stretch. The
// page has no layout here: each paragraph is given a box of its own, one under the other.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { PluginKey, TextSelection } from '@tiptap/pm/state'
import type { Decoration, DecorationSet } from '@tiptap/pm/view'
import { bodyExtensions, parseBody } from '../../src/editor'
import { checkerExtension, checkerMark, type CheckerState } from '../../src/editor/checker'
import { tooltipMarksAt } from '../../src/editor/analysis/plugin'

const ROW = 20
const PARAS = 400
const SCREEN = 800

const key = new PluginKey<CheckerState>('nearTest')
let scrollTop = 0
let laidOut = true

const box = (top: number, height: number) =>
  ({ x: 0, y: top, top, left: 0, right: 600, bottom: top + height, width: 600, height, toJSON: () => ({}) }) as DOMRect

const saved = {
  rect: Element.prototype.getBoundingClientRect,
  rects: Element.prototype.getClientRects,
  raf: window.requestAnimationFrame,
  caf: window.cancelAnimationFrame,
  height: window.innerHeight,
}

beforeAll(() => {
  Range.prototype.getBoundingClientRect = (() => box(0, 0)) as unknown as Range['getBoundingClientRect']
  Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']
  Element.prototype.scrollIntoView = () => {}
  Element.prototype.getBoundingClientRect = function (this: Element) {
    const parent = this.parentElement
    if (laidOut && parent?.classList.contains('ProseMirror')) return box([...parent.children].indexOf(this) * ROW - scrollTop, ROW)
    if (laidOut && this.classList.contains('ProseMirror')) return box(-scrollTop, this.children.length * ROW)
    return saved.rect.call(this)
  }
  Element.prototype.getClientRects = function (this: Element) {
    if (laidOut && this.classList.contains('ProseMirror')) return [this.getBoundingClientRect()] as unknown as DOMRectList
    return saved.rects.call(this)
  }
  window.requestAnimationFrame = (cb) => setTimeout(() => cb(performance.now()), 1) as unknown as number
  window.cancelAnimationFrame = (h) => clearTimeout(h)
  Object.defineProperty(window, 'innerHeight', { value: SCREEN, configurable: true, writable: true })
})

afterAll(() => {
  Element.prototype.getBoundingClientRect = saved.rect
  Element.prototype.getClientRects = saved.rects
  window.requestAnimationFrame = saved.raf
  window.cancelAnimationFrame = saved.caf
  Object.defineProperty(window, 'innerHeight', { value: saved.height, configurable: true, writable: true })
})

const BODY = Array.from({ length: PARAS }, (_, i) => `Paragraph p${i} holds a mark here, and it goes on for a while with more words after it.`).join('\n\n') + '\n'

/** A checker whose one lane marks every "mark", each carrying its paragraph's name. */
function markChecker(name: string, pluginKey: PluginKey<CheckerState>, cls: string) {
  return checkerExtension(name, {
    key: pluginKey,
    lanes: [{ name: 'words', delay: 0 }],
    run: async ({ view }) => {
      const decorations: Decoration[] = []
      view.state.doc.descendants((node, pos) => {
        if (!node.isText) return true
        const text = node.text!
        const name = /p\d+/.exec(text)?.[0] ?? '?'
        for (let i = text.indexOf('mark'); i >= 0; i = text.indexOf('mark', i + 1)) {
          decorations.push(
            checkerMark('words', pos + i, pos + i + 4, { class: cls, 'data-para': name }, { group: name, tooltip: { kind: 'repetition', params: { word: 'mark' } } }),
          )
        }
        return false
      })
      return { decorations, span: null }
    },
  })
}

/** An editor in the page with the mark checker (and a second one under `second`). */
function setup(second?: PluginKey<CheckerState>) {
  const element = document.createElement('div')
  document.body.appendChild(element)
  const more = second ? [markChecker('nearTestSecond', second, 'near-mark-second')] : []
  const editor = new Editor({ element, extensions: [...bodyExtensions(), markChecker('nearTest', key, 'near-mark'), ...more] })
  editor.commands.setContent(parseBody(BODY, editor.schema).toJSON())
  let nearMoves = 0
  // Per transaction that moved a drawn stretch: which checkers it moved.
  const moved: string[][] = []
  editor.on('transaction', ({ transaction }) => {
    const keys = [key, ...(second ? [second] : [])].filter((k) => {
      const meta = transaction.getMeta(k) as { near?: unknown } | undefined
      return meta !== undefined && 'near' in meta
    })
    if (keys.includes(key)) nearMoves++
    if (keys.length > 0) moved.push(keys.map((k) => (k === key ? 'first' : 'second')))
  })
  return {
    editor,
    element,
    state: () => key.getState(editor.state)!,
    nearMoves: () => nearMoves,
    moved,
    /** The paragraphs whose mark the page shows. */
    drawnParas: () => new Set([...editor.view.dom.querySelectorAll('.near-mark')].map((el) => Number(el.getAttribute('data-para')!.slice(1)))),
  }
}

const tick = (ms = 5) => new Promise((r) => setTimeout(r, ms))

async function until(what: string, probe: () => boolean) {
  for (let i = 0; i < 400; i++) {
    if (probe()) return
    await tick()
  }
  throw new Error(`never: ${what}`)
}

async function scrollTo(top: number) {
  scrollTop = top
  window.dispatchEvent(new Event('scroll'))
  // One frame to measure, one turn for the dispatch.
  await tick(20)
}

const marksOf = (set: DecorationSet, from?: number, to?: number) =>
  set
    .find(from, to)
    .map((d) => `${d.from}:${d.to}:${String(d.spec.group)}`)
    .sort()

/** The paragraphs from `first` to `last`, both included. */
const rows = (first: number, last: number) => Array.from({ length: last - first + 1 }, (_, i) => first + i)

describe('a checker drawing its marks near the view', () => {
  let t: ReturnType<typeof setup> | null = null
  afterEach(() => {
    t?.editor.destroy()
    t?.element.remove()
    t = null
    scrollTop = 0
    laidOut = true
    window.innerHeight = SCREEN
  })

  it('draws the marks of the blocks on screen and a few screens around, and keeps every mark in the state', async () => {
    t = setup()
    await until('every mark found', () => t!.state().decorations.find().length === PARAS)
    await scrollTo(200 * ROW)
    // On screen: paragraphs 200 to 239; two screens either side are 80 paragraphs each.
    expect([...t.drawnParas()].sort((a, b) => a - b)).toEqual(rows(120, 319))
    expect(t.state().decorations.find()).toHaveLength(PARAS)
    // What reads marks reads the state: a mark far from the view is found under its position.
    const far = t.state().decorations.find().find((d) => d.spec.group === 'p3')!
    expect(t.drawnParas().has(3)).toBe(false)
    expect(tooltipMarksAt(t.editor.state, far.from).map((m) => m.group)).toEqual(['p3'])
  })

  it('moves what is drawn with the view: far scrolls and a taller window draw again, a short scroll does not', async () => {
    t = setup()
    await until('every mark found', () => t!.state().decorations.find().length === PARAS)
    await scrollTo(0)
    await until('the top drawn', () => t!.drawnParas().has(0))
    expect(t.drawnParas().has(200)).toBe(false)
    await scrollTo(300 * ROW)
    for (const i of rows(300, 339)) expect(t.drawnParas().has(i)).toBe(true)
    expect(t.drawnParas().has(0)).toBe(false)
    // Half a screen further is still well inside what is drawn: nothing is drawn again.
    const moves = t.nearMoves()
    await scrollTo(300 * ROW + SCREEN / 2)
    expect(t.nearMoves()).toBe(moves)
    // A window four times as tall shows paragraphs 300 to 460, all drawn.
    window.innerHeight = SCREEN * 4
    window.dispatchEvent(new Event('resize'))
    await tick(20)
    for (const i of rows(300, PARAS - 1)) expect(t.drawnParas().has(i)).toBe(true)
  })

  it('keeps the drawn marks equal to the state marks over the drawn stretch through edits near and far', async () => {
    t = setup()
    await until('every mark found', () => t!.state().decorations.find().length === PARAS)
    await scrollTo(150 * ROW)
    const ed = t.editor
    let seed = 7
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31)
    for (let step = 0; step < 60; step++) {
      const size = ed.state.doc.content.size
      const at = 1 + Math.floor(random() * (size - 2))
      const $at = ed.state.doc.resolve(at)
      if (!$at.parent.isTextblock) continue
      const tr = ed.state.tr
      if (random() < 0.5) tr.insertText(random() < 0.3 ? 'mark ' : 'xy', at)
      else tr.delete(at, Math.min($at.end(), at + 1 + Math.floor(random() * 6)))
      ed.view.dispatch(tr.setSelection(TextSelection.near(tr.doc.resolve(Math.min(at, tr.doc.content.size - 1)))))
      const { decorations, drawn, near } = t.state()
      expect(near).not.toBeNull()
      // The stretch moves with the text: it still starts and ends between blocks.
      expect([ed.state.doc.resolve(near!.from).depth, ed.state.doc.resolve(near!.to).depth]).toEqual([0, 0])
      expect(marksOf(drawn)).toEqual(marksOf(decorations, near!.from, near!.to))
      if (step % 10 === 9) await tick(20)
    }
    await tick(40)
    const { decorations, drawn, near } = t.state()
    // Every mark of the edited text was found: the runs between the edits drew what they found.
    expect(decorations.find()).toHaveLength(ed.state.doc.textContent.split('mark').length - 1)
    expect(marksOf(drawn)).toEqual(marksOf(decorations, near!.from, near!.to))
    // The page shows exactly the drawn marks.
    expect(ed.view.dom.querySelectorAll('.near-mark')).toHaveLength(drawn.find().length)
  })

  it('moves the drawn stretch of every checker of the view in one transaction', async () => {
    const second = new PluginKey<CheckerState>('nearTestSecond')
    t = setup(second)
    await until('every mark found by both', () => t!.state().decorations.find().length === PARAS && second.getState(t!.editor.state)!.decorations.find().length === PARAS)
    await scrollTo(0)
    await scrollTo(300 * ROW)
    expect(t.moved.length).toBeGreaterThan(0)
    expect(t.moved.every((keys) => keys.join() === 'first,second')).toBe(true)
    expect(second.getState(t.editor.state)!.near).toEqual(t.state().near)
    // Both draw over the new stretch.
    for (const cls of ['near-mark', 'near-mark-second']) {
      expect(t.editor.view.dom.querySelector(`.${cls}[data-para="p300"]`)).not.toBeNull()
      expect(t.editor.view.dom.querySelector(`.${cls}[data-para="p0"]`)).toBeNull()
    }
  })

  it('draws the marks around the selection while the view is not laid out', async () => {
    laidOut = false
    t = setup()
    t.editor.commands.setTextSelection(1)
    await until('every mark found', () => t!.state().decorations.find().length === PARAS)
    await tick(20)
    expect(t.state().near).toBeNull()
    const drawn = t.drawnParas()
    expect(drawn.has(0)).toBe(true)
    // Each paragraph takes about 90 positions: the last ones lie far beyond the selection.
    expect(drawn.has(PARAS - 1)).toBe(false)
    expect(drawn.size).toBeGreaterThan(100)
  })
})
