// The canvas document of a story-bible canvas (relationship map, corkboard, mood board) and the
// plain rules the canvas view follows: reading and writing the file, what a node keeps on disk,
// placement of new nodes, z-order, text sizes, sticky colours and the relationship edges.
import type { RelationshipView } from '../../model/entryModel'

export type CanvasKind = 'relationship-map' | 'corkboard' | 'mood-board'
export const CANVAS_KINDS: CanvasKind[] = ['relationship-map', 'corkboard', 'mood-board']

export interface CanvasNode {
  id: string
  type: string
  position: { x: number; y: number }
  data: Record<string, unknown>
  width?: number
  height?: number
  zIndex?: number
}

export interface CanvasDoc {
  header: { canvasId: string; name: string; kind: CanvasKind }
  nodes: CanvasNode[]
  viewport: { x: number; y: number; zoom: number }
}

export const SHAPE_DEFAULTS = { fill: '#e0e7ef', stroke: '#94a3b8' }
export const STICKY_COLOR = '#fef08a'
export const FONT_SIZES = [10, 11, 12, 14, 16, 18, 20, 24, 28, 32, 36, 42, 48]
export const DEFAULT_FONT_SIZE = 14
const CASCADE_STEP = 24
const CASCADE_SLOTS = 8

function num(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback
}

function asKind(v: unknown): CanvasKind {
  return CANVAS_KINDS.includes(v as CanvasKind) ? (v as CanvasKind) : 'relationship-map'
}

/** Reads a canvas file's text; a text that is not a canvas gives an empty one. */
export function parseCanvas(text: string, canvasId: string, name: string): CanvasDoc {
  let raw: unknown = null
  try {
    raw = JSON.parse(text)
  } catch {
    raw = null
  }
  const obj = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {}
  const header = obj.header && typeof obj.header === 'object' ? (obj.header as Record<string, unknown>) : {}
  const vp = obj.viewport && typeof obj.viewport === 'object' ? (obj.viewport as Record<string, unknown>) : {}
  const nodes: CanvasNode[] = []
  for (const n of Array.isArray(obj.nodes) ? obj.nodes : []) {
    if (!n || typeof n !== 'object') continue
    const r = n as Record<string, unknown>
    if (typeof r.id !== 'string' || typeof r.type !== 'string') continue
    const pos = r.position && typeof r.position === 'object' ? (r.position as Record<string, unknown>) : {}
    const node: CanvasNode = {
      id: r.id,
      type: r.type,
      position: { x: num(pos.x, 0), y: num(pos.y, 0) },
      data: r.data && typeof r.data === 'object' ? { ...(r.data as Record<string, unknown>) } : {},
    }
    if (typeof r.width === 'number') node.width = r.width
    if (typeof r.height === 'number') node.height = r.height
    if (typeof r.zIndex === 'number') node.zIndex = r.zIndex
    nodes.push(node)
  }
  return {
    header: {
      canvasId: typeof header.canvasId === 'string' ? header.canvasId : canvasId,
      name: typeof header.name === 'string' ? header.name : name,
      kind: asKind(header.kind),
    },
    nodes,
    viewport: { x: num(vp.x, 0), y: num(vp.y, 0), zoom: num(vp.zoom, 1) },
  }
}

/** What a node keeps on disk: cards only their entry, mood images their asset, elements everything. */
export function storedData(node: CanvasNode): Record<string, unknown> {
  const d = node.data
  if (node.type === 'characterCard' || node.type === 'sceneCard') return { entryId: d.entryId }
  if (node.type === 'moodImage') {
    const out: Record<string, unknown> = { assetPath: d.assetPath }
    if (d.entryId !== undefined) out.entryId = d.entryId
    return out
  }
  return { ...d }
}

/** The file text of a canvas, indented by two spaces. */
export function serializeCanvas(doc: CanvasDoc): string {
  const nodes = doc.nodes.map((n) => {
    const out: Record<string, unknown> = { id: n.id, type: n.type, position: { x: n.position.x, y: n.position.y }, data: storedData(n) }
    if (n.width !== undefined) out.width = n.width
    if (n.height !== undefined) out.height = n.height
    if (n.zIndex !== undefined) out.zIndex = n.zIndex
    return out
  })
  return JSON.stringify({ header: doc.header, nodes, viewport: doc.viewport }, null, 2)
}

