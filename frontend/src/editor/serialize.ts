// Writes an editor document in the body format. Each block's text is kept per node: nodes
// are immutable, so a keystroke re-writes only the blocks on the path to the change and
// reuses the text of every other block.
import type { Mark, Node as PmNode } from '@tiptap/pm/model'
import { ALIGNMENTS } from './extensions'

const blockCache = new WeakMap<PmNode, string>()
// Lists written with the other marker, so that two adjacent lists stay two lists.
const altBlockCache = new WeakMap<PmNode, string>()

const ALIGNMENT_SET = new Set<string>(ALIGNMENTS)
const ULID_RE = /^[A-Za-z0-9]{26}$/

/** The document written in the body format; always ends with a line break. */
export function serializeBody(doc: PmNode): string {
  // The top-level blocks are written in runs of RUN_LENGTH, each run's text kept under its first
  // block: a keystroke in a long chapter finds every other run unchanged with one look per block
  // at the node it holds, and writes only the run it typed in.
  let out = ''
  let before: Edge = NO_EDGE
  for (let start = 0; start < doc.childCount; start += RUN_LENGTH) {
    const end = Math.min(doc.childCount, start + RUN_LENGTH)
    const first = doc.child(start)
    let run = runCache.get(first)
    if (!run || !runHolds(run, doc, start, end, before)) {
      run = writeRun(doc, start, end, before)
      runCache.set(first, run)
    }
    if (run.text !== '') out = out === '' ? run.text : out + '\n\n' + run.text
    before = run.after
  }
  return out + '\n'
}

// How the last block written before a run ends it: what decides whether a list opening the run
// takes the other marker.
interface Edge {
  type: PmNode['type'] | null
  alt: boolean
}

const NO_EDGE: Edge = { type: null, alt: false }

interface Run {
  nodes: PmNode[]
  before: Edge
  after: Edge
  text: string
}

const RUN_LENGTH = 32
const runCache = new WeakMap<PmNode, Run>()

function runHolds(run: Run, doc: PmNode, start: number, end: number, before: Edge): boolean {
  if (run.nodes.length !== end - start) return false
  if (run.before.type !== before.type || run.before.alt !== before.alt) return false
  for (let i = start; i < end; i++) if (run.nodes[i - start] !== doc.child(i)) return false
  return true
}

/** Top-level blocks `start` to `end`, written as `joinBlocks` writes them after a block ending as `before`. */
function writeRun(doc: PmNode, start: number, end: number, before: Edge): Run {
  const nodes: PmNode[] = []
  let out = ''
  let prevType = before.type
  let prevAlt = before.alt
  for (let i = start; i < end; i++) {
    const node = doc.child(i)
    nodes.push(node)
    const alt: boolean = prevType !== null && isList(node) && prevType === node.type && !prevAlt
    const text = serializeBlock(node, alt)
    if (text === '') continue
    out = out === '' ? text : out + '\n\n' + text
    prevType = node.type
    prevAlt = alt
  }
  return { nodes, before, after: { type: prevType, alt: prevAlt }, text: out }
}

/** Top-level blocks written in the body format, as a body of their own. */
export function serializeBlocks(blocks: readonly PmNode[]): string {
  const text = joinBlocks(blocks, false)
  return text + '\n'
}

// ---------------------------------------------------------------------------------------
// Blocks

function isList(node: PmNode): boolean {
  return node.type.name === 'bulletList' || node.type.name === 'orderedList'
}

/**
 * Blocks separated by a blank line. Inside a list item a list follows its paragraph on the
 * next line (the usual way to write a nested list) when that cannot be read as anything else.
 */
function joinBlocks(blocks: Iterable<PmNode>, inListItem: boolean): string {
  let out = ''
  let prev: PmNode | null = null
  let prevAlt = false
  for (const node of blocks) {
    const alt: boolean = prev !== null && isList(node) && prev.type === node.type && !prevAlt
    const text = serializeBlock(node, alt)
    if (text === '') continue
    if (prev === null) out = text
    else out += (inListItem && tightAfter(prev, node) ? '\n' : '\n\n') + text
    prev = node
    prevAlt = alt
  }
  return out
}

