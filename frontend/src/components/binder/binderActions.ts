import { reactive } from 'vue'
import { translate } from '../../i18n'
import { errorMessage } from '../../ipc/errors'
import { askOkCancel } from '../../stores/nativeDialogs'
import { useBinderStore } from '../../stores/binder'
import { continuousDocuments } from '../../model/boards'
import { useDocumentStore } from '../../stores/document'
import { useNodeClipboardStore } from '../../stores/nodeClipboard'
import { useStoryBibleTreeStore } from '../../stores/storyBibleTree'
import { useTabsStore, type PaneId, type TabData } from '../../stores/tabs'
import { descendantsOf, isFolder, type BulkResult, type TreeNode, type TreeScope } from '../../stores/tree'
import { closeTabsOfNodes } from '../tabs/tabActions'

// What the binder's rows, buttons and menus do, on top of the tree stores.

/** The last failure of a binder action, shown under the tree until the next action. */
export const binderNotice = reactive({ message: '' })

/** The node whose title is being edited in place; a new document opens once its title is set. */
export const renaming = reactive({ ulid: null as string | null, openAfter: false })

export function treeOf(scope: TreeScope) {
  return scope === 'manuscript' ? useBinderStore() : useStoryBibleTreeStore()
}

function fail(err: unknown) {
  binderNotice.message = errorMessage(err)
}

function report(result: BulkResult) {
  binderNotice.message =
    result.failed.length === 0
      ? ''
      : translate('binder.someFailed', { message: result.failed[0].error }, result.failed.length)
}

/** Opens a manuscript document in a tab (in `pane` when given). Folders and other kinds open nothing. */
export function openDocument(ulid: string, pane?: PaneId): string | null {
  const node = useBinderStore().node(ulid)
  if (!node || node.trashed || node.kind !== 'document') return null
  return useTabsStore().open({ type: 'document', ulid, diskPath: node.disk_path, title: node.title }, pane)
}

/**
 * Where a new node goes: into the selected folder, beside the selected node, or at the top
 * level when nothing is selected.
 */
export function newNodeParent(): string | null {
  const binder = useBinderStore()
  const at = binder.selectedNode
  if (!at || at.trashed) return null
  return isFolder(at) ? at.ulid : at.parent_ulid
}

/** Creates a document or folder and starts editing its title; a new document then opens in a tab. */
export async function createInBinder(kind: 'document' | 'folder', parent = newNodeParent()): Promise<void> {
  binderNotice.message = ''
  const binder = useBinderStore()
  const title = translate(kind === 'document' ? 'binder.untitledDocument' : 'binder.untitledFolder')
  try {
    const node = await binder.createNode(parent, kind, title)
    renaming.openAfter = kind === 'document'
    renaming.ulid = node.ulid
  } catch (err) {
    fail(err)
  }
}

/** Renames the node; a blank or unchanged title changes nothing. Open tabs follow. */
export async function renameInTree(scope: TreeScope, ulid: string, title: string): Promise<void> {
  const tree = treeOf(scope)
  const node = tree.node(ulid)
  const next = title.trim()
  if (!node || next === '' || next === node.title) return
  binderNotice.message = ''
  try {
    await tree.renameNode(ulid, next)
  } catch (err) {
    fail(err)
  }
}

/** The nodes an action on `ulid` applies to: the selection when it includes the node, else the node. */
export function actionTargets(scope: TreeScope, ulid: string): string[] {
  const tree = treeOf(scope)
  if (tree.isSelected(ulid) && tree.selected.size > 1) return tree.selectedInOrder()
  return [ulid]
}

function selectOnly(scope: TreeScope, ulids: string[]) {
  const tree = treeOf(scope)
  tree.clear()
  for (const u of ulids) tree.toggle(u)
}

/**
 * Moves the nodes to the trash, closing their tabs. Unsaved text is saved first; when that
 * fails nothing moves, so the text stays where it can still be saved.
 */
export async function trashInTree(scope: TreeScope, ulids: string[]): Promise<void> {
  const tree = treeOf(scope)
  const going = new Set<string>()
  for (const u of ulids) {
    going.add(u)
    for (const d of descendantsOf(tree.nodes, u)) going.add(d)
  }
  if (!(await closeTabsOfNodes(going))) {
    binderNotice.message = translate('binder.trashUnsaved')
    return
  }
  selectOnly(scope, ulids)
  report(await tree.trashSelected())
}

export async function restoreInTree(scope: TreeScope, ulids: string[]): Promise<void> {
  selectOnly(scope, ulids)
  report(await treeOf(scope).restoreSelected())
}

