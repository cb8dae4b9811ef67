// The tag filter of the story-bible tree: type chips, tag chips and group chips, and the set of
// entries they select.
import type { StoryEntrySummary } from './entryModel'

export interface TagCount {
  tag: string
  count: number
}

export interface TypeChip {
  type: string
  count: number
}

export interface FilterSelection {
  types: string[]
  tags: string[]
  groups: string[]
}

/** At most this many tags are offered at once (selected ones are always shown). */
export const TAG_LIMIT = 12

export function emptySelection(): FilterSelection {
  return { types: [], tags: [], groups: [] }
}

export function isActive(sel: FilterSelection): boolean {
  return sel.types.length + sel.tags.length + sel.groups.length > 0
}

/**
 * One chip per entry type with the number of its entries whose node is a live document,
 * sorted by type.
 */
export function typeChips(entries: readonly StoryEntrySummary[], liveDocuments: ReadonlySet<string>): TypeChip[] {
  const counts = new Map<string, number>()
  for (const e of entries) {
    if (!liveDocuments.has(e.ulid)) continue
    counts.set(e.entryType, (counts.get(e.entryType) ?? 0) + 1)
  }
  return [...counts.entries()].map(([type, count]) => ({ type, count })).sort((a, b) => (a.type < b.type ? -1 : a.type > b.type ? 1 : 0))
}

/** The group of a tag written "group/name", or null. */
export function groupOf(tag: string): string | null {
  const slash = tag.indexOf('/')
  return slash > 0 ? tag.slice(0, slash) : null
}

/** The tags of each group, in the order given. */
export function tagGroups(tags: readonly TagCount[]): Map<string, string[]> {
  const out = new Map<string, string[]>()
  for (const { tag } of tags) {
    const g = groupOf(tag)
    if (g === null) continue
    const list = out.get(g) ?? []
    list.push(tag)
    out.set(g, list)
  }
  return out
}

/** The tags shown: the first TAG_LIMIT (at least one), plus selected ones beyond them, and how many stay hidden. */
export function visibleTags(offered: readonly TagCount[], selected: readonly string[]): { shown: TagCount[]; hidden: number } {
  const limit = Math.max(1, TAG_LIMIT)
  const shown = offered.slice(0, limit)
  for (const tc of offered.slice(limit)) if (selected.includes(tc.tag)) shown.push(tc)
  for (const tag of selected) if (!shown.some((s) => s.tag === tag)) shown.push({ tag, count: 0 })
  return { shown, hidden: Math.max(0, offered.length - shown.length) }
}

/** Asks the index for the entries carrying every one of the tags. */
export type EntriesWithTags = (tags: string[]) => Promise<string[]>

/**
 * The entries the selection keeps: those of a selected type, carrying every selected plain tag,
 * and carrying some tag of each selected group. Null when nothing is selected.
 */
export async function filteredEntries(
  sel: FilterSelection,
  entries: readonly StoryEntrySummary[],
  groups: ReadonlyMap<string, string[]>,
  withTags: EntriesWithTags,
): Promise<Set<string> | null> {
  if (!isActive(sel)) return null
  let keep: Set<string> | null = null
  const intersect = (next: Set<string>) => {
    keep = keep === null ? next : new Set([...keep].filter((u) => next.has(u)))
  }
  if (sel.types.length > 0) intersect(new Set(entries.filter((e) => sel.types.includes(e.entryType)).map((e) => e.ulid)))
  if (sel.tags.length > 0) intersect(new Set(await withTags(sel.tags)))
  for (const g of sel.groups) {
    const union = new Set<string>()
    for (const tag of groups.get(g) ?? []) for (const u of await withTags([tag])) union.add(u)
    intersect(union)
  }
  return keep ?? new Set()
}

/** The nodes to show for a filtered set: the entries and every folder above them. */
export function withAncestors(
  keep: ReadonlySet<string>,
  parentOf: (ulid: string) => string | null | undefined,
): Set<string> {
  const out = new Set<string>()
  for (const u of keep) {
    let at: string | null | undefined = u
    while (at && !out.has(at)) {
      out.add(at)
      at = parentOf(at)
    }
  }
  return out
}

/** The local-storage key of a project's collapsed tag groups. */
export function collapsedGroupsKey(root: string): string {
  return `vantrel.sbTagGroupsCollapsed:${root}`
}

/** The collapsed tag groups kept for the project (none when nothing readable is kept). */
export function readCollapsedGroups(storage: Pick<Storage, 'getItem'>, root: string): Set<string> {
  try {
    const raw = storage.getItem(collapsedGroupsKey(root))
    const list: unknown = raw ? JSON.parse(raw) : []
    return new Set(Array.isArray(list) ? list.filter((g): g is string => typeof g === 'string') : [])
  } catch {
    return new Set()
  }
}

/** Keeps the collapsed tag groups of the project, as a JSON list in a stable order. */
export function writeCollapsedGroups(storage: Pick<Storage, 'setItem'>, root: string, groups: ReadonlySet<string>): void {
  try {
    storage.setItem(collapsedGroupsKey(root), JSON.stringify([...groups].sort()))
  } catch {
    // Storage full or refused: the groups fold for this session only.
  }
}
