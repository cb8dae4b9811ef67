// The one word count of a document. The native side counts a file this way for the statistics,
// the home card and the counts stored with every node (cards, the outliner, the header); the
// editor counts the body it is about to save by the same rule, so every view says the same
// number. Line by line: fences, setext underlines, thematic breaks and alignment lines hold no
// words; heading marks, quote and list-item marks, emphasis marks, code spans, link and picture
// syntax and comment markers are dropped, and a wiki link counts as its title.

const WHITE_SPACE = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
  0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
])

/** Whether the UTF-16 unit is Unicode White_Space (every such character is one unit). */
export const isWhiteSpace = (code: number) =>
  code === 0x20 || (code >= 0x09 && code <= 0x0d) || (code > 0x7f && WHITE_SPACE.has(code))

function trimStart(s: string): string {
  let i = 0
  while (i < s.length && isWhiteSpace(s.charCodeAt(i))) i++
  return s.slice(i)
}

function trim(s: string): string {
  let end = s.length
  while (end > 0 && isWhiteSpace(s.charCodeAt(end - 1))) end--
  return trimStart(s.slice(0, end))
}

const ONLY_EQUALS_RE = /^=+$/
const ONLY_DASHES_RE = /^-+$/
const THEMATIC_RE = /^(?:-{3,}|\*{3,}|_{3,})$/
const isFenceLine = (t: string) => t.startsWith('```') || t.startsWith('~~~')
const ALIGN_LINE_RE = /^<!--align:(?:left|center|right|justify)-->$/
const COMMENT_MARKER_RE = /^<!--\/?c:[A-Za-z0-9]+-->/
const WIKI_LINK_RE = /^<!--wl:[A-Za-z0-9]{26}\|/

/** The runs of non-white-space in `s`. */
export function countRuns(s: string): number {
  let words = 0
  let inWord = false
  for (let i = 0; i < s.length; i++) {
    const ws = isWhiteSpace(s.charCodeAt(i))
    if (!ws && !inWord) words++
    inWord = !ws
  }
  return words
}

// "[text](target)" from just after the "[": the text is kept, the brackets and target dropped.
function copyBracket(t: string, i: number, out: string[]): number {
  const close = t.indexOf(']', i)
  if (close < 0) {
    out.push(t.slice(i))
    return t.length
  }
  out.push(t.slice(i, close))
  i = close + 1
  if (t[i] === '(') {
    const paren = t.indexOf(')', i)
    return paren < 0 ? t.length : paren + 1
  }
  return i
}

function withoutBlockMarks(t: string): string {
  while (t.startsWith('>')) t = trimStart(t.slice(1))
  const markThenSpace = (n: number) => n === t.length || t[n] === ' ' || t[n] === '\t'
  if ((t[0] === '-' || t[0] === '+' || t[0] === '*') && markThenSpace(1)) return trimStart(t.slice(1))
  let d = 0
  while (d < t.length && d < 9 && t[d]! >= '0' && t[d]! <= '9') d++
  if (d > 0 && (t[d] === '.' || t[d] === ')') && markThenSpace(d + 1)) return trimStart(t.slice(d + 1))
  return t
}

const SPECIAL_RE = /[![*_`<]/g

function cleanInline(t: string): string {
  const out: string[] = []
  let i = 0
  while (i < t.length) {
    // Plain text up to the next character that may start a mark is copied as it is.
    SPECIAL_RE.lastIndex = i
    const next = SPECIAL_RE.exec(t)
    const stop = next ? next.index : t.length
    if (stop > i) {
      out.push(t.slice(i, stop))
      i = stop
      continue
    }
    const c = t[i]!
    if (c === '!' && t[i + 1] === '[') {
      i = copyBracket(t, i + 2, out)
    } else if (c === '[') {
      i = copyBracket(t, i + 1, out)
    } else if (c === '*' || c === '_') {
      while (i < t.length && (t[i] === '*' || t[i] === '_')) i++
    } else if (c === '`') {
      let n = 0
      while (t[i + n] === '`') n++
      let j = i + n
      let end = t.length // no closing run: the rest of the line goes
      while (j < t.length) {
        if (t[j] !== '`') {
          j++
          continue
        }
        let m = 0
        while (t[j + m] === '`') m++
        if (m === n) {
          end = j + m
          break
        }
        j += m
      }
      i = end
    } else if (c === '<' && t.startsWith('<!--', i)) {
      const rest = t.slice(i)
      const comment = COMMENT_MARKER_RE.exec(rest)
      const close = WIKI_LINK_RE.test(rest) ? rest.indexOf('-->', 34) : -1
      if (comment) {
        i += comment[0].length
      } else if (close >= 0) {
        out.push(rest.slice(34, close))
        i += close + 3
      } else {
        out.push(c)
        i++
      }
    } else {
      out.push(c)
      i++
    }
  }
  return out.join('')
}

