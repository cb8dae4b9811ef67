// The binder folders a writer left open come back open when the project is shown again. They
// are kept per project in the window's local storage, like the tab session.
import { watch } from 'vue'
import { useBinderStore } from '../../stores/binder'

export const EXPANDED_FOLDERS_KEY = 'vantrel.binderExpanded:'

function read(root: string): string[] {
  try {
    const parsed = JSON.parse(localStorage.getItem(EXPANDED_FOLDERS_KEY + root) ?? '[]')
    return Array.isArray(parsed) ? parsed.filter((u): u is string => typeof u === 'string') : []
  } catch {
    return []
  }
}

/**
 * Opens the folders saved for the project at `root` that still exist, then keeps the saved
 * list in step with the binder. Returns the undo.
 */
export function keepExpandedFolders(root: string): () => void {
  const binder = useBinderStore()
  for (const ulid of read(root)) {
    const node = binder.node(ulid)
    if (node && !node.trashed) binder.expand(ulid)
  }
  return watch(
    () => binder.expanded,
    (expanded) => {
      try {
        localStorage.setItem(EXPANDED_FOLDERS_KEY + root, JSON.stringify([...expanded]))
      } catch {
        // Open folders that cannot be kept are simply not remembered.
      }
    },
  )
}
