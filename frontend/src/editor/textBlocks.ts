// The document's text blocks with the position of every character: the one walk that find,
// read-aloud, spelling, grammar and the analysis marks read the text through. A block's text
// keeps its text nodes as they are; an inline leaf that is not text counts as one unit (a line
// break as "\n", anything else as U+FFFC). A block's reading is kept while its node stays the
// same object, which the editor keeps for every block an edit did not touch.
import type { Node as ProseMirrorNode } from '@tiptap/pm/model'

export interface BlockUnits {
  text: string
  /** The offset from the block node's position of each UTF-16 unit, with one more for the end. */
  local: number[]
  /** The indexes of the units that stand for inline leaves. */
  leaves: number[]
}

const unitsCache = new WeakMap<ProseMirrorNode, BlockUnits>()

/** The text of one text block and where each of its units sits. */
export function blockUnits(node: ProseMirrorNode): BlockUnits {
  let hit = unitsCache.get(node)
  if (hit) return hit
  let text = ''
  const local: number[] = []
  const leaves: number[] = []
  let cursor = 1
  node.forEach((child) => {
    if (child.isText) {
      const t = child.text ?? ''
      for (let i = 0; i < t.length; i++) local.push(cursor + i)
      text += t
      cursor += t.length
    } else {
      leaves.push(local.length)
      local.push(cursor)
      text += child.type.name === 'hardBreak' ? '\n' : '\uFFFC'
      cursor += child.nodeSize
    }
  })
  local.push(cursor)
  hit = { text, local, leaves }
  unitsCache.set(node, hit)
  return hit
}

/** Calls `visit` for every text block of `doc` in document order, with its position. */
export function forEachTextBlock(doc: ProseMirrorNode, visit: (node: ProseMirrorNode, pos: number, units: BlockUnits) => void): void {
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true
    visit(node, pos, blockUnits(node))
    return false
  })
}

/** The document position of each unit of a block at `pos`, with one more for the end. */
export function unitPositions(units: BlockUnits, pos: number): number[] {
  return units.local.map((p) => p + pos)
}

/** The block's text with every inline leaf read as `leaf`. */
export function textWithLeaves(units: BlockUnits, leaf: string): string {
  if (units.leaves.length === 0) return units.text
  let out = ''
  let from = 0
  for (const i of units.leaves) {
    out += units.text.slice(from, i) + leaf
    from = i + 1
  }
  return out + units.text.slice(from)
}
