// The plain logic behind the corkboard, the outliner and the continuous view: which
// documents a board shows and in what order, where a dropped card goes, the card preview,
// and the metadata a board sends back when it saves a document.
import { writeMetaOf, type DocumentRecord, type WriteMeta } from '../ipc/documents'

/** The fields of a binder record the boards look at (from `list_binder` / `list_binder_meta`). */
export interface BoardNode {
  ulid: string
  parent_ulid: string | null
  kind: string
  title: string
  order: number
  trashed: boolean
  disk_path: string
  scope?: string
}

/** A binder record with the metadata `list_binder_meta` adds. */
export interface BoardMetaNode extends BoardNode {
  synopsis?: string | null
  label?: string | null
  status?: string | null
  word_count?: number | null
}

export const PREVIEW_LENGTH = 280

// ---- tree walks ----

/** The live (not trashed) children of `parent` (null: the root), sorted by `order`. */
export function liveChildren<T extends BoardNode>(nodes: readonly T[], parent: string | null): T[] {
  return nodes
    .filter((n) => !n.trashed && (n.parent_ulid ?? null) === parent)
    .sort((a, b) => a.order - b.order)
}

/**
 * Every document below `parent` (null: the whole binder), depth-first, siblings by order,
 * trashed nodes and everything under them skipped.
 */
export function documentsBelow<T extends BoardNode>(nodes: readonly T[], parent: string | null): T[] {
  const byParent = new Map<string | null, T[]>()
  for (const n of nodes) {
    if (n.trashed) continue
    const key = n.parent_ulid ?? null
    const list = byParent.get(key)
    if (list) list.push(n)
    else byParent.set(key, [n])
  }
  for (const list of byParent.values()) list.sort((a, b) => a.order - b.order)
  const out: T[] = []
  const seen = new Set<string>()
  const walk = (key: string | null) => {
    for (const n of byParent.get(key) ?? []) {
      if (seen.has(n.ulid)) continue // a damaged tree must not loop
      seen.add(n.ulid)
      if (n.kind === 'document') out.push(n)
      walk(n.ulid)
    }
  }
  walk(parent)
  return out
}

// ---- corkboard ----

/**
 * The folder a corkboard shows: the selected node when it is a folder, else its parent;
 * the root (null) when the node sits at the root, is unknown, or nothing is selected.
 */
export function boardFolder(nodes: readonly BoardNode[], selected: string | null): string | null {
  if (!selected) return null
  const node = nodes.find((n) => n.ulid === selected)
  if (!node) return null
  if (node.kind === 'folder') return node.ulid
  return node.parent_ulid ?? null
}

/** The cards of a board: the live documents directly in `folder`, in binder order. */
export function boardCards<T extends BoardNode>(nodes: readonly T[], folder: string | null): T[] {
  return liveChildren(nodes, folder).filter((n) => n.kind === 'document')
}

export interface NodeMove {
  ulid: string
  newParentUlid: string | null
  newOrder: number
}

/**
 * The `move_node` a card drop asks for, or null when the drop changes nothing. On a card the
 * dragged document takes the target's place (its parent and order); on the free board it goes
 * to the end of the folder.
 */
export function cardDropMove(
  nodes: readonly BoardNode[],
  folder: string | null,
  dragged: string,
  target: string | null,
): NodeMove | null {
  const node = nodes.find((n) => n.ulid === dragged && !n.trashed)
  if (!node) return null
  if (target !== null) {
    if (target === dragged) return null
    const on = nodes.find((n) => n.ulid === target && !n.trashed)
    if (!on) return null
    return { ulid: dragged, newParentUlid: on.parent_ulid ?? null, newOrder: on.order }
  }
  // The end of the folder: past every child, sub-folders included, so the card lands last.
  const children = liveChildren(nodes, folder)
  const last = children[children.length - 1]
  if (last && last.ulid === dragged) return null
  return { ulid: dragged, newParentUlid: folder, newOrder: children.length }
}

/**
 * The text of a card without a synopsis: heading marks, emphasis and quote characters and
 * link targets removed, white space collapsed, at most `max` characters. The body's own
 * markers (alignment, comment ranges) are dropped and a wiki link shows its title.
 */
