import { computed, ref } from 'vue'
import { errorMessage, invoke } from '../ipc/invoke'
import { useNodeClipboardStore, type TreeScope } from './nodeClipboard'

// One tree model for the manuscript binder and the story-bible tree: the node list, which
// folders are open, the selection with its anchor, and the operations on nodes through the
// binder commands.

export type { TreeScope }

/** A binder node as `list_binder` answers it. */
export interface TreeNode {
  ulid: string
  parent_ulid: string | null
  kind: string
  title: string
  order: number
  disk_path: string
  scope?: string
  trashed: boolean
  canvas_kind?: string
  section_type?: string
  /** A document or canvas whose file is no longer on disk (still listed: a snapshot can bring it back). */
  missing?: boolean
}

export interface BulkResult {
  succeeded: string[]
  failed: { ulid: string; error: string }[]
}

export type TreeChange = 'rename' | 'move' | 'trash' | 'restore' | 'delete' | 'paste'

export const isFolder = (node: Pick<TreeNode, 'kind'> | undefined | null): boolean => node?.kind === 'folder'

const byOrder = (a: TreeNode, b: TreeNode) => a.order - b.order || a.title.localeCompare(b.title)

/** The live (not trashed) children of `parent` (null: the top level), by order. */
export function childrenIn(nodes: readonly TreeNode[], parent: string | null): TreeNode[] {
  return nodes.filter((n) => !n.trashed && (n.parent_ulid ?? null) === parent).sort(byOrder)
}

/**
 * The nodes a reader of the tree sees, top to bottom: depth-first from the top-level nodes,
 * children by order, descending only into open folders. Trashed nodes never show.
 * `roots` are the top-level nodes (by default those without a parent in the list).
 */
export function visibleOrder(
  nodes: readonly TreeNode[],
  expanded: ReadonlySet<string>,
  roots?: readonly TreeNode[],
): string[] {
  const children = new Map<string | null, TreeNode[]>()
  const present = new Set(nodes.map((n) => n.ulid))
  for (const n of nodes) {
    if (n.trashed) continue
    const parent = n.parent_ulid !== null && present.has(n.parent_ulid) ? n.parent_ulid : null
    if (!children.has(parent)) children.set(parent, [])
    children.get(parent)!.push(n)
  }
  for (const list of children.values()) list.sort(byOrder)
  const out: string[] = []
  const seen = new Set<string>()
  const walk = (list: readonly TreeNode[]) => {
    for (const n of list) {
      if (seen.has(n.ulid)) continue
      seen.add(n.ulid)
      out.push(n.ulid)
      if (expanded.has(n.ulid)) walk(children.get(n.ulid) ?? [])
    }
  }
  walk(roots ? [...roots].filter((r) => !r.trashed).sort(byOrder) : (children.get(null) ?? []))
  return out
}

/** The ancestors of `ulid`, nearest first. */
export function ancestorsOf(nodes: readonly TreeNode[], ulid: string): string[] {
  const byId = new Map(nodes.map((n) => [n.ulid, n]))
  const out: string[] = []
  let parent = byId.get(ulid)?.parent_ulid ?? null
  while (parent !== null && !out.includes(parent)) {
    out.push(parent)
    parent = byId.get(parent)?.parent_ulid ?? null
  }
  return out
}

/** Drops every node whose ancestor is in the list too. */
export function pruneDescendants(nodes: readonly TreeNode[], ulids: Iterable<string>): string[] {
  const chosen = [...ulids]
  const set = new Set(chosen)
  return chosen.filter((u) => !ancestorsOf(nodes, u).some((a) => set.has(a)))
}

