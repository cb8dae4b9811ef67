import { openProject, takeOpenedForView } from '../../app/projects'
import { IpcError } from '../../ipc/errors'
import { useBinderStore } from '../../stores/binder'
import { useDocumentStore } from '../../stores/document'
import { useProjectMetaStore } from '../../stores/projectMeta'
import { useProjectViewStore } from '../../stores/projectView'
import { useStoryBibleTreeStore } from '../../stores/storyBibleTree'
import { useTabsStore } from '../../stores/tabs'
import { followBinder } from '../binder/binderActions'
import { saveAllTabs } from '../tabs/tabActions'
import { keepExpandedFolders } from './expandedFolders'
import { tellSetAside } from './setAside'

// Entering and leaving a project in the project view.

let stopTitleReload: (() => void) | null = null
let stopExpandedFolders: (() => void) | null = null

/** True for the answer of a binder command while the native side has no project open. */
export function isNoProjectOpen(err: unknown): boolean {
  return err instanceof IpcError ? /no project open/i.test(err.message) : /no project open/i.test(String(err))
}

/**
 * Makes sure the native side has a project open. The home view opens it before it shows the
 * project (and then nothing is asked); a page loaded directly on the project's address opens it
 * here.
 */
export async function ensureProjectOpen(root: string): Promise<void> {
  if (takeOpenedForView(root)) return
  try {
    await useBinderStore().rows()
  } catch (err) {
    if (!isNoProjectOpen(err)) throw err
    tellSetAside(await openProject(root))
  }
}

/**
 * Shows the project at `root`: opens it natively when needed, reads the binder and the story
 * bible, restores the saved tabs and reads the documents they show, and starts following binder
 * events. A failure to open is raised; the other reads show their own errors.
 */
export async function enterProject(root: string): Promise<void> {
  const view = useProjectViewStore()
  const binder = useBinderStore()
  const bible = useStoryBibleTreeStore()
  const tabs = useTabsStore()
  view.enter(root)
  await ensureProjectOpen(root)
  await Promise.all([binder.load(), bible.load()])
  binder.startEvents()
  bible.startEvents()
  stopExpandedFolders?.()
  stopExpandedFolders = keepExpandedFolders(root)
  const live = new Set([...binder.nodes, ...bible.nodes].filter((n) => !n.trashed).map((n) => n.ulid))
  tabs.startSession(root, live)
  // Documents renamed or moved since the session was saved.
  followBinder(binder.nodes)
  void binder.loadMeta()
  void useProjectMetaStore().load()

  // A save that gave a document another title renamed its node: read the binder again. (The
  // stored word counts follow every write through the binder's "document-changed" listener.)
  stopTitleReload?.()
  const doc = useDocumentStore()
  stopTitleReload = doc.onSaved((key, ulid) => {
    const title = doc.getState(key)?.doc?.title
    const node = binder.node(ulid)
    if (node && title !== undefined && title.trim() !== '' && title !== node.title) void binder.load()
  })
  await openShownDocuments()
}

/**
 * Reads the documents the restored panes show, so that their editors start with the text and the
 * view is drawn once with it, not first with empty pages. A document that cannot be read keeps
 * its error for its editor to show.
 */
async function openShownDocuments(): Promise<void> {
  const tabs = useTabsStore()
  const doc = useDocumentStore()
  const panes = tabs.isSplit ? (['a', 'b'] as const) : (['a'] as const)
  const shown = panes.flatMap((pane) => {
    const tab = tabs.activeTabInPane(pane)
    return tab?.type === 'document' ? [tab] : []
  })
  await Promise.all(shown.map((tab) => doc.open(tab.diskPath, tab.key)))
}

/** Leaves the shown project: saves what is unsaved, then forgets its tabs and trees. */
export async function leaveProject(): Promise<void> {
  const tabs = useTabsStore()
  const binder = useBinderStore()
  const bible = useStoryBibleTreeStore()
  const doc = useDocumentStore()
  tabs.stopSession()
  stopExpandedFolders?.()
  stopExpandedFolders = null
  binder.stopEvents()
  bible.stopEvents()
  stopTitleReload?.()
  stopTitleReload = null
  await saveAllTabs()
  for (const tab of tabs.tabs) if (tab.type === 'document') doc.close(tab.key)
  tabs.reset()
  binder.reset()
  bible.reset()
  useProjectMetaStore().reset()
  useProjectViewStore().leave()
}
