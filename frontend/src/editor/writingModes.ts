// The writing modes of the editor: focus mode, which dims all but the sentence or paragraph the
// caret is in, and typewriter scrolling, which keeps the caret's line at the middle of the
// editor's scroll area as the writer types and moves.
import { Extension } from '@tiptap/core'
import { Plugin, PluginKey, type EditorState } from '@tiptap/pm/state'
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view'

export type FocusUnit = 'off' | 'sentence' | 'paragraph'

export interface WritingModeOptions {
  focusUnit: () => FocusUnit
  typewriter: () => boolean
}

const TERMINATORS = '.!?…'
// Closing quotes and brackets that stay with the sentence they end.
const CLOSERS = `"'”’»)]`
const SPACE = /\s/

/**
 * The sentences of a block's text, each as [from, to): a sentence ends after a run of
 * terminators (. ! ? …) and the closing quotes or brackets after them, when a space or the end
 * of the text follows (so "3.5" or "e.g.," end nothing); the spaces between sentences belong to
 * neither.
 */
export function sentenceRanges(text: string): [number, number][] {
  const out: [number, number][] = []
  const n = text.length
  let i = 0
  while (i < n && SPACE.test(text[i])) i++
  let start = i
  while (i < n) {
    if (!TERMINATORS.includes(text[i])) {
      i++
      continue
    }
    let j = i + 1
    while (j < n && TERMINATORS.includes(text[j])) j++
    while (j < n && CLOSERS.includes(text[j])) j++
    if (j === n || SPACE.test(text[j])) {
      out.push([start, j])
      i = j
      while (i < n && SPACE.test(text[i])) i++
      start = i
    } else {
      i = j
    }
  }
  if (start < n) out.push([start, n])
  return out
}

/**
 * The sentence the caret at `offset` is writing: the one it is inside or right at the end of;
 * null in the spaces after a finished sentence (the next one has not begun).
 */
export function sentenceAt(text: string, offset: number): [number, number] | null {
  for (const [from, to] of sentenceRanges(text)) if (offset >= from && offset <= to) return [from, to]
  return null
}

export const writingModesKey = new PluginKey<number>('writingModes')

/** The one range that stays bright: the caret's paragraph (its text block) or sentence. */
function focusDecorations(state: EditorState, unit: FocusUnit): DecorationSet {
  if (unit === 'off') return DecorationSet.empty
  const { $head } = state.selection
  const block = $head.parent
  if (!block.isTextblock) return DecorationSet.empty
  const before = $head.before()
  if (unit === 'paragraph') {
    return DecorationSet.create(state.doc, [Decoration.node(before, $head.after(), { class: 'focus-current' })])
  }
  // One character for every inline leaf (a picture, a line break), so offsets stay positions.
  const text = block.textBetween(0, block.content.size, undefined, '\ufffc')
  const range = sentenceAt(text, $head.parentOffset)
  if (!range || range[0] === range[1]) return DecorationSet.empty
  const start = before + 1
  return DecorationSet.create(state.doc, [
    Decoration.inline(start + range[0], start + range[1], { class: 'focus-current' }),
  ])
}

function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let node = el.parentElement; node; node = node.parentElement) {
    const style = getComputedStyle(node)
    if (/(auto|scroll)/.test(style.overflowY) && node.scrollHeight > node.clientHeight) return node
  }
  return null
}

/** Scrolls the editor's scroll area so that the caret's line sits at its vertical middle. */
export function centreCaret(view: EditorView): void {
  const area = scrollParent(view.dom)
  if (!area) return
  let coords: { top: number; bottom: number }
  try {
    coords = view.coordsAtPos(view.state.selection.head)
  } catch {
    return
  }
  const box = area.getBoundingClientRect()
  const line = (coords.top + coords.bottom) / 2
  area.scrollTop += line - (box.top + box.height / 2)
}

/** Asks every writing mode to look at its setting again (after a change of the settings). */
export function refreshWritingModes(view: EditorView): void {
  if (!view.isDestroyed) view.dispatch(view.state.tr.setMeta(writingModesKey, true).setMeta('addToHistory', false))
}

export function writingModes(options: WritingModeOptions): Extension {
  return Extension.create({
    name: 'writingModes',
    addProseMirrorPlugins: () => [
      new Plugin<number>({
        key: writingModesKey,
        state: {
          init: () => 0,
          apply: (tr, n) => (tr.getMeta(writingModesKey) ? n + 1 : n),
        },
        props: {
          decorations: (state) => focusDecorations(state, options.focusUnit()),
          attributes: (): Record<string, string> => {
            const unit = options.focusUnit()
            const classes = [unit === 'off' ? '' : `focus-mode focus-${unit}`, options.typewriter() ? 'typewriter-mode' : '']
            const cls = classes.filter(Boolean).join(' ')
            return cls ? { class: cls } : {}
          },
          // The caret is put at the middle instead of at the nearest edge.
          handleScrollToSelection: (view) => {
            if (!options.typewriter()) return false
            centreCaret(view)
            return true
          },
        },
        view: () => ({
          update(view, prev) {
            if (!options.typewriter() || !view.hasFocus()) return
            // Only typing, a caret that moved or the mode being switched on move the page: a
            // redraw of marks leaves the writer's own scrolling alone.
            const refreshed = writingModesKey.getState(view.state) !== writingModesKey.getState(prev)
            if (refreshed || !view.state.doc.eq(prev.doc) || !view.state.selection.eq(prev.selection)) centreCaret(view)
          },
        }),
      }),
    ],
  })
}