function tightAfter(prev: PmNode, next: PmNode): boolean {
  if (prev.type.name !== 'paragraph' || !isList(next)) return false
  // Only a list starting at 1 may interrupt a paragraph, and only when its first item has text.
  if (next.type.name === 'orderedList' && Number(next.attrs.start ?? 1) !== 1) return false
  const first = next.firstChild?.firstChild
  return !!first && first.type.name === 'paragraph' && first.content.size > 0 && !first.attrs.textAlign
}

function serializeBlock(node: PmNode, alt: boolean): string {
  const cache = alt ? altBlockCache : blockCache
  const cached = cache.get(node)
  if (cached !== undefined) return cached
  const text = writeBlock(node, alt)
  cache.set(node, text)
  return text
}

function alignLine(node: PmNode): string {
  const align = node.attrs.textAlign
  return typeof align === 'string' && ALIGNMENT_SET.has(align) ? `<!--align:${align}-->\n` : ''
}

function writeBlock(node: PmNode, alt: boolean): string {
  switch (node.type.name) {
    case 'paragraph': {
      const text = writeInline(node, 'paragraph')
      return text ? alignLine(node) + text : ''
    }
    case 'heading': {
      const level = Math.min(6, Math.max(1, Number(node.attrs.level) || 1))
      const text = escapeHeadingEnd(writeInline(node, 'heading'))
      return alignLine(node) + '#'.repeat(level) + (text ? ' ' + text : '')
    }
    case 'blockquote': {
      const inner = joinBlocks(children(node), false)
      return alignLine(node) + (inner ? prefixLines(inner, '> ', '> ', '>') : '>')
    }
    case 'bulletList':
      return writeList(node, () => (alt ? '*' : '-'))
    case 'orderedList': {
      const start = Math.max(0, Math.floor(Number(node.attrs.start ?? 1)) || 0)
      return writeList(node, (i) => `${start + i}${alt ? ')' : '.'}`)
    }
    case 'codeBlock':
      return writeCodeBlock(node)
    case 'horizontalRule':
      return '---'
    case 'table':
      return writeTable(node)
    default:
      if (node.isTextblock) return writeInline(node, 'paragraph')
      if (node.isLeaf) return ''
      return joinBlocks(children(node), false)
  }
}

function children(node: PmNode): PmNode[] {
  const out: PmNode[] = []
  node.forEach((c) => out.push(c))
  return out
}

/** Prefixes the first line, the other lines, and blank lines (which take no trailing space). */
function prefixLines(text: string, first: string, rest: string, blank: string): string {
  const lines = text.split('\n')
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!
    lines[i] = line === '' ? blank : (i === 0 ? first : rest) + line
  }
  return lines.join('\n')
}

function writeList(node: PmNode, marker: (index: number) => string): string {
  const items: string[] = []
  node.forEach((item, _offset, index) => {
    const m = marker(index)
    const inner = joinBlocks(children(item), true)
    if (inner === '') {
      items.push(m)
      return
    }
    const indent = ' '.repeat(m.length + 1)
    items.push(prefixLines(inner, m + ' ', indent, ''))
  })
  return items.join('\n')
}

