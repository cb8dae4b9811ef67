// The compile dialog's rules as plain functions: the scope tree and its exclusions, section
// layout ids and samples, the suggested output path. The store and the components use them;
// the tests call them without a window.

export type OutputKind = 'docx' | 'pdf' | 'epub'
export const OUTPUT_KINDS: readonly OutputKind[] = ['docx', 'pdf', 'epub']

export type SeparatorKind = 'single_return' | 'blank_line' | 'custom' | 'page_break' | 'image'
export interface Separator {
  kind: SeparatorKind
  text?: string
  id?: string
}

export interface TitleMode {
  mode: 'heading' | 'bold_paragraph'
  level?: number
}

export interface SectionLayout {
  id: string
  name: string
  title: { show: boolean; prefix: string; suffix: string; mode: TitleMode }
  body: { include: boolean; prefix: string; suffix: string }
  pageBreakBefore: boolean
  separators: { sameLayout: Separator; differentLayout: Separator }
}

export interface Zones {
  left: string
  center: string
  right: string
}

export interface PageSettings {
  fontFamily: string
  fontSource: 'bundled' | 'system' | 'stack'
  fontSizePt: number
  lineHeight: number
  marginTopCm: number
  marginBottomCm: number
  marginLeftCm: number
  marginRightCm: number
  header: Zones
  footer: Zones
}

export interface CompileFormat {
  id: string
  name: string
  version: number
  outputKinds: OutputKind[]
  sectionLayouts: SectionLayout[]
  layoutAssignment: Record<string, string>
  defaultLayoutId?: string
  pageSettings: PageSettings
}

export interface SeparatorAsset {
  id: string
  family: string
  labelKey: string
  thumbnailDataUri: string
}

export const DEFAULT_FORMAT_ID = 'builtin:plain-flow'
export const isBuiltin = (id: string): boolean => id.startsWith('builtin:')

/** A complete, independent copy (formats travel as plain JSON). */
export function deepCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

// ---------------------------------------------------------------------------------------------
// Scope tree

export interface ScopeNode {
  ulid: string
  kind: string
  title: string
  parent_ulid: string | null
}

export interface ScopeRow {
  node: ScopeNode
  depth: number
}

/** Folders and documents depth-first, with their depth (0 at the top). */
export function scopeRows(childrenOf: (parent: string | null) => ScopeNode[]): ScopeRow[] {
  const out: ScopeRow[] = []
  const walk = (parent: string | null, depth: number) => {
    for (const node of childrenOf(parent)) {
      if (node.kind !== 'folder' && node.kind !== 'document') continue
      out.push({ node, depth })
      if (node.kind === 'folder') walk(node.ulid, depth + 1)
    }
  }
  walk(null, 0)
  return out
}

function childMap(rows: ScopeRow[]): Map<string | null, string[]> {
  const map = new Map<string | null, string[]>()
  for (const { node } of rows) {
    const list = map.get(node.parent_ulid) ?? []
    list.push(node.ulid)
    map.set(node.parent_ulid, list)
  }
  return map
}

function descendants(ulid: string, children: Map<string | null, string[]>): string[] {
  const out: string[] = []
  const stack = [...(children.get(ulid) ?? [])]
  while (stack.length) {
    const u = stack.pop() as string
    out.push(u)
    stack.push(...(children.get(u) ?? []))
  }
  return out
}

/** The stored exclusions widened so every node below an excluded node is excluded too. */
export function widenExclusions(excluded: Iterable<string>, rows: ScopeRow[]): Set<string> {
  const children = childMap(rows)
  const out = new Set<string>()
  for (const { node } of rows) {
    if (out.has(node.ulid)) continue
    const parentExcluded = node.parent_ulid !== null && out.has(node.parent_ulid)
    if (parentExcluded || [...excluded].includes(node.ulid)) {
      out.add(node.ulid)
      for (const d of descendants(node.ulid, children)) out.add(d)
    }
  }
  // Exclusions of nodes not in the tree are kept as they were.
  for (const u of excluded) out.add(u)
  return out
}

/**
 * Toggles a node with everything below it; then every ancestor, nearest first, becomes excluded
 * exactly when all its direct children are.
 */
export function toggleExclusion(ulid: string, excluded: Set<string>, rows: ScopeRow[]): Set<string> {
  const out = new Set(excluded)
  const children = childMap(rows)
  const parents = new Map(rows.map((r) => [r.node.ulid, r.node.parent_ulid]))
  const exclude = !out.has(ulid)
  for (const u of [ulid, ...descendants(ulid, children)]) {
    if (exclude) out.add(u)
    else out.delete(u)
  }
  let parent = parents.get(ulid) ?? null
  while (parent !== null) {
    const kids = children.get(parent) ?? []
    if (kids.length && kids.every((k) => out.has(k))) out.add(parent)
    else out.delete(parent)
    parent = parents.get(parent) ?? null
  }
  return out
}