/** The ulids in `visible` order; those not visible come last, in their given order. */
export function inVisibleOrder(ulids: Iterable<string>, visible: readonly string[]): string[] {
  const rank = new Map(visible.map((u, i) => [u, i]))
  return [...ulids]
    .map((u, i) => ({ u, i, r: rank.get(u) ?? Number.POSITIVE_INFINITY }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.u)
}

/** Every node below `ulid` (not the node itself), depth-first, trashed ones included. */
export function descendantsOf(nodes: readonly TreeNode[], ulid: string): string[] {
  const children = new Map<string, TreeNode[]>()
  for (const n of nodes) {
    if (n.parent_ulid === null) continue
    if (!children.has(n.parent_ulid)) children.set(n.parent_ulid, [])
    children.get(n.parent_ulid)!.push(n)
  }
  const out: string[] = []
  const seen = new Set([ulid])
  const walk = (parent: string) => {
    for (const n of (children.get(parent) ?? []).sort(byOrder)) {
      if (seen.has(n.ulid)) continue
      seen.add(n.ulid)
      out.push(n.ulid)
      walk(n.ulid)
    }
  }
  walk(ulid)
  return out
}

/**
 * The order to give each moved node so that, moved one after the other, the nodes end up
 * together, in the given order, at `position` among the target's other children.
 * `siblings` are the target's current children in order.
 */
export function placementOrders(siblings: readonly string[], moving: readonly string[], position: number): number[] {
  const moved = new Set(moving)
  const list = [...siblings]
  const others = siblings.filter((u) => !moved.has(u))
  const at = Math.max(0, Math.min(position, others.length))
  const orders: number[] = []
  let predecessor: string | null = at > 0 ? others[at - 1] : null
  for (const u of moving) {
    const i = list.indexOf(u)
    if (i >= 0) list.splice(i, 1)
    const to = predecessor === null ? 0 : list.indexOf(predecessor) + 1
    list.splice(to, 0, u)
    orders.push(to)
    predecessor = u
  }
  return orders
}

export interface TreeOptions {
  scope: TreeScope
  /** Runs after a change on the tree's nodes (a reload, for most trees). */
  afterChange?: (change: TreeChange) => void | Promise<void>
  /**
   * Copies `src` into `folder` (null: the top level) and answers the new node's ulid.
   * A tree without one does not paste.
   */
  duplicate?: (src: TreeNode, folder: TreeNode | null, locale: string) => Promise<string | null>
  /** The interface locale, for the names of copies. */
  locale?: () => string
  /** The top-level nodes of the tree (default: nodes whose parent is not in the list). */
  roots?: (nodes: readonly TreeNode[]) => TreeNode[]
}

/** The reactive tree model. Pinia setup stores spread it into their own state. */
export function createTree(options: TreeOptions) {
  const nodes = ref<TreeNode[]>([])
  const expanded = ref(new Set<string>())
  const selected = ref(new Set<string>())
  const anchor = ref<string | null>(null)

  const byUlid = computed(() => new Map(nodes.value.map((n) => [n.ulid, n])))
  const roots = computed(() => (options.roots ? options.roots(nodes.value) : undefined))
  const visible = computed(() => visibleOrder(nodes.value, expanded.value, roots.value))
  /** Trashed nodes whose folder is not trashed with them, by title. */
  const trashed = computed(() =>
    nodes.value
      .filter((n) => n.trashed && !(n.parent_ulid && byUlid.value.get(n.parent_ulid)?.trashed))
      .sort((a, b) => a.title.localeCompare(b.title)),
  )

  /** The selected node: the only one selected, or the anchor when several are. */
  const selectedUlid = computed<string | null>(() => {
    if (selected.value.size === 1) return [...selected.value][0]
    if (selected.value.size > 1) return anchor.value
    return null
  })
  const selectedNode = computed(() => (selectedUlid.value ? (byUlid.value.get(selectedUlid.value) ?? null) : null))

  function node(ulid: string | null | undefined): TreeNode | undefined {
    return ulid ? byUlid.value.get(ulid) : undefined
  }

  function setNodes(list: TreeNode[]) {
    nodes.value = list
    const present = byUlid.value
    // Selection, anchor and open folders forget nodes that are gone.
    const keep = [...selected.value].filter((u) => present.has(u))
    if (keep.length !== selected.value.size) selected.value = new Set(keep)
    if (anchor.value && !present.has(anchor.value)) anchor.value = null
  }

  // The live children of every parent, by order, built once per change of the node list.
  const childMap = computed(() => {
    const map = new Map<string | null, TreeNode[]>()
    for (const n of nodes.value) {
      if (n.trashed) continue
      const parent = n.parent_ulid ?? null
      if (!map.has(parent)) map.set(parent, [])
      map.get(parent)!.push(n)
    }
    for (const list of map.values()) list.sort(byOrder)
    if (roots.value) map.set(null, roots.value.filter((n) => !n.trashed).sort(byOrder))
    return map
  })

  /** The live children of `parent` (null: the top level), by order. */
  function childrenOf(parent: string | null): TreeNode[] {
    return childMap.value.get(parent) ?? []
  }

  // ---- selection ----

  function single(ulid: string) {
    selected.value = new Set([ulid])
    anchor.value = ulid
  }

  function toggle(ulid: string) {
    const next = new Set(selected.value)
    if (next.has(ulid)) {
      next.delete(ulid)
      if (anchor.value === ulid) anchor.value = next.size > 0 ? [...next][next.size - 1] : null
    } else {
      next.add(ulid)
      anchor.value = ulid
    }
    selected.value = next
  }

  /** Selects the nodes between the anchor and `ulid` in the visible order, both included. */
  function range(ulid: string) {
    const order = visible.value
    const from = anchor.value === null ? -1 : order.indexOf(anchor.value)
    const to = order.indexOf(ulid)
    if (from < 0 || to < 0) {
      single(ulid)
      return
    }
    const [lo, hi] = from <= to ? [from, to] : [to, from]
    selected.value = new Set(order.slice(lo, hi + 1))
  }

  function clear() {
    selected.value = new Set()
    anchor.value = null
  }

  function isSelected(ulid: string): boolean {
    return selected.value.has(ulid)
  }

  function deselect(ulids: Iterable<string>) {
    const next = new Set(selected.value)
    for (const u of ulids) next.delete(u)
    selected.value = next
    if (anchor.value && !next.has(anchor.value)) anchor.value = next.size > 0 ? [...next][next.size - 1] : null
  }

  function selectedInOrder(): string[] {
    return inVisibleOrder(selected.value, visible.value)
  }

  function prunedSelection(): string[] {
    return pruneDescendants(nodes.value, selectedInOrder())
  }

  // ---- open folders ----

  function toggleExpand(ulid: string) {
    const next = new Set(expanded.value)
    if (next.has(ulid)) next.delete(ulid)
    else next.add(ulid)
    expanded.value = next
  }

  function expand(ulid: string | null | undefined) {
    if (!ulid || expanded.value.has(ulid)) return
    expanded.value = new Set([...expanded.value, ulid])
  }

  /** Opens every folder above the node so that it shows. */
  function reveal(ulid: string) {
    const up = ancestorsOf(nodes.value, ulid).filter((u) => !expanded.value.has(u))
    if (up.length > 0) expanded.value = new Set([...expanded.value, ...up])
  }

  // ---- changes ----

  async function after(change: TreeChange) {
    await options.afterChange?.(change)
  }

  function replace(ulid: string, update: (n: TreeNode) => TreeNode) {
    nodes.value = nodes.value.map((n) => (n.ulid === ulid ? update(n) : n))
  }

  async function renameNode(ulid: string, title: string): Promise<TreeNode> {
    const answer = await invoke<TreeNode>('rename_node', { ulid, newTitle: title })
    replace(ulid, (n) => ({ ...n, ...answer }))
    await after('rename')
    return answer
  }

  async function moveNode(ulid: string, parent: string | null, order: number) {
    const answer = await invoke<{ ulid: string; old_disk_path: string; new_disk_path: string }>('move_node', {
      ulid,
      newParentUlid: parent,
      newOrder: Math.max(0, Math.floor(order)),
    })
    await after('move')
    return answer
  }

  async function trashNode(ulid: string) {
    const answer = await invoke<{ ulid: string; old_disk_path: string; new_disk_path: string }>('trash_node', {
      ulid,
    })
    replace(ulid, (n) => ({ ...n, trashed: true, disk_path: answer?.new_disk_path ?? n.disk_path }))
    deselect([ulid, ...descendantsOf(nodes.value, ulid)])
    await after('trash')
    return answer
  }

  async function restoreNode(ulid: string) {
    const answer = await invoke<{ ulid: string; old_disk_path: string; new_disk_path: string }>('restore_node', {
      ulid,
    })
    // The restored node comes back at the top level, after the others.
    const top = childrenIn(nodes.value, null)
    const order = top.length > 0 ? top[top.length - 1].order + 1 : 0
    replace(ulid, (n) => ({
      ...n,
      trashed: false,
      parent_ulid: null,
      order,
      disk_path: answer?.new_disk_path ?? n.disk_path,
    }))
    await after('restore')
    return answer
  }

  async function deleteNodePermanent(ulid: string) {
    await invoke('delete_node_permanent', { ulid })
    const gone = new Set([ulid, ...descendantsOf(nodes.value, ulid)])
    nodes.value = nodes.value.filter((n) => !gone.has(n.ulid))
    deselect(gone)
    await after('delete')
  }

  async function bulk(ulids: string[], one: (ulid: string) => Promise<unknown>): Promise<BulkResult> {
    const result: BulkResult = { succeeded: [], failed: [] }
    for (const ulid of ulids) {
      try {
        await one(ulid)
        result.succeeded.push(ulid)
      } catch (err) {
        result.failed.push({ ulid, error: errorMessage(err) })
      }
    }
    clear()
    return result
  }

  // A node below a selected folder goes wherever its folder goes: only the topmost selected
  // nodes are trashed or deleted.
  const trashSelected = () => bulk(prunedSelection(), trashNode)
  const restoreSelected = () => bulk(selectedInOrder(), restoreNode)
  const deleteSelectedPermanent = () => bulk(prunedSelection(), deleteNodePermanent)

  /**
   * Moves the selection (without nodes whose folder moves with them) into `parent`, together
   * and in visible order, starting at position `first` among the target's other children.
   */
  async function moveSelected(parent: string | null, first: number): Promise<BulkResult> {
    const moving = prunedSelection().filter((u) => u !== parent && !ancestorsOf(nodes.value, parent ?? '').includes(u))
    const siblings = childrenOf(parent).map((n) => n.ulid)
    const orders = placementOrders(siblings, moving, first)
    const result: BulkResult = { succeeded: [], failed: [] }
    for (let i = 0; i < moving.length; i++) {
      try {
        await invoke('move_node', { ulid: moving[i], newParentUlid: parent, newOrder: orders[i] })
        result.succeeded.push(moving[i])
      } catch (err) {
        result.failed.push({ ulid: moving[i], error: errorMessage(err) })
      }
    }
    clear()
    if (result.succeeded.length > 0) await after('move')
    return result
  }

  // ---- copy and paste ----

  const canPaste = computed(() => {
    const clip = useNodeClipboardStore()
    return options.duplicate !== undefined && clip.content !== null && clip.content.scope === options.scope
  })

  /**
   * Pastes the copied node: into `target` when it is a folder, else beside it (into its
   * parent); without a target, beside or into the selected node, or at the top level. Only a
   * node copied from this tree pastes. Answers the new node's ulid, or null when nothing pasted.
   */
  async function pasteFromClipboard(target?: string | null): Promise<string | null> {
    const clip = useNodeClipboardStore()
    const content = clip.content
    if (!content || content.scope !== options.scope || !options.duplicate) return null
    const src = node(content.ulid)
    const at = node(target ?? selectedUlid.value)
    const folder = at ? (isFolder(at) ? at : (node(at.parent_ulid) ?? null)) : null
    let created: string | null
    try {
      if (!src || src.trashed) throw new Error(`Node ${content.ulid} no longer exists`)
      created = await options.duplicate(src, folder, options.locale?.() ?? 'en')
    } catch (err) {
      const still = node(content.ulid)
      if (!still || still.trashed) clip.clear()
      throw err
    }
    await after('paste')
    if (folder) expand(folder.ulid)
    if (created) {
      reveal(created)
      single(created)
    }
    return created
  }

  return {
    nodes,
    expanded,
    selected,
    anchor,
    byUlid,
    visible,
    trashed,
    selectedUlid,
    selectedNode,
    canPaste,
    node,
    setNodes,
    childrenOf,
    single,
    toggle,
    range,
    clear,
    isSelected,
    selectedInOrder,
    pruneDescendants: prunedSelection,
    visibleOrder: () => visible.value,
    toggleExpand,
    expand,
    reveal,
    renameNode,
    moveNode,
    trashNode,
    restoreNode,
    deleteNodePermanent,
    trashSelected,
    restoreSelected,
    deleteSelectedPermanent,
    moveSelected,
    pasteFromClipboard,
  }
}

export type TreeModel = ReturnType<typeof createTree>
