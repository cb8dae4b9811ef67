import { openProject, takeOpenedForView } from '../../app/projects'
import { IpcError } from '../../ipc/errors'
import { useBinderStore } from '../../stores/binder'
import { useDocumentStore } from '../../stores/document'
import { useProjectMetaStore } from '../../stores/projectMeta'
import { useProjectViewStore } from '../../stores/projectView'
import { useStoryBibleTreeStore } from '../../stores/storyBibleTree'
import { savedShownDocuments, useTabsStore, type Tab } from '../../stores/tabs'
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
  useProjectViewStore().enter(root)
  await ensureProjectOpen(root)
  const early = readEarly(root)
  try {
    await Promise.all([useBinderStore().load(), useStoryBibleTreeStore().load()])
    await showProject(root, early)
  } finally {
    letGoUnshown(early)
  }
}

/** A read begun before the project's tabs were restored: the path it reads, and its outcome. */
interface EarlyRead {
  path: string
  read: Promise<boolean>
}

/**
 * Starts reading the documents the saved session shows, beside the reads of the trees, so that
 * the view does not wait for them one after the other.
 */
function readEarly(root: string): Map<string, EarlyRead> {
  const doc = useDocumentStore()
  return new Map(savedShownDocuments(root).map((tab) => [tab.key, { path: tab.diskPath, read: doc.open(tab.diskPath, tab.key) }]))
}

/** Lets go of what was read early for tabs no pane shows after all (their nodes went). */
function letGoUnshown(early: Map<string, EarlyRead>) {
  const shown = new Set(shownDocumentTabs().map((tab) => tab.key))
  for (const key of early.keys()) if (!shown.has(key)) useDocumentStore().close(key)
}

/** With the trees read: restores the tabs, follows the binder, and reads what the panes show. */
async function showProject(root: string, early: Map<string, EarlyRead>): Promise<void> {
  const binder = useBinderStore()
  const bible = useStoryBibleTreeStore()
  const tabs = useTabsStore()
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
  await openShownDocuments(early)
}

/** The document tabs the panes show. */
function shownDocumentTabs(): Tab[] {
  const tabs = useTabsStore()
  const panes = tabs.isSplit ? (['a', 'b'] as const) : (['a'] as const)
  return panes.flatMap((pane) => {
    const tab = tabs.activeTabInPane(pane)
    return tab?.type === 'document' ? [tab] : []
  })
}

/**
 * Reads the documents the restored panes show, so that their editors start with the text and the
 * view is drawn once with it, not first with empty pages; a read begun early at the same place is
 * waited for, not made again. A document that cannot be read keeps its error for its editor to
 * show.
 */
async function openShownDocuments(early: Map<string, EarlyRead>): Promise<void> {
  const doc = useDocumentStore()
  await Promise.all(
    shownDocumentTabs().map((tab) => {
      const begun = early.get(tab.key)
      return begun && begun.path === tab.diskPath ? begun.read : doc.open(tab.diskPath, tab.key)
    }),
  )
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