/** Where the n-th new node goes: the centre of the visible area plus a cascade of 24 px steps. */
export function cascadePosition(center: { x: number; y: number }, counter: number): { x: number; y: number } {
  const step = (counter % CASCADE_SLOTS) * CASCADE_STEP
  return { x: center.x + step, y: center.y + step }
}

/** The id of an entry card. */
export function entryNodeId(ulid: string): string {
  return `entry-${ulid}`
}

/** The id of a mood image dragged from the project: its asset path with non-alphanumerics as "-". */
export function projectImageNodeId(assetPath: string): string {
  return `mood-img-${assetPath.replace(/[^A-Za-z0-9]/g, '-')}`
}

/** The id of a mood image saved from a dropped file: its file name without the extension. */
export function droppedImageNodeId(relPath: string): string {
  const name = relPath.slice(relPath.lastIndexOf('/') + 1)
  const dot = name.lastIndexOf('.')
  return `mood-${dot > 0 ? name.slice(0, dot) : name}`
}

/** The card type of an entry on a canvas of this kind. */
export function entryCardType(kind: CanvasKind): 'sceneCard' | 'characterCard' {
  return kind === 'corkboard' ? 'sceneCard' : 'characterCard'
}

/** The node types a canvas of this kind offers. */
export function offeredNodeTypes(kind: CanvasKind): string[] {
  if (kind === 'corkboard') return ['sceneCard', 'element']
  if (kind === 'mood-board') return ['moodImage', 'characterCard', 'element']
  return ['characterCard', 'element']
}

/** A new element node's data and size. */
export function newElement(
  element: 'rect' | 'ellipse' | 'line' | 'text' | 'sticky',
): Pick<CanvasNode, 'type' | 'data' | 'width' | 'height'> {
  if (element === 'text') return { type: 'text', data: { kind: 'element', element: 'text', text: '' }, width: 160 }
  if (element === 'sticky')
    return { type: 'sticky', data: { kind: 'element', element: 'sticky', text: '', color: STICKY_COLOR }, width: 160, height: 120 }
  return {
    type: 'shape',
    data: { kind: 'element', element: 'shape', shape: element, ...SHAPE_DEFAULTS },
    width: element === 'line' ? 160 : 120,
    height: element === 'line' ? 40 : 80,
  }
}

function zOf(n: CanvasNode): number {
  return n.zIndex ?? 0
}

/** The z-index of a node brought to the front (or, with `back`, sent to the back). */
export function extremeZ(nodes: readonly CanvasNode[], back = false): number {
  if (nodes.length === 0) return back ? -1 : 1
  const zs = nodes.map(zOf)
  return back ? Math.min(...zs) - 1 : Math.max(...zs) + 1
}

/** Swaps a node's z-index with the next node above (or below) it; false at the end. */
export function stepZ(nodes: CanvasNode[], id: string, up: boolean): boolean {
  const me = nodes.find((n) => n.id === id)
  if (!me) return false
  const order = [...nodes].sort((a, b) => zOf(a) - zOf(b))
  const i = order.indexOf(me)
  const other = order[up ? i + 1 : i - 1]
  if (!other) return false
  const mine = zOf(me)
  const theirs = zOf(other)
  me.zIndex = mine === theirs ? (up ? theirs + 1 : theirs - 1) : theirs
  other.zIndex = mine === theirs ? theirs : mine
  return true
}

/** The next text size up or down the list; a size not in the list steps from the nearest. */
export function stepFontSize(current: number | undefined, up: boolean): number {
  const size = current ?? DEFAULT_FONT_SIZE
  if (up) return FONT_SIZES.find((s) => s > size) ?? FONT_SIZES[FONT_SIZES.length - 1]
  return [...FONT_SIZES].reverse().find((s) => s < size) ?? FONT_SIZES[0]
}

