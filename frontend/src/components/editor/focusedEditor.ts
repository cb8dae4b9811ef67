// The editor the writer is working in: the formatting commands of the menu, the keyboard,
// the palette and the toolbar act on it.
import { shallowRef } from 'vue'
import type { Editor } from '@tiptap/core'

const focused = shallowRef<Editor | null>(null)

/** The focused editor, or null when the writer is not in one. */
export function focusedEditor(): Editor | null {
  const editor = focused.value
  return editor && !editor.isDestroyed ? editor : null
}

export function setFocusedEditor(editor: Editor | null): void {
  focused.value = editor
}

/** Marks the controls that act on the editor; focus moving there keeps the editor focused. */
export const EDITOR_CONTROLS_CLASS = 'editor-controls'

/**
 * Called when `editor` loses focus. Focus leaving the page (a native menu opening, another
 * window) or moving to the editor's own controls keeps it, so that the menu and the toolbar
 * still act on the editor the writer was in; focus moving anywhere else in the page (the
 * title field, the binder) leaves no editor focused.
 */
export function editorBlurred(editor: Editor, next: EventTarget | null): void {
  if (focused.value !== editor) return
  if (next instanceof Element && !next.closest(`.${EDITOR_CONTROLS_CLASS}`)) focused.value = null
}

/** Called when an editor goes away. */
export function editorDestroyed(editor: Editor): void {
  if (focused.value === editor) focused.value = null
}