export function bodyPreview(markdown: string, max = PREVIEW_LENGTH): string {
  let text = markdown.replace(/\r\n?/g, '\n')
  text = text.replace(/<!--wl:[0-9A-Za-z]{26}\|([\s\S]*?)-->/g, '$1')
  text = text.replace(/<!--\/?c:[0-9A-Za-z]+-->/g, '')
  text = text.replace(/^[ \t]*<!--align:(?:left|center|right|justify)-->[ \t]*$/gm, '')
  text = text.replace(/\\([!-/:-@[-`{-~])/g, '$1')
  text = text.replace(/^[ \t]{0,3}#{1,6}(?=[ \t]|$)/gm, '')
  text = text.replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
  text = text.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
  text = text.replace(/[*_`>#~-]+/g, ' ')
  text = text.replace(/\s+/g, ' ').trim()
  const chars = Array.from(text)
  return chars.length > max ? chars.slice(0, max).join('').trimEnd() : text
}

// ---- outliner ----

/**
 * The rows of the outliner: every document of the binder without a selection, else the
 * documents below the selected node; depth-first in binder order.
 */
export function outlinerRows<T extends BoardNode>(nodes: readonly T[], selected: string | null): T[] {
  if (!selected) return documentsBelow(nodes, null)
  return documentsBelow(nodes, selected)
}

// ---- continuous view ----

/**
 * The documents a continuous tab shows for a binder selection: several nodes keep those that
 * are documents, in the given order; one folder gives every document below it; one document
 * gives every document below its parent folder (at the root: the root's documents).
 */
export function continuousDocuments<T extends BoardNode>(nodes: readonly T[], ulids: readonly string[]): T[] {
  const byId = new Map(nodes.map((n) => [n.ulid, n]))
  if (ulids.length > 1) {
    const seen = new Set<string>()
    const out: T[] = []
    for (const id of ulids) {
      const n = byId.get(id)
      if (!n || n.trashed || n.kind !== 'document' || seen.has(id)) continue
      seen.add(id)
      out.push(n)
    }
    return out
  }
  const only = ulids.length === 1 ? byId.get(ulids[0]!) : undefined
  if (!only || only.trashed) return []
  if (only.kind === 'folder') return documentsBelow(nodes, only.ulid)
  if (only.kind !== 'document') return []
  const parent = only.parent_ulid ?? null
  if (parent === null) return boardCards(nodes, null)
  return documentsBelow(nodes, parent)
}

/** The tab key of a continuous view: every ulid in order, so two selections never share a tab. */
export function continuousTabKey(ulids: readonly string[]): string {
  return `continuous:${ulids.join('+')}`
}

// ---- metadata written back ----

export type BoardMetaField = 'synopsis' | 'label' | 'status'

/**
 * The metadata to write when a board edits one field, or null when there is nothing to
 * write: an emptied synopsis and the empty choice of a label or status are no new value,
 * so the field keeps what was read; so does a value equal to it.
 */
export function editedMeta(record: DocumentRecord, field: BoardMetaField, value: string | null): WriteMeta | null {
  const next = value ?? ''
  if (next.trim() === '') return null
  if ((record[field] ?? '') === next) return null
  return { ...writeMetaOf(record), [field]: next }
}

// ---- open continuous tabs ----

/** What the tab strip and the window need from an open continuous tab. */
export interface ContinuousTabHandle {
  /** True while some of its documents hold edits that are not on disk. */
  hasUnsaved(): boolean
  /** Writes every unsaved document now; true when all of them reached the disk. */
  save(): Promise<boolean>
  /** Drops the unsaved edits (the writer chose not to keep them). */
  discard(): void
}

const continuousTabs = new Map<string, ContinuousTabHandle>()

/** Called by a continuous view while it is shown; the answer unregisters it. */
export function registerContinuousTab(key: string, handle: ContinuousTabHandle): () => void {
  continuousTabs.set(key, handle)
  return () => {
    if (continuousTabs.get(key) === handle) continuousTabs.delete(key)
  }
}

/** The open continuous tab with this key, if it is shown. */
export function continuousTab(key: string): ContinuousTabHandle | undefined {
  return continuousTabs.get(key)
}

/** The keys of the continuous tabs with unsaved documents. */
export function unsavedContinuousTabs(): string[] {
  return [...continuousTabs].filter(([, h]) => h.hasUnsaved()).map(([k]) => k)
}

/** Saves every continuous tab; true when nothing is left unsaved. */
export async function saveContinuousTabs(): Promise<boolean> {
  const results = await Promise.all([...continuousTabs.values()].map((h) => h.save()))
  return results.every(Boolean)
}