/** A sticky's border: its colour with each channel lowered by 30, or "#d4c300" for other colours. */
export function stickyBorder(color: unknown): string {
  if (typeof color !== 'string' || !/^#[0-9a-fA-F]{6}$/.test(color)) return '#d4c300'
  const channel = (i: number) =>
    Math.max(0, parseInt(color.slice(i, i + 2), 16) - 30)
      .toString(16)
      .padStart(2, '0')
  return `#${channel(1)}${channel(3)}${channel(5)}`
}

/** The top border of a scene card by its point of view. */
export function povColor(pov: string | null | undefined): string {
  switch ((pov ?? '').toLowerCase()) {
    case 'first person':
      return '#4a90e2'
    case 'third person':
      return '#7b68ee'
    case 'omniscient':
      return '#e67e22'
    default:
      return '#ccc'
  }
}

export interface CanvasEdge {
  id: string
  source: string
  target: string
  label: string
}

/** The edges of a relationship map: each outbound relationship between two cards on it. */
export function relationshipEdges(cards: ReadonlyMap<string, string>, relationships: ReadonlyMap<string, RelationshipView[]>): CanvasEdge[] {
  const out: CanvasEdge[] = []
  for (const [from, nodeId] of cards) {
    for (const r of relationships.get(from) ?? []) {
      if (!r.outbound || r.relType === 'fulfills') continue
      const targetNode = cards.get(r.toUlid)
      if (!targetNode) continue
      out.push({ id: `${from}--${r.toUlid}--${r.relType}`, source: nodeId, target: targetNode, label: r.forwardLabel || r.relType })
    }
  }
  return out
}

/** The (from, to, type) of an edge id made by relationshipEdges. */
export function edgeParts(id: string): { from: string; to: string; type: string } | null {
  const parts = id.split('--')
  if (parts.length < 3) return null
  return { from: parts[0], to: parts[1], type: parts.slice(2).join('--') }
}

/** What a resize handle may change, by the node it sits on. */
export type ResizeKind = 'coverCard' | 'moodImage' | 'shape' | 'text' | 'sticky'

/** The resize rule of a node, or null when it keeps its natural size (scene cards, cards without a cover). */
export function resizeKindOf(type: string | undefined, hasCover: boolean): ResizeKind | null {
  if (type === 'characterCard') return hasCover ? 'coverCard' : null
  if (type === 'moodImage' || type === 'shape' || type === 'text' || type === 'sticky') return type
  return null
}

/**
 * The size a resize may give: covered cards 80 to 600 pixels wide and mood images 80 to 800
 * (their height follows the picture, so its aspect ratio stays), shapes at least 40 x 40, text at
 * least 80 wide (its height follows the text), stickies at least 100 x 80.
 */
export function constrainSize(kind: ResizeKind, width: number, height: number): { width: number; height?: number } {
  const w = Math.round(width)
  const h = Math.round(height)
  switch (kind) {
    case 'coverCard':
      return { width: Math.min(600, Math.max(80, w)) }
    case 'moodImage':
      return { width: Math.min(800, Math.max(80, w)) }
    case 'text':
      return { width: Math.max(80, w) }
    case 'shape':
      return { width: Math.max(40, w), height: Math.max(40, h) }
    case 'sticky':
      return { width: Math.max(100, w), height: Math.max(80, h) }
  }
}

/**
 * The point-of-view badge of a scene: a linked entry's current title (else the link's own
 * label), or the text itself; empty when there is none.
 */
export function povLabel(value: unknown, titleOf: (ulid: string) => string | undefined): string {
  if (typeof value !== 'string') return ''
  const text = value.trim()
  if (text.startsWith('<!--wl:')) {
    const end = text.indexOf('-->', 7)
    if (end < 0) return ''
    const [id, label] = text.slice(7, end).split('|')
    return titleOf(id.trim()) ?? (label ?? '').trim()
  }
  return (text.length === 26 && /^[0-9A-HJKMNP-TV-Z]{26}$/.test(text) ? titleOf(text) : undefined) ?? text
}
