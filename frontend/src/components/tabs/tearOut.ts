// Taking a document or story-bible entry out of the tabs into a window of its own, and bringing
// it back as a tab when that window closes.
import { errorMessage } from '../../ipc/errors'
import { log } from '../../ipc/log'
import { useBinderStore, type BinderRow } from '../../stores/binder'
import { useDocumentStore } from '../../stores/document'
import { useStoryBibleStore } from '../../stores/storyBible'
import { useTabsStore, type PaneId, type TabType } from '../../stores/tabs'

// The pane each torn-out document came from, by its disk path.
const tornFrom = new Map<string, PaneId>()

/** Only documents and entries have a window of their own. */
export function canTearOut(type: TabType): boolean {
  return type === 'document' || type === 'entry'
}

/**
 * Saves the tab's unsaved text (a failed save does not stop it: the window shows the same
 * store's text), opens its window and removes the tab. A window that cannot open leaves the
 * tab where it was.
 */
export async function tearOutTab(key: string, projectRoot: string): Promise<void> {
  const tabs = useTabsStore()
  const tab = tabs.find(key)
  if (!tab || !canTearOut(tab.type)) return
  tornFrom.set(tab.diskPath, tab.paneId)
  try {
    if (tab.type === 'document') {
      const documents = useDocumentStore()
      if (documents.getState(key)?.dirty) await documents.save(key)
    } else {
      const entries = useStoryBibleStore()
      if (entries.states.get(key)?.dirty) await entries.save(key)
    }
  } catch (err) {
    log.warn('tear-out', `save before tearing out failed: ${errorMessage(err)}`)
  }
  try {
    await tabs.openWindow(tab.type === 'entry' ? 'entry' : 'document', projectRoot, tab.diskPath)
  } catch (err) {
    tornFrom.delete(tab.diskPath)
    log.warn('tear-out', `failed: ${errorMessage(err)}`)
    return
  }
  if (tab.type === 'document') useDocumentStore().close(key)
  else useStoryBibleStore().close(key)
  tabs.close(key)
}

/**
 * Opens the notes of the document at `diskPath` in a window of their own (or brings that window
 * forward). A window that cannot open is logged; the document stays where it is.
 */
export async function openNotesWindow(projectRoot: string, diskPath: string): Promise<void> {
  try {
    await useTabsStore().openNotesWindow(projectRoot, diskPath)
  } catch (err) {
    log.warn('notes-window', `failed: ${errorMessage(err)}`)
  }
}

/**
 * A popup window closed: a document or entry comes back as a tab, in the pane it was taken from
 * when the editor is split and that pane is known, else in the active pane. Other kinds and
 * paths the binder does not know are ignored.
 */
export async function reopenFromPopup(payload: unknown): Promise<void> {
  const event = (typeof payload === 'object' && payload !== null ? payload : {}) as { kind?: unknown; path?: unknown }
  if ((event.kind !== 'document' && event.kind !== 'entry') || typeof event.path !== 'string') return
  const path = event.path
  let node: BinderRow | undefined
  try {
    node = await useBinderStore().rowAt(path)
  } catch (err) {
    log.warn('tear-out', `could not bring ${path} back: ${errorMessage(err)}`)
    return
  }
  if (!node) return
  const tabs = useTabsStore()
  const from = tornFrom.get(path)
  tornFrom.delete(path)
  const pane = tabs.isSplit && from ? from : tabs.activePaneId
  const type: TabType = event.kind === 'entry' ? 'entry' : 'document'
  tabs.open({ type, ulid: node.ulid, diskPath: path, title: node.title }, pane)
}
