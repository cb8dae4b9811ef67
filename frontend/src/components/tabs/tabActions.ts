import { reactive } from 'vue'
import { continuousTab, saveContinuousTabs } from '../../model/boards'
import { useDocumentStore } from '../../stores/document'
import { closeTabsInTurn, useTabsStore, type CloseAnswer, type PaneId } from '../../stores/tabs'

// Closing tabs from the tab strip and the window: a tab with unsaved changes asks first.

/** The open "unsaved changes" question, answered by the dialog the project view shows. */
export const unsavedPrompt = reactive({
  open: false,
  title: '',
  resolve: null as ((answer: CloseAnswer) => void) | null,
})

function askUnsaved(title: string): Promise<CloseAnswer> {
  // A question still open is cancelled by the new one.
  unsavedPrompt.resolve?.('cancel')
  return new Promise((resolve) => {
    unsavedPrompt.title = title
    unsavedPrompt.open = true
    unsavedPrompt.resolve = resolve
  })
}

export function answerUnsaved(answer: CloseAnswer) {
  const resolve = unsavedPrompt.resolve
  unsavedPrompt.open = false
  unsavedPrompt.resolve = null
  resolve?.(answer)
}

/** Whether the tab holds text that is not on disk. */
export function isTabDirty(key: string): boolean {
  const tab = useTabsStore().find(key)
  if (!tab) return false
  if (tab.type === 'document') return useDocumentStore().getState(key)?.dirty ?? tab.dirty
  if (tab.type === 'continuous') return continuousTab(key)?.hasUnsaved() ?? tab.dirty
  return tab.dirty
}

async function saveTab(key: string): Promise<boolean> {
  const tab = useTabsStore().find(key)
  if (!tab) return true
  if (tab.type === 'document') return useDocumentStore().save(key)
  if (tab.type === 'continuous') return (await continuousTab(key)?.save()) ?? true
  return true
}

function releaseTab(key: string) {
  const tab = useTabsStore().find(key)
  if (!tab) return
  if (tab.type === 'document') useDocumentStore().close(key)
  else if (tab.type === 'continuous') {
    const handle = continuousTab(key)
    if (handle?.hasUnsaved()) handle.discard()
  }
}

/** Closes the tabs in turn, asking at each one with unsaved changes; false when stopped. */
export function closeTabs(keys: readonly string[]): Promise<boolean> {
  const tabs = useTabsStore()
  return closeTabsInTurn(keys, {
    isDirty: isTabDirty,
    ask: (key) => askUnsaved(tabs.find(key)?.title ?? ''),
    save: saveTab,
    release: releaseTab,
    close: (key) => tabs.close(key),
  })
}

export const closeTab = (key: string) => closeTabs([key])

export function closeOtherTabs(key: string): Promise<boolean> {
  const tabs = useTabsStore()
  const tab = tabs.find(key)
  if (!tab) return Promise.resolve(true)
  return closeTabs(
    tabs
      .tabsInPane(tab.paneId)
      .filter((t) => t.key !== key)
      .map((t) => t.key),
  ).then((done) => {
    if (tabs.find(key)) tabs.activate(key)
    return done
  })
}

export function closeAllTabs(pane?: PaneId): Promise<boolean> {
  const tabs = useTabsStore()
  return closeTabs((pane ? tabs.tabsInPane(pane) : tabs.tabs).map((t) => t.key))
}

/**
 * Closes the tabs of nodes that are about to go (trashed): unsaved text is saved first, so it
 * goes to the trash with its document. Answers false when a save failed; those tabs stay.
 */
export async function closeTabsOfNodes(ulids: ReadonlySet<string>): Promise<boolean> {
  const tabs = useTabsStore()
  let allSaved = true
  for (const tab of [...tabs.tabs]) {
    const hit = tab.type === 'continuous' ? (tab.ulids ?? []).some((u) => ulids.has(u)) : ulids.has(tab.ulid)
    if (!hit) continue
    if (isTabDirty(tab.key) && !(await saveTab(tab.key))) {
      allSaved = false
      continue
    }
    releaseTab(tab.key)
    tabs.close(tab.key)
  }
  return allSaved
}

/** Saves every document and continuous tab with unsaved text; failures are left as they are. */
export async function saveAllTabs(): Promise<void> {
  const tabs = useTabsStore()
  const doc = useDocumentStore()
  const saves: Promise<unknown>[] = []
  for (const tab of tabs.tabs) {
    if (tab.type === 'document' && doc.getState(tab.key)?.dirty) saves.push(doc.save(tab.key).catch(() => false))
  }
  saves.push(saveContinuousTabs().catch(() => false))
  await Promise.all(saves)
}
