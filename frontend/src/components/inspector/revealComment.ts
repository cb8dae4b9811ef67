// Going to a comment's text from the inspector, apart from the range helpers so that those stay
// free of the editor's selection code.
import type { Editor } from '@tiptap/core'
import { TextSelection } from '@tiptap/pm/state'
import { commentRange } from './commentRanges'

/** Selects the text of the comment `id` and scrolls it into view. False when it is not there. */
export function revealComment(editor: Editor, id: string): boolean {
  const range = commentRange(editor.state.doc, id)
  if (!range) return false
  const tr = editor.state.tr.setSelection(TextSelection.create(editor.state.doc, range.from, range.to))
  editor.view.dispatch(tr.scrollIntoView())
  editor.view.focus()
  return true
}