/** Where the front matter of a file ends, as the native count finds it: after "\n---". */
function bodyOfFile(text: string): string {
  if (text.startsWith('---')) {
    const p = text.indexOf('\n---')
    if (p >= 0) return text.slice(p + 4)
  }
  return text
}

function withoutWhiteSpace(s: string): string {
  let out = ''
  for (let i = 0; i < s.length; i++) if (!isWhiteSpace(s.charCodeAt(i))) out += s[i]
  return out
}

function fenceLineFrom(lines: readonly string[], from: number): boolean {
  for (let n = from; n < lines.length; n++) if (isFenceLine(trim(lines[n]!))) return true
  return false
}

/** The counted text of each line of a body (no front matter is looked for). */
export function countedLines(body: string): string[] {
  const lines = body.split('\n')
  if (body.endsWith('\n')) lines.pop()
  const out: string[] = []
  let inFence = false
  // Once an opening fence found nothing to close it, no later line can close one either.
  let closingFenceAhead = true
  for (let n = 0; n < lines.length; n++) {
    const t = trim(lines[n]!)
    if (isFenceLine(t)) {
      // A fence that is never closed is text: the line is a break, what follows is counted.
      if (!inFence) closingFenceAhead = closingFenceAhead && fenceLineFrom(lines, n + 1)
      if (inFence || closingFenceAhead) inFence = !inFence
      out.push('')
      continue
    }
    out.push(inFence ? '' : countedLine(t))
  }
  return out
}

/** The counted text of a line outside any fence, given trimmed. */
function countedLine(t: string): string {
  if (t === '' || ALIGN_LINE_RE.test(t)) return ''
  if (t.startsWith('#')) {
    t = trim(t.replace(/^#+/, ''))
    if (t === '') return ''
  }
  if (ONLY_EQUALS_RE.test(t) || ONLY_DASHES_RE.test(t)) return ''
  if ((t[0] === '-' || t[0] === '*' || t[0] === '_') && THEMATIC_RE.test(withoutWhiteSpace(t))) return ''
  return cleanInline(withoutBlockMarks(t))
}

/** The word count of a body as the editor holds it (without front matter). */
export function bodyWordCount(body: string): number {
  let words = 0
  for (const line of countedLines(body)) words += countRuns(line)
  return words
}

/**
 * A count by the rule of `bodyWordCount` for a body that changes a little at a time, as the text
 * being written does: each paragraph's count is kept until the next call, so only the paragraphs
 * whose text changed since are counted again.
 */
export function bodyWordCounter(): (body: string) => number {
  let kept = new Map<string, number>()
  return (body) => {
    // A fence line changes how every line after it counts; without one each line counts alone.
    if (body.includes('```') || body.includes('~~~')) {
      kept = new Map()
      return bodyWordCount(body)
    }
    const next = new Map<string, number>()
    let words = 0
    for (const part of body.split('\n\n')) {
      let n = kept.get(part) ?? next.get(part)
      if (n === undefined) {
        n = 0
        for (const line of part.split('\n')) n += countRuns(countedLine(trim(line)))
      }
      next.set(part, n)
      words += n
    }
    kept = next
    return words
  }
}

/** The word count of a whole document file, front matter included. */
export function fileWordCount(text: string): number {
  return bodyWordCount(bodyOfFile(text))
}
