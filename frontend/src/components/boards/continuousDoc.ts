// One editor document made of several binder documents: each part starts with an
// indivisible divider node that carries the document's ulid and title. The helpers here
// build that document, cut it back into parts, guard the dividers against edits, and tell
// which parts a transaction touched.
import { Node as TiptapNode, mergeAttributes } from '@tiptap/core'
import { Fragment, Slice, type Node as PmNode, type Schema } from '@tiptap/pm/model'
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state'

export const DIVIDER_NAME = 'continuousDivider'

/** Meta flag of a transaction that (re)loads parts: it may change the dividers and is no edit. */
export const CONTINUOUS_LOAD = 'continuousLoad'

export interface ContinuousPartSource {
  ulid: string
  title: string
  body: string
}

export interface ContinuousPart {
  ulid: string
  title: string
  /** Position of the divider node. */
  dividerPos: number
  /** The part's blocks run from `from` (just after the divider) to `to` (the next divider or the end). */
  from: number
  to: number
}

function isDivider(node: PmNode | null | undefined): boolean {
  return !!node && node.type.name === DIVIDER_NAME
}

/**
 * The divider between two documents. In the page it is a horizontal rule marked with
 * `data-continuous-divider`, shown with the document's title above it.
 */
export const ContinuousDivider = TiptapNode.create({
  name: DIVIDER_NAME,
  group: 'block',
  atom: true,
  selectable: false,
  draggable: false,

  addAttributes() {
    return {
      ulid: {
        default: '',
        parseHTML: (el: HTMLElement) => el.getAttribute('data-ulid') ?? '',
        renderHTML: (attrs: Record<string, unknown>) => ({ 'data-ulid': String(attrs.ulid ?? '') }),
      },
      title: {
        default: '',
        parseHTML: (el: HTMLElement) => el.getAttribute('data-title') ?? '',
        renderHTML: (attrs: Record<string, unknown>) => ({ 'data-title': String(attrs.title ?? '') }),
      },
    }
  },

  parseHTML() {
    return [{ tag: 'hr[data-continuous-divider]', priority: 60 }]
  },

  renderHTML({ HTMLAttributes }) {
    return ['hr', mergeAttributes(HTMLAttributes, { 'data-continuous-divider': 'true' })]
  },

  addNodeView() {
    return ({ node }) => {
      const dom = document.createElement('div')
      dom.className = 'continuous-divider'
      dom.contentEditable = 'false'
      const title = document.createElement('div')
      title.className = 'continuous-divider-title'
      title.textContent = String(node.attrs.title ?? '') // text, never markup
      const rule = document.createElement('hr')
      rule.setAttribute('data-continuous-divider', 'true')
      rule.setAttribute('data-ulid', String(node.attrs.ulid ?? ''))
      dom.append(title, rule)
      return { dom, ignoreMutation: () => true }
    }
  },

  addProseMirrorPlugins() {
    return [continuousGuard()]
  },
})

// ---- building and cutting ----

/** The editor document for `parts`: each part's divider, then the blocks of its body. */
export function buildContinuousDoc(
  schema: Schema,
  parts: readonly ContinuousPartSource[],
  parse: (markdown: string, schema: Schema) => PmNode,
): PmNode {
  const divider = schema.nodes[DIVIDER_NAME]
  if (!divider) throw new Error('the schema has no continuous divider')
  const blocks: PmNode[] = []
  for (const part of parts) {
    blocks.push(divider.create({ ulid: part.ulid, title: part.title }))
    blocks.push(...partBlocks(schema, parse(part.body, schema)))
  }
  return schema.topNodeType.create(null, blocks)
}

/** The top-level blocks of a parsed body; an empty body still gets a paragraph to type in. */
export function partBlocks(schema: Schema, doc: PmNode): PmNode[] {
  const out: PmNode[] = []
  doc.forEach((n) => {
    if (!isDivider(n)) out.push(n)
  })
  if (out.length === 0) out.push(schema.nodes.paragraph!.create())
  return out
}

/** The parts of a continuous document, in order, with their ranges. */
export function continuousParts(doc: PmNode): ContinuousPart[] {
  const parts: ContinuousPart[] = []
  doc.forEach((node, offset) => {
    if (!isDivider(node)) return
    const last = parts[parts.length - 1]
    if (last) last.to = offset
    parts.push({
      ulid: String(node.attrs.ulid),
      title: String(node.attrs.title),
      dividerPos: offset,
      from: offset + node.nodeSize,
      to: doc.content.size,
    })
  })
  return parts
}

/** A document holding only one part's blocks, ready for the body serialiser. */
export function partDoc(doc: PmNode, part: ContinuousPart): PmNode {
  const schema = doc.type.schema
  const content = doc.slice(part.from, part.to).content
  const blocks: PmNode[] = []
  content.forEach((n) => blocks.push(n))
  if (blocks.length === 0) blocks.push(schema.nodes.paragraph!.create())
  return schema.topNodeType.create(null, blocks)
}

/** The body of every part, by ulid, in the body format. */
export function splitContinuousDoc(doc: PmNode, serialize: (doc: PmNode) => string): Map<string, string> {
  const out = new Map<string, string>()
  for (const part of continuousParts(doc)) out.set(part.ulid, serialize(partDoc(doc, part)))
  return out
}