/** Deletes the nodes for good, once the writer confirms. */
export async function deleteInTree(scope: TreeScope, ulids: string[]): Promise<void> {
  const tree = treeOf(scope)
  if (ulids.length === 0) return
  const question =
    ulids.length === 1
      ? translate('binder.confirmDelete', { title: tree.node(ulids[0])?.title ?? '' })
      : translate('binder.confirmDeleteMany', {}, ulids.length)
  let confirmed = false
  try {
    confirmed = await askOkCancel(question, { title: translate('binder.deletePermanently'), kind: 'warning' })
  } catch (err) {
    fail(err)
    return
  }
  if (!confirmed) return
  selectOnly(scope, ulids)
  report(await tree.deleteSelectedPermanent())
}

/** Makes a copy of a manuscript node beside it and selects the copy. */
export async function duplicateInBinder(ulid: string): Promise<void> {
  const binder = useBinderStore()
  if (!binder.node(ulid)) return
  binderNotice.message = ''
  try {
    await binder.duplicateBeside(ulid)
  } catch (err) {
    fail(err)
  }
}

export function copyInTree(scope: TreeScope, ulid?: string | null) {
  const tree = treeOf(scope)
  const target = ulid ?? tree.selectedUlid
  if (target) useNodeClipboardStore().copy(target, scope)
}

export async function pasteInTree(scope: TreeScope, target?: string | null): Promise<void> {
  binderNotice.message = ''
  try {
    await treeOf(scope).pasteFromClipboard(target)
  } catch (err) {
    fail(err)
  }
}

/** The tab of a continuous view of `selection` (in visible order), or null when it shows nothing. */
export function continuousTabFor(nodes: readonly TreeNode[], selection: readonly string[]): TabData | null {
  const docs = continuousDocuments(nodes, selection)
  if (docs.length === 0) return null
  const ulids = docs.map((d) => d.ulid)
  const byId = new Map(nodes.map((n) => [n.ulid, n]))
  let folder: TreeNode | undefined
  if (selection.length === 1) {
    const only = byId.get(selection[0])
    folder = isFolder(only) ? only : only?.parent_ulid ? byId.get(only.parent_ulid) : undefined
  }
  const title = folder
    ? folder.title.trim() || translate('continuous.untitledFolder')
    : translate('continuous.nDocuments', {}, ulids.length)
  const tab: TabData = { type: 'continuous', ulid: ulids[0], diskPath: '', title, ulids }
  if (folder) tab.sourceFolderUlid = folder.ulid
  return tab
}

/** Opens a continuous view of the given binder nodes (default: the selection). */
export function openContinuous(selection?: string[]): string | null {
  const binder = useBinderStore()
  const tab = continuousTabFor(binder.nodes, selection ?? binder.selectedInOrder())
  return tab ? useTabsStore().open(tab) : null
}

/**
 * After the binder was read again: tabs of documents that were renamed or moved follow their
 * node, and so does the open document's path and title.
 */
export function followBinder(nodes: readonly TreeNode[]) {
  const tabs = useTabsStore()
  const doc = useDocumentStore()
  const byId = new Map(nodes.map((n) => [n.ulid, n]))
  for (const tab of tabs.tabs) {
    if (tab.type !== 'document') continue
    const node = byId.get(tab.ulid)
    if (!node || node.trashed) continue
    let changed = false
    if (node.disk_path && node.disk_path !== tab.diskPath) {
      tabs.updatePath(tab.diskPath, node.disk_path)
      doc.updatePath(node.disk_path, tab.key)
      changed = true
    }
    if (node.title !== tab.title) {
      tabs.updateTitle(tab.key, node.title)
      doc.syncTitle(node.title, tab.key)
      changed = true
    }
    // A rename wrote the title into the file: the document takes that version's hash (its
    // unsaved edits stay), so the next save does not meet a conflict.
    if (changed && doc.getState(tab.key)?.doc) void doc.reloadFromDisk(null, tab.key)
  }
}

/**
 * A document read from disk takes its binder title when the two differ (a file written before
 * renames reached the file's own title), and the next save writes the binder's.
 */
export function titleFromBinder(key: string) {
  const tab = useTabsStore().find(key)
  if (!tab || tab.type !== 'document') return
  const node = useBinderStore().node(tab.ulid)
  const doc = useDocumentStore()
  const loaded = doc.getState(key)?.doc
  if (node && !node.trashed && loaded && node.title !== '' && loaded.title !== node.title) doc.syncTitle(node.title, key)
}
