// The find bar's own state: whether it is open, with the replace row, and the editor it acts
// on (the one the writer was in when it opened).
import { reactive, shallowRef } from 'vue'
import type { Editor } from '@tiptap/core'
import { focusedEditor } from '../editor/focusedEditor'

// Find's marks come off through the find engine, which hands its way of doing it over here as it
// loads. Only the engine puts find on an editor, so until it has loaded no editor has any marks to
// take off, and the window's start-up code does without the editor's.
let detachFind: (editor: Editor) => void = () => {}

/** Called by the find engine as it loads. */
export function provideFindDetach(detach: (editor: Editor) => void): void {
  detachFind = detach
}

export const findBar = reactive({
  open: false,
  replace: false,
  /** Bumped to bring the focus back to the find field when the bar is asked for again. */
  focusRequests: 0,
})

/** The editor find acts on. */
export const findTarget = shallowRef<Editor | null>(null)

/** Opens find (with the replace row when `replace`) on the focused editor. */
export function openFind(replace: boolean): void {
  const editor = focusedEditor()
  if (!editor) return
  if (findTarget.value && findTarget.value !== editor) detachFind(findTarget.value)
  findTarget.value = editor
  findBar.replace = replace
  findBar.open = true
  findBar.focusRequests += 1
}

/** Closes the bar, takes its marks off the editor and gives the editor the focus back. */
export function closeFind(): void {
  const editor = findTarget.value
  findBar.open = false
  findTarget.value = null
  if (editor && !editor.isDestroyed) {
    detachFind(editor)
    // At once, not on the next frame: a palette or dialog opened right after the bar closed
    // keeps the focus it takes.
    editor.view.focus()
  }
}
