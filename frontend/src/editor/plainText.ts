// The text of a document as the live counts see it: block texts joined by line breaks, a
// line break for each hard break, a wiki link's title for the link.
import type { Node as PmNode } from '@tiptap/pm/model'

const cache = new WeakMap<PmNode, string>()

function leafText(node: PmNode): string {
  switch (node.type.name) {
    case 'hardBreak':
      return '\n'
    case 'wikiLink':
      return String(node.attrs.title ?? '')
    default:
      return ''
  }
}

function blockText(node: PmNode): string {
  let text = cache.get(node)
  if (text === undefined) {
    text = node.isLeaf ? leafText(node) : node.textBetween(0, node.content.size, '\n', leafText)
    cache.set(node, text)
  }
  return text
}

/** The plain text of `doc` (only changed blocks are read again). */
export function plainText(doc: PmNode): string {
  const parts: string[] = []
  doc.forEach((child) => parts.push(blockText(child)))
  return parts.join('\n')
}
