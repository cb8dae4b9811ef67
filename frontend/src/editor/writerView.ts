// Stored text shown as the writer sees it in the editor: headings, bold, italic, struck and
// code text drawn as such; the marks that make them (`## `, `**`, back quotes, escapes), the
// comment markers, alignment lines and link targets hidden; a wiki link as its title, a note
// mark as a raised label. Every character of the source keeps its place, so a word-by-word
// comparison of two stored texts can be drawn the same way, each word styled as in its own text.

const BOLD = 1
const ITALIC = 2
const STRIKE = 4
const CODE = 8
const LINK = 16
const NOTE = 32
const PICTURE = 64

type LineKind = 'p' | 'h' | 'quote' | 'item' | 'break' | 'code' | 'note' | 'blank'

interface Line {
  kind: LineKind
  level: number
}

/** What one character of the source shows: its text ('' when hidden), its styles, its line. */
interface Cell {
  show: string
  fmt: number
  line: number
}

interface Layout {
  cells: Cell[]
  lines: Line[]
}

export interface ViewOp {
  op: 'equal' | 'insert' | 'delete'
  text: string
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }
const escapeHtml = (text: string) => text.replace(/[&<>"']/g, (c) => ESCAPES[c]!)

const FENCE_RE = /^ {0,3}(`{3,}|~{3,})/
const ALIGN_RE = /^<!--align:(?:left|center|right|justify)-->[ \t]*$/
const HEADING_RE = /^ {0,3}(#{1,6})(?:[ \t]+|$)/
const HEADING_CLOSE_RE = /[ \t]+#+[ \t]*$/
const BREAK_RE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/
const QUOTE_RE = /^ {0,3}> ?/
const ITEM_RE = /^([ \t]*)([-+*]|\d{1,9}[.)])([ \t]+|$)/
const NOTE_DEF_RE = /^\[\^([^\]\s]+)\]:[ \t]*/
const COMMENT_RE = /^<!--\/?c:[A-Za-z0-9]+-->/
const WIKI_LINK_RE = /^<!--wl:[A-Za-z0-9]{26}\|([^\n]*?)-->/
const NOTE_REF_RE = /^\[\^([^\]\s]+)\]/
const PUNCTUATION_RE = /[!-/:-@[-`{-~]/
const SPACE_RE = /\s/u
const WORD_RE = /[\p{L}\p{N}]/u

function layOut(text: string): Layout {
  const cells: Cell[] = []
  for (let i = 0; i < text.length; i++) cells.push({ show: text[i]!, fmt: 0, line: 0 })
  const lines: Line[] = []
  const starts: number[] = []
  for (let at = 0; ; ) {
    starts.push(at)
    const nl = text.indexOf('\n', at)
    if (nl < 0) break
    at = nl + 1
  }
  const lineEnd = (n: number) => (n + 1 < starts.length ? starts[n + 1]! - 1 : text.length)
  const hide = (from: number, to: number) => {
    for (let i = from; i < to; i++) cells[i]!.show = ''
  }
  let fence: string | null = null
  for (let n = 0; n < starts.length; n++) {
    const start = starts[n]!
    let end = lineEnd(n)
    // The line's cells, its line end included.
    for (let i = start; i < Math.min(end + 1, text.length); i++) cells[i]!.line = n
    if (end > start && text[end - 1] === '\r') hide(end - 1, end--)
    const line = text.slice(start, end)
    const fenceMark = FENCE_RE.exec(line)
    if (fence !== null) {
      if (fenceMark && closes(fenceMark[1]!, fence) && line.trim() === fenceMark[0].trim()) {
        fence = null
        lines.push({ kind: 'blank', level: 0 })
        hide(start, end)
      } else {
        lines.push({ kind: 'code', level: 0 })
        for (let i = start; i < end; i++) cells[i]!.fmt = CODE
      }
      continue
    }
    if (fenceMark && closedLater(text, starts, n, fenceMark[1]!)) {
      fence = fenceMark[1]!
      lines.push({ kind: 'blank', level: 0 })
      hide(start, end)
      continue
    }
    if (line.trim() === '' || ALIGN_RE.test(line.trim())) {
      lines.push({ kind: 'blank', level: 0 })
      hide(start, end)
      continue
    }
    if (BREAK_RE.test(line)) {
      lines.push({ kind: 'break', level: 0 })
      hide(start, end)
      cells[start]!.show = '* * *'
      continue
    }
    const kind: Line = { kind: 'p', level: 0 }
    let from = start
    const heading = HEADING_RE.exec(line)
    if (heading) {
      kind.kind = 'h'
      kind.level = heading[1]!.length
      from = start + heading[0].length
      hide(start, from)
      const close = HEADING_CLOSE_RE.exec(text.slice(from, end))
      if (close) {
        hide(from + close.index, end)
        end = from + close.index
      }
    } else {
      for (let quote = QUOTE_RE.exec(line); quote; quote = QUOTE_RE.exec(text.slice(from, end))) {
        kind.kind = 'quote'
        kind.level++
        hide(from, from + quote[0].length)
        from += quote[0].length
      }
      const item = ITEM_RE.exec(text.slice(from, end))
      const note = NOTE_DEF_RE.exec(text.slice(from, end))
      if (item) {
        if (kind.kind === 'p') kind.kind = 'item'
        const mark = from + item[1]!.length
        const after = mark + item[2]!.length
        hide(from, after + item[3]!.length)
        // A bullet shows as one; a number as itself.
        if (/^[-+*]$/.test(item[2]!)) cells[mark]!.show = '• '
        else {
          for (let i = mark; i < after; i++) cells[i]!.show = text[i]!
          cells[after - 1]!.show += ' '
        }
        from = after + item[3]!.length
      } else if (note) {
        kind.kind = 'note'
        const label = note[1]!
        hide(from, from + note[0].length)
        for (let i = from + 2; i < from + 2 + label.length; i++) {
          cells[i]!.show = text[i]!
          cells[i]!.fmt = NOTE
        }
        cells[from + 2 + label.length]!.show = '\u2009'
        from += note[0].length
      }
    }
    lines.push(kind)
    inline(text, cells, from, end)
  }
  return { cells, lines }
}

const closes = (mark: string, open: string) => mark[0] === open[0] && mark.length >= open.length

// Whether a fence opened on line `n` is closed by a later line (one never closed is text).
function closedLater(text: string, starts: number[], n: number, mark: string): boolean {
  for (let k = n + 1; k < starts.length; k++) {
    const end = k + 1 < starts.length ? starts[k + 1]! - 1 : text.length
    const m = FENCE_RE.exec(text.slice(starts[k], end))
    if (m && closes(m[1]!, mark)) return true
  }
  return false
}

interface Run {
  at: number
  ch: string
  len: number
  open: boolean
  close: boolean
}

// The inline marks of one line's text from `from` to `end`.
function inline(text: string, cells: Cell[], from: number, end: number) {
  const runs: Run[] = []
  // Hidden stretches that hold no marks of their own (link targets), by where they start.
  const jumps = new Map<number, number>()
  const hide = (a: number, b: number) => {
    for (let i = a; i < b; i++) cells[i]!.show = ''
  }
  const style = (a: number, b: number, fmt: number) => {
    for (let i = a; i < b; i++) cells[i]!.fmt |= fmt
  }
  let i = from
  while (i < end) {
    const jump = jumps.get(i)
    if (jump !== undefined) {
      i = jump
      continue
    }
    const c = text[i]!
    const rest = () => text.slice(i, end)
    if (c === '\\') {
      if (i + 1 === end) {
        hide(i, i + 1) // a hard line break
        i++
      } else if (PUNCTUATION_RE.test(text[i + 1]!)) {
        hide(i, i + 1)
        i += 2
      } else i++
      continue
    }
    if (c === '`') {
      let n = 0
      while (text[i + n] === '`') n++
      let j = i + n
      let close = -1
      while (j < end) {
        if (text[j] !== '`') {
          j++
          continue
        }
        let m = 0
        while (text[j + m] === '`') m++
        if (m === n) {
          close = j
          break
        }
        j += m
      }
      if (close < 0) {
        i += n
        continue
      }
      hide(i, i + n)
      hide(close, close + n)
      style(i + n, close, CODE)
      i = close + n
      continue
    }
    if (c === '<' && text.startsWith('<!--', i)) {
      const comment = COMMENT_RE.exec(rest())
      if (comment) {
        hide(i, i + comment[0].length)
        i += comment[0].length
        continue
      }
      const link = WIKI_LINK_RE.exec(rest())
      if (link) {
        const title = link[1]!
        const titleAt = i + link[0].length - 3 - title.length
        hide(i, titleAt)
        style(titleAt, titleAt + title.length, LINK)
        hide(titleAt + title.length, i + link[0].length)
        i += link[0].length
        continue
      }
    }
    if (c === '[' || (c === '!' && text[i + 1] === '[')) {
      const note = c === '[' ? NOTE_REF_RE.exec(rest()) : null
      if (note) {
        hide(i, i + 2)
        style(i + 2, i + 2 + note[1]!.length, NOTE)
        hide(i + 2 + note[1]!.length, i + note[0].length)
        i += note[0].length
        continue
      }
      const open = c === '!' ? i + 2 : i + 1
      const close = text.indexOf(']', open)
      if (close >= 0 && close < end && text[close + 1] === '(') {
        const paren = text.indexOf(')', close + 2)
        if (paren >= 0 && paren < end) {
          hide(i, open)
          hide(close, paren + 1)
          style(open, close, c === '!' ? PICTURE : LINK)
          jumps.set(close, paren + 1)
          i = open
          continue
        }
      }
    }
    if (c === '*' || c === '_' || c === '~') {
      let n = 0
      while (text[i + n] === c) n++
      const before = i > from ? text[i - 1]! : ' '
      const after = i + n < end ? text[i + n]! : ' '
      let open = !SPACE_RE.test(after)
      let close = !SPACE_RE.test(before)
      if (c === '_') {
        open = open && !WORD_RE.test(before)
        close = close && !WORD_RE.test(after)
      }
      if (c !== '~' || n === 2) runs.push({ at: i, ch: c, len: n, open, close })
      i += n
      continue
    }
    i++
  }
  matchRuns(runs, cells)
}

// Pairs the delimiter runs, each closer with the nearest opener of its kind: two marks make
// bold (strikethrough for tildes), one makes italic. Openers left inside a pair stay text.
function matchRuns(runs: Run[], cells: Cell[]) {
  const stack: { at: number; ch: string; left: number }[] = []
  for (const run of runs) {
    let left = run.len
    let s = stack.length - 1
    while (run.close && left > 0 && s >= 0) {
      const opener = stack[s]!
      if (opener.ch !== run.ch) {
        s--
        continue
      }
      const use = run.ch === '~' ? 2 : Math.min(opener.left, left) >= 2 ? 2 : 1
      const fmt = run.ch === '~' ? STRIKE : use === 2 ? BOLD : ITALIC
      const openEnd = opener.at + opener.left
      const closeStart = run.at + (run.len - left)
      for (let k = openEnd - use; k < openEnd; k++) cells[k]!.show = ''
      for (let k = closeStart; k < closeStart + use; k++) cells[k]!.show = ''
      for (let k = openEnd; k < closeStart; k++) cells[k]!.fmt |= fmt
      opener.left -= use
      left -= use
      stack.length = s + 1
      if (opener.left === 0) {
        stack.pop()
        s--
      }
    }
    if (left > 0 && run.open) stack.push({ at: run.at + run.len - left, ch: run.ch, left })
  }
}

interface Piece {
  cell: Cell
  lines: Line[]
  op: ViewOp['op']
}

function wrap(text: string, fmt: number, op: ViewOp['op']): string {
  let html = escapeHtml(text)
  if (fmt & CODE) html = `<code>${html}</code>`
  if (fmt & NOTE) html = `<sup class="wv-note">${html}</sup>`
  if (fmt & LINK) html = `<span class="wv-link">${html}</span>`
  if (fmt & PICTURE) html = `<span class="wv-picture">${html}</span>`
  if (fmt & STRIKE) html = `<s>${html}</s>`
  if (fmt & ITALIC) html = `<em>${html}</em>`
  if (fmt & BOLD) html = `<strong>${html}</strong>`
  if (op === 'insert') html = `<ins>${html}</ins>`
  else if (op === 'delete') html = `<del>${html}</del>`
  return html
}

function render(pieces: Iterable<Piece>): string {
  let out = ''
  let kind: Line | null = null
  let line = ''
  let run = ''
  let runFmt = 0
  let runOp: ViewOp['op'] = 'equal'
  const flushRun = () => {
    if (run !== '') line += wrap(run, runFmt, runOp)
    run = ''
  }
  const flushLine = () => {
    flushRun()
    if (line !== '' && kind) {
      if (kind.kind === 'h') out += `<h${kind.level} class="wv-heading">${line}</h${kind.level}>`
      else out += `<div class="wv-${kind.kind}"${kind.level ? ` data-level="${kind.level}"` : ''}>${line}</div>`
    }
    line = ''
    kind = null
  }
  for (const { cell, lines, op } of pieces) {
    if (cell.show === '\n') {
      flushLine()
      continue
    }
    if (cell.show === '') continue
    if (!kind) kind = lines[cell.line] ?? { kind: 'p', level: 0 }
    if (cell.fmt !== runFmt || op !== runOp) {
      flushRun()
      runFmt = cell.fmt
      runOp = op
    }
    run += cell.show
  }
  flushLine()
  return out
}

/** The stored text as markup the way the editor shows it; every text in it is escaped. */
export function writerViewHtml(text: string): string {
  const { cells, lines } = layOut(text)
  return render(cells.map((cell) => ({ cell, lines, op: 'equal' as const })))
}

/**
 * A word-by-word comparison drawn the way the editor shows text: the words the new text added
 * inside `<ins>`, those it lost inside `<del>`, each styled as in the text it comes from.
 */
export function writerViewDiffHtml(ops: readonly ViewOp[]): string {
  let before = ''
  let after = ''
  for (const { op, text } of ops) {
    if (op !== 'insert') before += text
    if (op !== 'delete') after += text
  }
  const old = layOut(before)
  const now = layOut(after)
  const pieces: Piece[] = []
  let oldAt = 0
  let newAt = 0
  for (const { op, text } of ops) {
    const from = op === 'delete' ? old : now
    const at = op === 'delete' ? oldAt : newAt
    for (let k = 0; k < text.length; k++) pieces.push({ cell: from.cells[at + k]!, lines: from.lines, op })
    if (op !== 'insert') oldAt += text.length
    if (op !== 'delete') newAt += text.length
  }
  return render(pieces)
}