function writeCodeBlock(node: PmNode): string {
  const text = node.textContent
  let longest = 0
  for (const run of text.match(/`+/g) ?? []) longest = Math.max(longest, run.length)
  const fence = '`'.repeat(Math.max(3, longest + 1))
  const language = String(node.attrs.language ?? '').replace(/[`\s]/g, '')
  return fence + language + '\n' + (text ? text + '\n' : '') + fence
}

function writeTable(node: PmNode): string {
  const rows: string[][] = []
  const aligns: (string | null)[] = []
  node.forEach((row) => {
    const cells: string[] = []
    row.forEach((cell) => {
      const col = cells.length
      const parts: string[] = []
      cell.forEach((block) => {
        const text = block.isTextblock ? writeInline(block, 'cell') : ''
        if (text) parts.push(text)
      })
      cells.push(parts.join(' '))
      // A cell aligned through its paragraph counts as aligned: the format aligns columns only.
      const paraAlign = cell.firstChild?.attrs.textAlign
      const align = cell.attrs.align ?? (paraAlign === 'left' || paraAlign === 'center' || paraAlign === 'right' ? paraAlign : null)
      if (aligns[col] == null && typeof align === 'string') aligns[col] = align
      const span = Math.max(1, Number(cell.attrs.colspan) || 1)
      for (let k = 1; k < span; k++) cells.push('')
    })
    rows.push(cells)
  })
  if (rows.length === 0) return ''
  const width = Math.max(1, ...rows.map((r) => r.length))
  const line = (cells: string[]) => {
    const full = cells.slice()
    while (full.length < width) full.push('')
    return '| ' + full.join(' | ') + ' |'
  }
  const delimiter: string[] = []
  for (let i = 0; i < width; i++) {
    const a = aligns[i]
    delimiter.push(a === 'left' ? ':---' : a === 'center' ? ':---:' : a === 'right' ? '---:' : '---')
  }
  const lines = [line(rows[0]!), line(delimiter)]
  for (let i = 1; i < rows.length; i++) lines.push(line(rows[i]!))
  return lines.join('\n')
}

/** A heading ending in `#` after a space would lose it as a closing sequence. */
function escapeHeadingEnd(text: string): string {
  const m = /(^|[ \t])(#+)[ \t]*$/.exec(text)
  if (!m) return text
  const at = m.index + m[1]!.length
  return text.slice(0, at) + '\\' + text.slice(at)
}

// ---------------------------------------------------------------------------------------
// Inline content

type InlineMode = 'paragraph' | 'heading' | 'cell'

interface Item {
  kind: 'text' | 'break' | 'atom'
  text: string
  node: PmNode | null
  marks: readonly Mark[]
}

// Outer to inner: the order in which marks are opened when several start together.
const MARK_ORDER: Record<string, number> = { link: 0, bold: 1, italic: 2, strike: 3 }

function isFormatting(mark: Mark): boolean {
  return mark.type.name in MARK_ORDER
}

const NO_MARKS: Mark[] = []

function formatting(marks: readonly Mark[]): Mark[] {
  if (marks.length === 0) return NO_MARKS
  return marks.filter(isFormatting).sort((a, b) => MARK_ORDER[a.type.name]! - MARK_ORDER[b.type.name]!)
}

function commentIds(marks: readonly Mark[]): string[] {
  const ids: string[] = []
  for (const m of marks) if (m.type.name === 'comment' && m.attrs.id) ids.push(String(m.attrs.id))
  return ids
}

function hasCode(marks: readonly Mark[]): boolean {
  return marks.some((m) => m.type.name === 'code')
}

function inSet(mark: Mark, set: readonly Mark[]): boolean {
  return mark.isInSet(set)
}

function collectItems(block: PmNode): Item[] {
  const items: Item[] = []
  block.forEach((child) => {
    if (child.isText) items.push({ kind: 'text', text: child.text!.replace(/\n/g, ' '), node: null, marks: child.marks })
    else if (child.type.name === 'hardBreak') items.push({ kind: 'break', text: '', node: child, marks: child.marks })
    else items.push({ kind: 'atom', text: '', node: child, marks: child.marks })
  })
  // A line break or white space at the end of a block cannot be written.
  for (;;) {
    const last = items[items.length - 1]
    if (!last) break
    if (last.kind === 'break') {
      items.pop()
      continue
    }
    if (last.kind === 'text' && !hasCode(last.marks)) {
      const trimmed = last.text.replace(/\s+$/, '')
      if (trimmed === '') {
        items.pop()
        continue
      }
      if (trimmed !== last.text) items[items.length - 1] = { ...last, text: trimmed }
    }
    break
  }
  return items
}

const URI_AUTOLINK_RE = /^[A-Za-z][A-Za-z0-9.+-]{1,31}:[^<>\x00-\x20]*$/
const EMAIL_RE =
  /^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/

/** The text of a link written `<address>`, or null when it needs the bracket form. */
function autolinkText(link: Mark, text: string): string | null {
  const href = String(link.attrs.href ?? '')
  if (link.attrs.title) return null
  if (href === text && URI_AUTOLINK_RE.test(href)) return href
  if (href === 'mailto:' + text && EMAIL_RE.test(text)) return text
  return null
}

// A reference like `&amp;` in an address or title would be read as the character it names.
const REFERENCE_AT_RE = /^&#?[A-Za-z0-9]+;/

function escapeChars(text: string, special: (c: string) => boolean): string {
  let out = ''
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!
    if (special(c) || (c === '&' && REFERENCE_AT_RE.test(text.slice(i)))) out += '\\' + c
    else out += c
  }
  return out
}

/** A link or image address; in angle brackets when it holds spaces, parentheses or backslashes. */
function writeDestination(dest: string): string {
  const clean = dest.replace(/[\r\n]+/g, ' ')
  if (clean === '' || /[\s<>()\\\x00-\x1f]/.test(clean)) {
    return '<' + escapeChars(clean, (c) => c === '<' || c === '>' || c === '\\' || c === '|') + '>'
  }
  return escapeChars(clean, (c) => c === '|')
}

function writeTitle(title: unknown): string {
  if (title == null || title === '') return ''
  const clean = String(title).replace(/\s*\n\s*/g, ' ')
  return ' "' + escapeChars(clean, (c) => c === '"' || c === '\\' || c === '|') + '"'
}

function linkCloser(link: Mark): string {
  return '](' + writeDestination(String(link.attrs.href ?? '')) + writeTitle(link.attrs.title) + ')'
}

function opener(mark: Mark): string {
  switch (mark.type.name) {
    case 'bold':
      return '**'
    case 'italic':
      return '*'
    case 'strike':
      return '~~'
    default:
      return '['
  }
}

function closer(mark: Mark): string {
  return mark.type.name === 'link' ? linkCloser(mark) : opener(mark)
}

function codeSpan(text: string, mode: InlineMode): string {
  let longest = 0
  for (const run of text.match(/`+/g) ?? []) longest = Math.max(longest, run.length)
  const fence = '`'.repeat(longest + 1)
  let body = text
  const padded = /^ .* $/s.test(text) && /[^ ]/.test(text)
  if (text.startsWith('`') || text.endsWith('`') || padded) body = ' ' + text + ' '
  if (mode === 'cell') body = body.replace(/\|/g, '\\|')
  return fence + body + fence
}

/** True when the text ends in a `!` that is not escaped (it would turn a link into an image). */
function endsWithBang(out: string): boolean {
  if (!out.endsWith('!')) return false
  let n = 0
  for (let i = out.length - 2; i >= 0 && out[i] === '\\'; i--) n++
  return n % 2 === 0
}

function writeInline(block: PmNode, mode: InlineMode): string {
  // Most blocks of prose are one run of unmarked text.
  if (block.childCount === 1 && block.firstChild!.isText && block.firstChild!.marks.length === 0) {
    const text = block.firstChild!.text!.replace(/\n/g, ' ').replace(/\s+$/, '')
    return escapeText(text, true, mode, false, false)
  }
  const items = collectItems(block)
  let out = ''
  const stack: Mark[] = []
  let openComments: string[] = []
  let lineStart = true
  // White space that ended the previous text inside marks now closing: it is written after
  // their closing delimiters, since emphasis cannot end after white space.
  let trailingSpace = ''
  // Emphasis and strike delimiters as written, checked against the text around them at the end.
  const runs: DelimiterRun[] = []

  const pairOf = new Map<Mark, number>()
  const writeDelimiter = (mark: Mark, open: boolean) => {
    const text = open ? opener(mark) : closer(mark)
    if (open) pairOf.set(mark, runs.length)
    const pair = open ? runs.length : (pairOf.get(mark) ?? -1)
    runs.push({ pos: out.length, len: text.length, char: text[0]!, open, pair, italic: mark.type.name === 'italic' })
    out += text
    lineStart = false
  }
  const write = (text: string) => {
    if (text) {
      out += text
      lineStart = false
    }
  }
  const writeText = (text: string, inLink: boolean, more: boolean) => {
    const escaped = escapeText(text, lineStart, mode, inLink, more)
    write(escaped)
  }
  const keptOf = (marks: readonly Mark[]): number => {
    const want = formatting(marks)
    let keep = 0
    while (keep < stack.length && inSet(stack[keep]!, want)) keep++
    return keep
  }
  const closeTo = (marks: readonly Mark[]) => {
    if (marks.length === 0 && stack.length === 0 && openComments.length === 0 && !trailingSpace) return
    const keep = keptOf(marks)
    for (let j = stack.length - 1; j >= keep; j--) {
      const mark = stack[j]!
      if (mark.type.name === 'link') write(closer(mark))
      else writeDelimiter(mark, false)
    }
    stack.length = keep
    if (trailingSpace) writeText(trailingSpace, inLinkNow(), true)
    trailingSpace = ''
    const ids = commentIds(marks)
    for (const id of openComments) if (!ids.includes(id)) write(`<!--/c:${id}-->`)
    const opening = ids.filter((id) => !openComments.includes(id))
    for (const id of opening) write(`<!--c:${id}-->`)
    openComments = openComments.filter((id) => ids.includes(id)).concat(opening)
  }
  const inLinkNow = () => stack.some((m) => m.type.name === 'link')

  for (let i = 0; i < items.length; i++) {
    const item = items[i]!
    const more = i + 1 < items.length
    closeTo(item.marks)
    const toOpen = openingOrder(formatting(item.marks).filter((m) => !inSet(m, stack)), items, i)
    const plainText = item.kind === 'text' && !hasCode(item.marks)
    let text = item.text

    if (plainText && toOpen.some((m) => m.type.name !== 'link')) {
      const lead = /^\s+/.exec(text)?.[0] ?? ''
      if (lead) {
        writeText(lead, inLinkNow(), true)
        text = text.slice(lead.length)
        // White space alone needs no marks.
        if (text === '') continue
      }
    }

    let done = false
    for (const mark of toOpen) {
      if (mark.type.name === 'link') {
        const continues = more && inSet(mark, items[i + 1]!.marks)
        const auto = plainText && toOpen.length === 1 && !continues ? autolinkText(mark, text) : null
        if (auto !== null) {
          write('<' + (mode === 'cell' ? auto.replace(/\|/g, '\\|') : auto) + '>')
          done = true
          break
        }
        if (endsWithBang(out)) out = out.slice(0, -1) + '\\!'
      }
      if (mark.type.name === 'link') write(opener(mark))
      else writeDelimiter(mark, true)
      stack.push(mark)
    }
    if (done) continue

    switch (item.kind) {
      case 'text':
        if (!plainText) {
          write(codeSpan(text, mode))
          break
        }
        if (more && stack.length > 0 && keptOf(items[i + 1]!.marks) < stack.length) {
          const closing = stack.slice(keptOf(items[i + 1]!.marks))
          if (closing.some((m) => m.type.name !== 'link')) {
            const trail = /\s+$/.exec(text)?.[0] ?? ''
            if (trail) {
              text = text.slice(0, text.length - trail.length)
              trailingSpace = trail
            }
          }
        }
        // Closing delimiters and markers after the text are no end of the line.
        writeText(text, inLinkNow(), more || trailingSpace !== '' || stack.length > 0 || openComments.length > 0)
        break
      case 'break':
        if (mode === 'paragraph') {
          write('\\\n')
          lineStart = true
        } else {
          write(' ')
        }
        break
      case 'atom':
        if (item.node) write(writeAtom(item.node, mode))
        break
    }
  }
  closeTo([])
  return runs.length ? fixFlanking(out, runs) : out
}

interface DelimiterRun {
  pos: number
  len: number
  char: string
  open: boolean
  /** Index of the opening run of the same mark (its own index for an opening run). */
  pair: number
  italic: boolean
}

const UNICODE_PUNCT_RE = /[\p{P}\p{S}]/u

function isPunctCp(cp: number): boolean {
  return (cp >= 0x21 && cp <= 0x2f) || (cp >= 0x3a && cp <= 0x40) || (cp >= 0x5b && cp <= 0x60) || (cp >= 0x7b && cp <= 0x7e)
    ? true
    : cp > 0x7f && UNICODE_PUNCT_RE.test(String.fromCodePoint(cp))
}

function isWsCp(cp: number): boolean {
  return cp === 32 || (cp >= 9 && cp <= 13) || cp === 160 || cp === 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp === 0x202f || cp === 0x205f || cp === 0x3000
}

/** The code point ending before `i` and its length in code units; a space at the start. */
function cpBefore(s: string, i: number): [number, number] {
  if (i <= 0) return [32, 0]
  const low = s.charCodeAt(i - 1)
  if (low >= 0xdc00 && low <= 0xdfff && i >= 2) {
    const high = s.charCodeAt(i - 2)
    if (high >= 0xd800 && high <= 0xdbff) return [s.codePointAt(i - 2)!, 2]
  }
  return [low, 1]
}

function cpAt(s: string, i: number): [number, number] {
  if (i >= s.length) return [32, 0]
  const cp = s.codePointAt(i)!
  return [cp, cp > 0xffff ? 2 : 1]
}

interface RunGroup {
  start: number
  end: number
  char: string
  open: boolean
  close: boolean
  members: number[]
}

/** Delimiter runs that touch and use the same character read as one run. */
function groupRuns(out: string, runs: DelimiterRun[]): RunGroup[] {
  const groups: RunGroup[] = []
  runs.forEach((r, index) => {
    const char = out[r.pos]!
    const last = groups[groups.length - 1]
    if (last && last.end === r.pos && last.char === char) {
      last.end += r.len
      last.members.push(index)
      if (r.open) last.open = true
      else last.close = true
    } else {
      groups.push({ start: r.pos, end: r.pos + r.len, char, open: r.open, close: !r.open, members: [index] })
    }
  })
  return groups
}

/**
 * Whether a delimiter opens or closes depends on the characters beside it. Two fixes keep
 * every mark as it is: an italic whose delimiter would run into a bold one's (`**a***b*`)
 * is written with underscores instead; and where a delimiter still would not open or close
 * (`a*"b"*c`), the letter or digit beside it is written as a character reference, which
 * counts as punctuation there and reads back as the same letter.
 */
function fixFlanking(text: string, runs: DelimiterRun[]): string {
  let out = text
  const switchToUnderscore = new Set<number>()
  for (const g of groupRuns(out, runs)) {
    if (g.char !== '*' || g.members.length < 2 || !(g.open && g.close)) continue
    for (const m of g.members) if (runs[m]!.italic && runs[m]!.pair >= 0) switchToUnderscore.add(runs[m]!.pair)
  }
  if (switchToUnderscore.size) {
    const chars = out.split('')
    runs.forEach((r) => {
      if (r.italic && switchToUnderscore.has(r.pair)) chars[r.pos] = '_'
    })
    out = chars.join('')
  }

  const shift = (after: number, delta: number) => {
    for (const r of runs) if (r.pos >= after) r.pos += delta
  }
  // Each fix turns one letter into a reference, which is never a letter again: this ends.
  for (let changed = true; changed; ) {
    changed = false
    for (const g of groupRuns(out, runs)) {
      const [prev, prevLen] = cpBefore(out, g.start)
      const [next, nextLen] = cpAt(out, g.end)
      const prevWs = isWsCp(prev)
      const nextWs = isWsCp(next)
      const prevP = isPunctCp(prev)
      const nextP = isPunctCp(next)
      const left = !nextWs && (!nextP || prevWs || prevP)
      const right = !prevWs && (!prevP || nextWs || nextP)
      const splits = g.char !== '_'
      const canOpen = left && (splits || !right || prevP)
      const canClose = right && (splits || !left || nextP)
      if (g.close && !canClose && nextLen > 0 && !nextWs && !nextP) {
        const ref = `&#${next};`
        out = out.slice(0, g.end) + ref + out.slice(g.end + nextLen)
        shift(g.end + 1, ref.length - nextLen)
        changed = true
        break
      }
      if (g.open && !canOpen && prevLen > 0 && !prevWs && !prevP) {
        const ref = `&#${prev};`
        out = out.slice(0, g.start - prevLen) + ref + out.slice(g.start)
        shift(g.start, ref.length - prevLen)
        changed = true
        break
      }
    }
  }
  return out
}

/**
 * Marks opening together are nested so that the one lasting longest is outermost, which
 * spares closing and opening it again; ties keep the usual order.
 */
function openingOrder(marks: Mark[], items: Item[], from: number): Mark[] {
  if (marks.length < 2) return marks
  const extent = (mark: Mark) => {
    let j = from + 1
    while (j < items.length && inSet(mark, items[j]!.marks)) j++
    return j
  }
  const ends = new Map(marks.map((m) => [m, extent(m)]))
  return marks.slice().sort((a, b) => ends.get(b)! - ends.get(a)! || MARK_ORDER[a.type.name]! - MARK_ORDER[b.type.name]!)
}

function writeAtom(node: PmNode, mode: InlineMode): string {
  const pipes = (s: string) => (mode === 'cell' ? s.replace(/\|/g, '\\|') : s)
  switch (node.type.name) {
    case 'wikiLink': {
      const ulid = String(node.attrs.ulid ?? '')
      // The title ends at the first `-->`, so it cannot hold one; nor a line break.
      const title = String(node.attrs.title ?? '')
        .replace(/[\r\n]+/g, ' ')
        .replace(/-->/g, '-- >')
      if (!ULID_RE.test(ulid)) return escapeText(title, false, mode, false, true)
      return pipes(`<!--wl:${ulid}|${title}-->`)
    }
    case 'storyImage': {
      const alt = escapeText(String(node.attrs.alt ?? '').replace(/\n/g, ' '), false, 'cell', true, false)
      return '![' + alt + '](' + writeDestination(String(node.attrs.src ?? '')) + writeTitle(node.attrs.title) + ')'
    }
    default:
      return escapeText(node.textContent, false, mode, false, true)
  }
}

// ---------------------------------------------------------------------------------------
// Escaping

const SPECIAL_RE = /[\\`*_~[\]<&|]/
const ASCII_PUNCT_RE = /[!-/:-@[-`{-~]/
const WS_RE = /\s/
const ALNUM_RE = /[\p{L}\p{N}]/u
const ENTITY_RE = /^&(?:#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});/
const AUTOLINK_RE = /^<(?:[A-Za-z][A-Za-z0-9.+-]{1,31}:[^<>\x00-\x20]*|[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9.-]+)>/
// What could still become an autolink once the next piece of the line is added.
const AUTOLINK_PREFIX_RE = /^<(?:[A-Za-z][A-Za-z0-9.+-]{0,31}(?::[^<>\x00-\x20]*)?|[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+(?:@[A-Za-z0-9.-]*)?)$/
const THEMATIC_STAR_RE = /^(?:\*[ \t]*)+$/
const THEMATIC_UNDERSCORE_RE = /^(?:_[ \t]*)+$/
// A line of dashes, colons and pipes could underline a heading or a table's header.
const RULE_LINE_RE = /^[-:| \t]*-[-:| \t]*$/

function isWs(c: string | undefined): boolean {
  // undefined is an unknown neighbour across a node boundary; '' is the edge of a line.
  return c === '' || (c !== undefined && WS_RE.test(c))
}

/** The index of the character at the start of a paragraph line that must be escaped, or -1. */
function lineStartEscape(text: string): number {
  switch (text[0]) {
    case '#':
      return /^#{1,6}(?:[ \t]|$)/.test(text) ? 0 : -1
    case '>':
      return 0
    case '+':
      return /^\+(?:[ \t]|$)/.test(text) ? 0 : -1
    case '*':
      return /^\*(?:[ \t]|$)/.test(text) || THEMATIC_STAR_RE.test(text) ? 0 : -1
    case '_':
      return THEMATIC_UNDERSCORE_RE.test(text) ? 0 : -1
    case '-':
      return /^-(?:[ \t]|$)/.test(text) || RULE_LINE_RE.test(text) ? 0 : -1
    case ':':
      return RULE_LINE_RE.test(text) ? 0 : -1
    case '=':
      return /^=+[ \t]*$/.test(text) ? 0 : -1
    default: {
      const m = /^(\d{1,9})[.)](?:[ \t]|$)/.exec(text)
      return m ? m[1]!.length : -1
    }
  }
}

/**
 * Text written so that it reads back as the same text, with as few backslashes as that
 * allows. `lineStart`: the text begins a line of a paragraph or heading; `more`: something
 * else follows on the line, so the end of the text is not the end of the line.
 */
export function escapeText(text: string, lineStart: boolean, mode: InlineMode, inLink: boolean, more: boolean): string {
  if (text === '') return ''
  let start = 0
  let out = ''
  if (lineStart && WS_RE.test(text[0]!)) {
    // Leading white space of a line is dropped by the reader; a character reference keeps it.
    out = `&#${text.charCodeAt(0)};`
    start = 1
  }
  const forced = lineStart && start === 0 && mode === 'paragraph' ? lineStartEscape(text) : -1
  const rest = start ? text.slice(start) : text
  if (forced < 0 && !SPECIAL_RE.test(rest)) return out + rest

  const n = text.length
  for (let i = start; i < n; i++) {
    const c = text[i]!
    let escape = i === forced
    if (!escape) {
      const prev = i > start ? text[i - 1] : lineStart && start === 0 ? '' : undefined
      const next = i + 1 < n ? text[i + 1] : more ? undefined : ''
      switch (c) {
        case '\\':
          escape = next === undefined || ASCII_PUNCT_RE.test(next)
          break
        case '`':
        case '|':
          escape = true
          break
        case '*':
          escape = !(isWs(prev) && isWs(next))
          break
        case '_':
          escape = !(
            (isWs(prev) && isWs(next)) ||
            (prev !== undefined && next !== undefined && ALNUM_RE.test(prev) && ALNUM_RE.test(next))
          )
          break
        case '~':
          escape = prev === '~' || next === '~' || prev === undefined || next === undefined
          break
        case '[':
          escape = inLink
          break
        case ']':
          escape = inLink || next === undefined || next === '(' || next === '[' || next === ':'
          break
        case '<': {
          const tail = text.slice(i)
          escape = tail.startsWith('<!--') || AUTOLINK_RE.test(tail) || (more && AUTOLINK_PREFIX_RE.test(tail))
          break
        }
        case '&':
          escape = ENTITY_RE.test(text.slice(i))
          break
        default:
          break
      }
    }
    out += escape ? '\\' + c : c
  }
  return out
}