/**
 * A transaction that puts `doc`'s blocks in place of one part's blocks, flagged as a load: no
 * edit, nothing to undo. Null when the part is not in the editor.
 */
export function replacePartTr(state: EditorState, ulid: string, blocks: readonly PmNode[]): Transaction | null {
  const part = continuousParts(state.doc).find((p) => p.ulid === ulid)
  if (!part) return null
  const tr = state.tr.replaceWith(part.from, part.to, Fragment.fromArray([...blocks]))
  return markAsLoad(tr)
}

/** Flags `tr` as a load of parts (no edit, not undoable, no update event). */
export function markAsLoad(tr: Transaction): Transaction {
  return tr.setMeta(CONTINUOUS_LOAD, true).setMeta('addToHistory', false).setMeta('preventUpdate', true)
}

// ---- guarding the dividers ----

interface TopDivider {
  pos: number
  ulid: string
}

function topDividers(doc: PmNode): TopDivider[] {
  const out: TopDivider[] = []
  doc.forEach((node, offset) => {
    if (isDivider(node)) out.push({ pos: offset, ulid: String(node.attrs.ulid) })
  })
  return out
}

/** The ranges a transaction changed, in the coordinates of its final document. */
function changedRangesAfter(tr: Transaction): [number, number][] {
  const ranges: [number, number][] = []
  tr.steps.forEach((step, i) => {
    const rest = tr.mapping.slice(i + 1)
    step.getMap().forEach((_oldStart, _oldEnd, newStart, newEnd) => {
      ranges.push([rest.map(newStart, -1), rest.map(newEnd, 1)])
    })
  })
  return ranges
}

/**
 * True when `tr` keeps every divider: none deleted or replaced, none moved into another
 * block, none added, and nothing before the first one. A change that breaks this is refused
 * as a whole, so a part can never lose its divider or its place.
 */
export function keepsDividers(before: PmNode, tr: Transaction): boolean {
  const old = topDividers(before)
  if (old.length === 0) return true
  const after = tr.doc
  for (const d of old) {
    const r = tr.mapping.mapResult(d.pos, 1)
    if (r.deletedAfter) return false
    const node = after.nodeAt(r.pos)
    if (!isDivider(node) || String(node!.attrs.ulid) !== d.ulid) return false
    if (after.resolve(r.pos).depth !== 0) return false
  }
  const now = topDividers(after)
  if (now.length !== old.length || now[0]!.pos !== 0) return false
  for (const [from, to] of changedRangesAfter(tr)) {
    let nested = false
    after.nodesBetween(Math.max(0, from), Math.min(after.content.size, to), (node, _pos, parent) => {
      if (isDivider(node) && parent !== after) nested = true
      return !nested
    })
    if (nested) return false
  }
  return true
}

function withoutDividers(fragment: Fragment): Fragment {
  const kept: PmNode[] = []
  fragment.forEach((node) => {
    if (isDivider(node)) return
    kept.push(node.isLeaf || node.content.size === 0 ? node : node.copy(withoutDividers(node.content)))
  })
  return Fragment.fromArray(kept)
}

export const continuousGuardKey = new PluginKey('continuousGuard')

/** Refuses edits that would remove or move a divider; pasted text never brings one along. */
export function continuousGuard(): Plugin {
  return new Plugin({
    key: continuousGuardKey,
    filterTransaction(tr, state) {
      if (!tr.docChanged || tr.getMeta(CONTINUOUS_LOAD)) return true
      return keepsDividers(state.doc, tr)
    },
    props: {
      transformPasted(slice) {
        return new Slice(withoutDividers(slice.content), slice.openStart, slice.openEnd)
      },
    },
  })
}

// ---- which parts an edit touched ----

function stepRanges(step: unknown, doc: PmNode): [number, number][] {
  const ranges: [number, number][] = []
  const s = step as { getMap(): { forEach(f: (a: number, b: number) => void): void }; from?: number; to?: number; pos?: number }
  s.getMap().forEach((start, end) => ranges.push([start, end]))
  if (ranges.length === 0) {
    // Mark and attribute steps change no positions; their own range is what they touched.
    if (typeof s.from === 'number' && typeof s.to === 'number') ranges.push([s.from, s.to])
    else if (typeof s.pos === 'number') ranges.push([s.pos, s.pos])
  }
  return ranges.map(([a, b]) => [Math.max(0, Math.min(a, doc.content.size)), Math.max(0, Math.min(b, doc.content.size))])
}

/**
 * The ulids of the parts a transaction changed: for each changed position, the part of the
 * divider at or before it in the document before the change. A change right at a divider
 * also counts for the part it ends.
 */
export function touchedParts(tr: Transaction): Set<string> {
  const touched = new Set<string>()
  tr.steps.forEach((step, i) => {
    const doc = tr.docs[i]!
    const dividers = topDividers(doc)
    if (dividers.length === 0) return
    const indexAt = (pos: number) => {
      let k = -1
      for (let j = 0; j < dividers.length && dividers[j]!.pos <= pos; j++) k = j
      return k
    }
    for (const [from, to] of stepRanges(step, doc)) {
      let first = indexAt(from)
      const last = indexAt(to)
      if (first > 0 && dividers[first]!.pos === from) first -= 1
      for (let k = Math.max(0, first); k <= last; k++) touched.add(dividers[k]!.ulid)
    }
  })
  return touched
}
