import type { Editor } from '@tiptap/core'

/**
 * Destroys `editor` and empties the editable element it leaves behind. The editor takes that
 * element out of the page but leaves the chapter's text and nodes in it; the page's own undo list
 * keeps every stretch the browser typed itself, and with each one the editable element it was
 * typed in, for as long as the window is open. Emptied, the element no longer keeps a closed
 * chapter's nodes alive with it.
 */
export function destroyEditor(editor: Editor): void {
  const root = editor.isDestroyed ? null : editor.view.dom
  editor.destroy()
  root?.replaceChildren()
}
