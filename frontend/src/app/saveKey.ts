// Ctrl+S writes the active tab's document at once, wherever the focus is in the window (the
// editor, the title field, the binder). A story-bible entry's editor answers the key itself.
import { log } from '../ipc/log'
import { continuousTab } from '../model/boards'
import { useDocumentStore } from '../stores/document'
import { useStoryBibleStore } from '../stores/storyBible'
import { useTabsStore } from '../stores/tabs'

/** Whether `event` is the save key: Ctrl (or Meta) and S, no Shift or Alt. */
export function isSaveKey(event: KeyboardEvent): boolean {
  return (event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey && event.key.toLowerCase() === 's'
}

/** Saves the active tab; answers whether it is clean afterwards. */
export async function saveActiveTab(): Promise<boolean> {
  const tab = useTabsStore().activeTab
  if (!tab) return true
  if (tab.type === 'document') {
    const documents = useDocumentStore()
    documents.cancelAutosave(tab.key)
    return documents.getState(tab.key)?.dirty ? documents.save(tab.key) : true
  }
  if (tab.type === 'entry') return useStoryBibleStore().save(tab.key)
  if (tab.type === 'continuous') return (await continuousTab(tab.key)?.save()) ?? true
  return true
}

/** Listens for the save key in this window. Returns the undo. */
export function installSaveKey(target: Window = window): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (!isSaveKey(event)) return
    // The browser's own "save page" has no place here, handled or not.
    const handled = event.defaultPrevented
    event.preventDefault()
    if (handled) return
    void saveActiveTab().then((ok) => {
      if (!ok) log.warn('save', 'the active tab could not be saved')
    })
  }
  target.addEventListener('keydown', onKey)
  return () => target.removeEventListener('keydown', onKey)
}
