// The ranges of comments in the editors of this window: marking the selection as a new comment,
// finding a comment's text, and taking a deleted comment's range away.
import type { Editor } from '@tiptap/core'
import type { Node as PMNode } from '@tiptap/pm/model'

/** The editors of this window that show one of the tabs `tabKeys`. */
export function editorsShowing(tabKeys: readonly string[]): Editor[] {
  const found: Editor[] = []
  for (const key of tabKeys) {
    const pane = document.querySelector(`.document-editor[data-tab-key="${CSS.escape(key)}"]`)
    const dom = pane?.querySelector('.ProseMirror') as (HTMLElement & { editor?: Editor }) | null
    if (dom?.editor && !dom.editor.isDestroyed) found.push(dom.editor)
  }
  return found
}

/** Where the comment `id` covers text in `doc`: from its first to its last marked character. */
export function commentRange(doc: PMNode, id: string): { from: number; to: number } | null {
  let from = -1
  let to = -1
  doc.descendants((node, pos) => {
    if (!node.isText) return true
    if (node.marks.some((m) => m.type.name === 'comment' && String(m.attrs.id) === id)) {
      if (from < 0) from = pos
      to = pos + node.nodeSize
    }
    return false
  })
  return from < 0 ? null : { from, to }
}

/**
 * Marks the editor's selection as the comment `id`. Answers the quoted text (blocks joined by a
 * line break), or null when nothing is selected.
 */
export function markSelection(editor: Editor, id: string): string | null {
  const { from, to, empty } = editor.state.selection
  if (empty) return null
  const quote = editor.state.doc.textBetween(from, to, '\n', ' ').trim()
  if (quote === '') return null
  const type = editor.schema.marks.comment
  if (!type) return null
  editor.view.dispatch(editor.state.tr.addMark(from, to, type.create({ id })))
  return quote
}

/**
 * Where `passage` stands inside a single text block of `doc`, each occurrence counted once
 * (without overlap); other inline nodes break a block's text. None for an empty passage.
 */
export function passageRanges(doc: PMNode, passage: string): { from: number; to: number }[] {
  const hits: { from: number; to: number }[] = []
  if (passage === '') return hits
  doc.descendants((block, blockPos) => {
    if (!block.isTextblock) return true
    // The block's text with the document position of each character.
    let flat = ''
    const at: number[] = []
    block.forEach((child, offset) => {
      const start = blockPos + 1 + offset
      if (child.isText) {
        for (let i = 0; i < child.text!.length; i++) at.push(start + i)
        flat += child.text
      } else {
        at.push(start)
        flat += '\ufffc'
      }
    })
    for (let i = flat.indexOf(passage); i >= 0; i = flat.indexOf(passage, i + passage.length))
      hits.push({ from: at[i]!, to: at[i + passage.length - 1]! + 1 })
    return false
  })
  return hits
}

/**
 * Marks the one place where `quote` stands in a paragraph of the editor's text as the comment
 * `id`. "missing" and "ambiguous" mark nothing.
 */
export function markPassage(editor: Editor, id: string, quote: string): 'marked' | 'missing' | 'ambiguous' {
  const type = editor.schema.marks.comment
  if (!type) return 'missing'
  const hits = passageRanges(editor.state.doc, quote)
  if (hits.length === 0) return 'missing'
  if (hits.length > 1) return 'ambiguous'
  editor.view.dispatch(editor.state.tr.addMark(hits[0]!.from, hits[0]!.to, type.create({ id })))
  return 'marked'
}

/** Takes the range of the comment `id` out of the editor's text; the words stay. */
export function removeCommentRange(editor: Editor, id: string): boolean {
  const type = editor.schema.marks.comment
  if (!type) return false
  const tr = editor.state.tr
  editor.state.doc.descendants((node, pos) => {
    if (!node.isText) return true
    for (const mark of node.marks) {
      if (mark.type === type && String(mark.attrs.id) === id) tr.removeMark(pos, pos + node.nodeSize, mark)
    }
    return false
  })
  if (!tr.docChanged) return false
  editor.view.dispatch(tr)
  return true
}