/** An included folder with an excluded node somewhere below it. */
export function isPartial(ulid: string, excluded: Set<string>, rows: ScopeRow[]): boolean {
  if (excluded.has(ulid)) return false
  return descendants(ulid, childMap(rows)).some((d) => excluded.has(d))
}

// ---------------------------------------------------------------------------------------------
// Formats and layouts

/** Section types offered in the assignment: the five usual ones, then any other already assigned. */
export function sectionTypesOffered(format: CompileFormat | null): string[] {
  const base = ['chapter', 'scene', 'part', 'front-matter', 'back-matter']
  const extra = Object.keys(format?.layoutAssignment ?? {}).filter((k) => !base.includes(k))
  return [...base, ...extra]
}

/** A layout id made from a name: lower case, runs of other characters as "-", unique with -2, -3… */
export function layoutIdFromName(name: string, existing: string[]): string {
  const base =
    name
      .toLowerCase()
      .replace(/[^\p{L}\p{N}]+/gu, '-')
      .replace(/^-+|-+$/g, '') || 'layout'
  if (!existing.includes(base)) return base
  for (let n = 2; ; n++) if (!existing.includes(`${base}-${n}`)) return `${base}-${n}`
}

export function newLayout(name: string, existing: string[]): SectionLayout {
  return {
    id: layoutIdFromName(name, existing),
    name,
    title: { show: true, prefix: '', suffix: '', mode: { mode: 'heading', level: 1 } },
    body: { include: true, prefix: '', suffix: '' },
    pageBreakBefore: false,
    separators: { sameLayout: { kind: 'single_return' }, differentLayout: { kind: 'single_return' } },
  }
}

export function duplicateLayout(layout: SectionLayout, existing: string[], copySuffix: string): SectionLayout {
  const copy = deepCopy(layout)
  copy.name = `${layout.name}${copySuffix}`
  copy.id = layoutIdFromName(copy.name, existing)
  return copy
}

/**
 * Deletes the layout at `index` (never the last one), with its assignments and the default when
 * it was the default. Answers the index to select next.
 */
export function deleteLayout(format: CompileFormat, index: number): number {
  if (format.sectionLayouts.length <= 1) return index
  const [gone] = format.sectionLayouts.splice(index, 1)
  for (const [type, id] of Object.entries(format.layoutAssignment)) if (id === gone.id) delete format.layoutAssignment[type]
  if (format.defaultLayoutId === gone.id) delete format.defaultLayoutId
  return Math.min(index, format.sectionLayouts.length - 1)
}

const SAMPLE_TOKENS: [RegExp, string][] = [
  [/<\$n:[^>]*>/g, '1'],
  [/<\$n>/g, '1'],
  [/<\$r>/g, 'i'],
  [/<\$R>/g, 'I'],
  [/<\$w>/g, 'One'],
  [/<\$projecttitle>/g, 'My Novel'],
  [/<\$author>/g, 'A. Author'],
]

function sampleText(text: string): string {
  return SAMPLE_TOKENS.reduce((t, [re, v]) => t.replace(re, v), text)
}

export function separatorSample(s: Separator): string {
  switch (s.kind) {
    case 'single_return':
      return '↵'
    case 'blank_line':
      return '¶¶'
    case 'page_break':
      return '⏎'
    case 'image':
      return '🖼'
    case 'custom':
      return s.text ? s.text : '—'
  }
}

/** The one-line sample of a layout: its title with sample tokens, "Aa…", then its separator. */
export function layoutSample(layout: SectionLayout, chapterWord: string): string {
  const parts: string[] = []
  if (layout.title.show) parts.push(sampleText(`${layout.title.prefix}${chapterWord}${layout.title.suffix}`))
  if (layout.body.include) parts.push('Aa…')
  parts.push(separatorSample(layout.separators.sameLayout))
  return parts.join(' ')
}

/** The path offered in the save dialog: the last path with the kind's extension, else "manuscript.<ext>". */
export function suggestedPath(lastPath: string, kind: OutputKind): string {
  if (!lastPath) return `manuscript.${kind}`
  const slash = Math.max(lastPath.lastIndexOf('/'), lastPath.lastIndexOf('\\'))
  const dot = lastPath.lastIndexOf('.')
  const stem = dot > slash + 1 ? lastPath.slice(0, dot) : lastPath
  return `${stem}.${kind}`
}

/** Appends a token at the end of a text. */
export const insertToken = (text: string, token: string): string => text + token
