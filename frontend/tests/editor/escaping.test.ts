// Random text full of Markdown-significant characters, with and without marks, must read
// back as written: the serialiser's escaping has no holes. Seeded, so a failure repeats.
import { describe, expect, it } from 'vitest'
import { getSchema } from '@tiptap/core'
import type { Mark, Node as PmNode } from '@tiptap/pm/model'
import { bodyExtensions, parseBody, serializeBody } from '../../src/editor'

const schema = getSchema(bodyExtensions())

function random(seed: number): () => number {
  let s = seed
  return () => {
    s = (s + 0x6d2b79f5) | 0
    let t = Math.imul(s ^ (s >>> 15), 1 | s)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

// Every character and sequence that means something somewhere in Markdown or in the body's markers.
const PIECES = [
  'a', 'word', 'é', '1', ' ', ' ', '  ', '\t', '*', '**', '_', '__', '`', '``', '~', '~~', '\\', '[', ']', '(', ')', '!',
  '<', '>', '&', '&amp;', '&#42;', '#', '##', '-', '--', '+', '=', '1.', '2)', ':', '|', '<!--', '-->', '<!--c:x-->',
  '<!--/c:x-->', '<!--wl:01ARZ3NDEKTSV4RRFFQ69G5FAV|t-->', '<!--align:center-->', 'http:', 'http://x.y', 'a@b.c', '.',
  '"', "'", '---', '***', '___', '<b>', '</b>', '\u00a0', '«', '—', '😀',
]

/** A document's text with the marks of each visible character (white space may lose its marks). */
function flat(doc: PmNode): string {
  const out: string[] = []
  doc.descendants((node) => {
    const marks = node.marks.map((mk) => mk.type.name + JSON.stringify(mk.attrs)).sort().join(',')
    if (node.isText) for (const ch of node.text!) out.push(/\s/.test(ch) ? ch : ch + marks)
    else if (node.isInline) out.push(node.type.name + JSON.stringify(node.attrs) + marks)
    else out.push(`<${node.type.name}${JSON.stringify(node.attrs)}>`)
    return true
  })
  return out.join('|')
}

function build(inline: PmNode[], blockType: 'paragraph' | 'heading' | 'cell'): PmNode {
  if (blockType === 'heading') return schema.topNodeType.create(null, schema.nodes.heading!.create({ level: 2 }, inline))
  const para = schema.nodes.paragraph!.create(null, inline)
  if (blockType === 'paragraph') return schema.topNodeType.create(null, para)
  const n = schema.nodes
  const row = (cell: PmNode) => n.tableRow!.create(null, [n.tableCell!.create(null, n.paragraph!.create(null, schema.text('h'))), cell])
  const table = n.table!.create(null, [
    n.tableRow!.create(null, [n.tableHeader!.create(null, n.paragraph!.create(null, schema.text('h'))), n.tableHeader!.create(null, n.paragraph!.create())]),
    row(n.tableCell!.create(null, para)),
  ])
  return schema.topNodeType.create(null, table)
}

/** Blocks keep no white space or line break at their end. */
function trimEnd(inline: PmNode[]): PmNode[] {
  const out = inline.slice()
  for (;;) {
    const last = out[out.length - 1]
    if (!last) break
    if (!last.isText) {
      out.pop()
      continue
    }
    const t = last.text!.replace(/\s+$/u, '')
    if (t) {
      out[out.length - 1] = schema.text(t, last.marks)
      break
    }
    out.pop()
  }
  return out
}

function check(doc: PmNode, failures: string[]): void {
  const md = serializeBody(doc)
  if (flat(parseBody(md, schema)) !== flat(doc)) failures.push(JSON.stringify(md))
}

describe('escaping', () => {
  it.each(['paragraph', 'heading', 'cell'] as const)('plain text in a %s reads back unchanged', (blockType) => {
    const rnd = random(7 + blockType.length)
    const pick = <T>(a: readonly T[]) => a[Math.floor(rnd() * a.length)]!
    const failures: string[] = []
    for (let k = 0; k < 1500; k++) {
      const inline: PmNode[] = []
      const lines = 1 + Math.floor(rnd() * 3)
      for (let l = 0; l < lines; l++) {
        let t = ''
        for (let i = 1 + Math.floor(rnd() * 6); i > 0; i--) t += pick(PIECES)
        if (l > 0 && blockType === 'paragraph') inline.push(schema.nodes.hardBreak!.create())
        else if (l > 0) t = ' ' + t
        inline.push(schema.text(t))
      }
      const content = trimEnd(inline)
      if (content.length) check(build(content, blockType), failures)
    }
    expect(failures).toEqual([])
  })

  it('marked text keeps its marks, next to punctuation, links, comments and wiki links', () => {
    const rnd = random(42)
    const pick = <T>(a: readonly T[]) => a[Math.floor(rnd() * a.length)]!
    const words = ['a', 'word', 'x y', 'é', '1', '*', '_', '!', '<', '"', '(', '.', ',', '¿', '—', '»', 'http://x.y', '😀']
    const mark = (name: string): Mark =>
      name === 'link'
        ? schema.marks.link!.create({ href: pick(['http://x.y', 'a b.md', 'x)']) })
        : name === 'comment'
          ? schema.marks.comment!.create({ id: pick(['c1', 'c2']) })
          : schema.marks[name]!.create()
    const failures: string[] = []
    for (let k = 0; k < 3000; k++) {
      const inline: PmNode[] = []
      for (let i = 1 + Math.floor(rnd() * 4); i > 0; i--) {
        let t = pick(words)
        if (rnd() < 0.2) t = ' ' + t
        if (rnd() < 0.2) t += ' '
        let marks: readonly Mark[] = []
        // At most two of the emphasis kinds at once, as prose has them.
        for (let j = rnd() < 0.15 ? 2 : 1; j > 0; j--) {
          const f = pick(['bold', 'italic', 'strike', 'code', ''])
          if (f) marks = mark(f).addToSet(marks)
        }
        if (rnd() < 0.3) marks = mark('link').addToSet(marks)
        if (rnd() < 0.3) marks = mark('comment').addToSet(marks)
        inline.push(schema.text(t, marks))
        if (rnd() < 0.1) {
          const atomMarks = marks.filter((mk) => mk.type.name !== 'code')
          inline.push(schema.nodes.wikiLink!.create({ ulid: '01ARZ3NDEKTSV4RRFFQ69G5FAV', title: 'T' }, null, atomMarks))
        }
      }
      const content = trimEnd(inline)
      if (content.length) check(build(content, 'paragraph'), failures)
    }
    expect(failures).toEqual([])
  })
})

describe('link and image addresses and titles', () => {
  const odd = ['a b.md', 'x)', '(x', 'a\\b', 'x&amp;y', 'x|y', '<x>', 'é/ñ.png', '', 'a"b', '%20', 'a\\&amp;']
  it.each(odd)('keeps %j', (value) => {
    const link = schema.marks.link!.create({ href: value, title: value || null })
    const image = schema.nodes.storyImage!.create({ src: value, alt: 'pic', title: value || null })
    for (const where of ['paragraph', 'cell'] as const) {
      const doc = build([schema.text('text', [link]), schema.text(' '), image], where)
      expect(parseBody(serializeBody(doc), schema).eq(doc), serializeBody(doc)).toBe(true)
    }
  })
})
