import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { useAppI18n } from '../i18n'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import type { ProjectStatistics, StatsScope } from '../model/statistics'
import { createTree, type TreeNode } from './tree'

// The manuscript binder: the nodes of the manuscript (scope "manuscript", or none given) as
// one tree, their metadata for the boards, and the binder events that keep them current.

/** A node with its metadata, as `list_binder_meta` answers it. */
export interface MetaNode extends TreeNode {
  synopsis: string | null
  label: string | null
  status: string | null
  word_count: number | null
  target?: number | null
  deadline?: string | null
}

export type NodeKind = 'folder' | 'document'

const inManuscript = (n: Partial<TreeNode>) => n.scope === undefined || n.scope === null || n.scope === 'manuscript'

function isNodeRecord(value: unknown): value is TreeNode {
  if (typeof value !== 'object' || value === null) return false
  const v = value as Record<string, unknown>
  return typeof v.ulid === 'string' && typeof v.kind === 'string'
}

/** A node record with every field the tree relies on. */
function normalised<T extends TreeNode>(n: T): T {
  return {
    ...n,
    parent_ulid: n.parent_ulid ?? null,
    title: n.title ?? '',
    order: typeof n.order === 'number' ? n.order : 0,
    disk_path: n.disk_path ?? '',
    trashed: n.trashed === true,
  }
}

/** A row of the whole project's binder (manuscript and story bible), as `list_binder` answers it. */
export interface BinderRow {
  ulid: string
  disk_path: string
  title: string
}

// A copy of a node into a folder (null: the top level); answers the copy's ulid when told it.
async function duplicateInto(srcUlid: string, parentUlid: string | null, locale: string): Promise<string | null> {
  const answer = await invoke<unknown>('duplicate_node_cmd', { srcUlid, targetParentUlid: parentUlid, locale })
  return typeof answer === 'string' ? answer : null
}

