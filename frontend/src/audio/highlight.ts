// Lights up the sentence being read in its editor, without touching the document: a named
// highlight over a range of the editor's page (the CSS custom highlight API).
import type { Editor } from '@tiptap/core'

const NAME = 'read-aloud'

interface HighlightRegistry {
  set(name: string, value: unknown): void
  delete(name: string): void
}

function registry(): { highlights: HighlightRegistry; make: (r: Range) => unknown } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS
  const Ctor = (globalThis as { Highlight?: new (...r: Range[]) => unknown }).Highlight
  if (!css?.highlights || !Ctor) return null
  return { highlights: css.highlights, make: (r) => new Ctor(r) }
}

/** Marks the editor text from `from` to `to` and brings it into view. */
export function highlightRange(editor: Editor, from: number, to: number): void {
  if (editor.isDestroyed) return
  const view = editor.view
  let range: Range
  try {
    const start = view.domAtPos(from)
    const end = view.domAtPos(to)
    range = document.createRange()
    range.setStart(start.node, start.offset)
    range.setEnd(end.node, end.offset)
  } catch {
    return
  }
  const reg = registry()
  if (reg) reg.highlights.set(NAME, reg.make(range))
  const rect = range.getBoundingClientRect()
  const box = view.dom.closest('.document-scroll, .document-content')?.getBoundingClientRect()
  if (!box || rect.top < box.top || rect.bottom > box.bottom) {
    const el = range.startContainer instanceof Element ? range.startContainer : range.startContainer.parentElement
    el?.scrollIntoView?.({ block: 'nearest' })
  }
}

/** Removes the mark. */
export function clearHighlight(): void {
  registry()?.highlights.delete(NAME)
}