export const useBinderStore = defineStore('binder', () => {
  const loading = ref(false)
  const error = ref('')
  const metaList = ref<MetaNode[]>([])

  const tree = createTree({
    scope: 'manuscript',
    afterChange: async (change) => {
      // Moves, pastes, renames and restores change the paths of whole branches: read them again.
      if (change !== 'trash' && change !== 'delete') await load()
      // What the Trash holds no longer counts towards the manuscript's words.
      if (change === 'trash' || change === 'restore' || change === 'delete') await loadMeta()
    },
    duplicate: (src, folder, locale) => duplicateInto(src.ulid, folder?.ulid ?? null, locale),
    locale: () => String(useAppI18n().global.locale.value),
  })

  /** Metadata records by ulid. */
  const meta = computed<Record<string, MetaNode>>(() => Object.fromEntries(metaList.value.map((m) => [m.ulid, m])))

  // Whether the node is in the binder and neither it nor a folder above it is in the Trash.
  function live(ulid: string): boolean {
    const byUlid = tree.byUlid.value
    let node = byUlid.get(ulid)
    for (let depth = 0; node && depth <= byUlid.size; depth++) {
      if (node.trashed) return false
      if (!node.parent_ulid) return true
      node = byUlid.get(node.parent_ulid)
    }
    return false
  }

  /**
   * The manuscript's word total: the stored counts of its documents outside the Trash, as the
   * last metadata read gave them (read again whenever a manuscript document is written, and after
   * trash and restore). The same whichever document is shown.
   */
  const wordTotal = computed(() => {
    let total = 0
    for (const m of metaList.value) {
      if (m.kind === 'document' && !m.trashed && live(m.ulid)) total += m.word_count ?? 0
    }
    return total
  })

  /**
   * Reads the binder again. The list does not carry trashed nodes: those trashed here stay in
   * the Trash list until they are restored or deleted. On failure the previous list stays and
   * `error` holds the message.
   */
  async function load(): Promise<void> {
    loading.value = true
    try {
      const answer = await invoke<unknown[]>('list_binder')
      const fresh = (Array.isArray(answer) ? answer : []).filter(isNodeRecord).filter(inManuscript).map(normalised)
      const present = new Set(fresh.map((n) => n.ulid))
      const keptTrash = tree.nodes.value.filter((n) => n.trashed && !present.has(n.ulid))
      tree.setNodes([...fresh, ...keptTrash])
      error.value = ''
    } catch (err) {
      error.value = errorMessage(err)
    } finally {
      loading.value = false
    }
  }

  // One metadata read at a time: a call made while one runs is answered by one read started
  // after it (however many calls came meanwhile), so an older answer never overwrites a newer.
  let metaRead: Promise<void> | null = null
  let metaReadAgain: Promise<void> | null = null

  function loadMeta(): Promise<void> {
    if (!metaRead) {
      metaRead = readMeta().finally(() => {
        metaRead = null
      })
      return metaRead
    }
    if (!metaReadAgain) {
      metaReadAgain = metaRead.then(() => {
        metaReadAgain = null
        return loadMeta()
      })
    }
    return metaReadAgain
  }

  async function readMeta(): Promise<void> {
    try {
      const answer = await invoke<unknown[]>('list_binder_meta')
      metaList.value = (Array.isArray(answer) ? answer : [])
        .filter(isNodeRecord)
        .filter(inManuscript)
        .map((m) => normalised(m as MetaNode))
      error.value = ''
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  /** Creates a node, adds it to the tree, selects it and opens its folder. */
  async function createNode(parentUlid: string | null, kind: NodeKind, title: string): Promise<TreeNode> {
    const answer = normalised(
      await invoke<TreeNode>('create_node', { args: { parent_ulid: parentUlid, kind, title } }),
    )
    if (!tree.byUlid.value.has(answer.ulid)) tree.setNodes([...tree.nodes.value, answer])
    tree.expand(answer.parent_ulid)
    tree.reveal(answer.ulid)
    tree.single(answer.ulid)
    return answer
  }

  /** Selects the node alone and opens the folders above it. */
  function selectNode(ulid: string) {
    tree.reveal(ulid)
    tree.single(ulid)
  }

  // ---- binder events ----

  let unlisteners: Promise<UnlistenFn>[] = []

  function nodeAdded(payload: unknown) {
    const node = (payload as { node?: unknown } | null)?.node
    if (!isNodeRecord(node) || !inManuscript(node)) return
    if (tree.byUlid.value.has(node.ulid)) return
    tree.setNodes([...tree.nodes.value, normalised(node)])
  }

  function nodeRemoved(payload: unknown) {
    const ulid = (payload as { ulid?: unknown } | null)?.ulid
    if (typeof ulid !== 'string' || !tree.byUlid.value.has(ulid)) return
    tree.setNodes(tree.nodes.value.filter((n) => n.ulid !== ulid))
  }

  /** Keeps the node list current while a project is open. */
  function startEvents() {
    stopEvents()
    unlisteners = [
      listen('binder-node-added', nodeAdded),
      listen('binder-node-removed', nodeRemoved),
      listen('binder-reload', () => void load()),
      listen('document-changed', documentChanged),
    ]
  }

  // A manuscript document's file was written (a save in any window, a snapshot restored, an
  // edit outside the application): its stored count changed with it.
  function documentChanged(payload: unknown) {
    const path = (payload as { path?: unknown } | null)?.path
    if (typeof path !== 'string') return
    if (tree.nodes.value.some((n) => n.kind === 'document' && n.disk_path === path)) void loadMeta()
  }

  function stopEvents() {
    for (const pending of unlisteners) void pending.then((unlisten) => unlisten())
    unlisteners = []
  }

  /** Forgets the project's nodes (leaving it). */
  /** Copies a node beside itself, reads the binder again and selects the copy. */
  async function duplicateBeside(ulid: string): Promise<void> {
    const node = tree.node(ulid)
    if (!node) return
    const created = await duplicateInto(ulid, node.parent_ulid, String(useAppI18n().global.locale.value))
    await load()
    if (created !== null) selectNode(created)
  }

  /** The counts of the documents in `scope`, their words told apart in the language `lang`. */
  function statistics(scope: StatsScope, lang: string): Promise<ProjectStatistics> {
    return invoke<ProjectStatistics>('project_statistics_cmd', { scope, lang })
  }

  /**
   * The row of the file at `diskPath`, read from the native side (undefined when the project has
   * none there). It raises when no project is open.
   */
  async function rowAt(diskPath: string): Promise<BinderRow | undefined> {
    return (await rows()).find((r) => r.disk_path === diskPath)
  }

  /** Every row of the project's binder, as the native side has it now; raises when no project is open. */
  function rows(): Promise<BinderRow[]> {
    return invoke<BinderRow[]>('list_binder')
  }

  function reset() {
    tree.setNodes([])
    tree.clear()
    tree.expanded.value = new Set()
    metaList.value = []
    error.value = ''
  }

  return {
    ...tree,
    loading,
    error,
    meta,
    metaList,
    wordTotal,
    load,
    loadMeta,
    createNode,
    duplicateBeside,
    rowAt,
    statistics,
    rows,
    selectNode,
    startEvents,
    stopEvents,
    reset,
  }
})
