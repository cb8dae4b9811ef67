// The Markdown reader of the body format: CommonMark with raw HTML off, strikethrough and
// pipe tables, plus the three comment-shaped markers the body carries. Raw HTML being off,
// markdown-it would read those markers as text; the rules here turn them into tokens of
// their own. Any other `<...>` stays literal text.
import MarkdownIt from 'markdown-it'
import type { StateBlock, StateInline } from 'markdown-it'

/** Token of a line `<!--align:X-->`; `meta.align` is the alignment. */
export const ALIGN_TOKEN = 'vantrel_align'
/** Token of `<!--wl:ULID|title-->`; `meta` is `{ ulid, title }`. */
export const WIKI_LINK_TOKEN = 'vantrel_wiki_link'
/** Token of `<!--c:id-->` or `<!--/c:id-->`; `meta` is `{ id, close }`. */
export const COMMENT_TOKEN = 'vantrel_comment'

const ALIGN_LINE_RE = /^<!--align:(left|center|right|justify)-->[ \t]*$/
// The title runs up to the first `-->` on the same line.
const WIKI_LINK_RE = /<!--wl:([A-Za-z0-9]{26})\|([^\n]*?)-->/y
const COMMENT_RE = /<!--(\/?)c:([A-Za-z0-9]+)-->/y

function alignLine(state: StateBlock, startLine: number, _endLine: number, silent: boolean): boolean {
  if (state.sCount[startLine]! - state.blkIndent >= 4) return false
  const start = state.bMarks[startLine]! + state.tShift[startLine]!
  const end = state.eMarks[startLine]!
  if (state.src.charCodeAt(start) !== 0x3c /* < */) return false
  const m = ALIGN_LINE_RE.exec(state.src.slice(start, end))
  if (!m) return false
  if (silent) return true
  const token = state.push(ALIGN_TOKEN, '', 0)
  token.meta = { align: m[1] }
  token.map = [startLine, startLine + 1]
  token.block = true
  state.line = startLine + 1
  return true
}

function inlineMarker(state: StateInline, silent: boolean): boolean {
  const src = state.src
  const pos = state.pos
  if (src.charCodeAt(pos) !== 0x3c /* < */ || src.charCodeAt(pos + 1) !== 0x21 /* ! */) return false
  if (!src.startsWith('<!--', pos)) return false

  WIKI_LINK_RE.lastIndex = pos
  let m = WIKI_LINK_RE.exec(src)
  if (m && pos + m[0].length <= state.posMax) {
    if (!silent) {
      const token = state.push(WIKI_LINK_TOKEN, '', 0)
      token.meta = { ulid: m[1], title: m[2] }
    }
    state.pos = pos + m[0].length
    return true
  }

  COMMENT_RE.lastIndex = pos
  m = COMMENT_RE.exec(src)
  if (m && pos + m[0].length <= state.posMax) {
    if (!silent) {
      const token = state.push(COMMENT_TOKEN, '', 0)
      token.meta = { id: m[2], close: m[1] === '/' }
    }
    state.pos = pos + m[0].length
    return true
  }
  return false
}

function createReader() {
  const md = new MarkdownIt('commonmark', { html: false })
  md.enable(['table', 'strikethrough'])
  // Addresses are kept as written: the editor never renders markdown-it's HTML, and the body
  // must read back exactly as it was stored. Unsafe schemes are still refused by validateLink.
  md.normalizeLink = (url: string) => url
  md.normalizeLinkText = (text: string) => text
  md.block.ruler.before('table', 'vantrel_align', alignLine, { alt: ['paragraph', 'reference', 'blockquote', 'list'] })
  md.inline.ruler.before('autolink', 'vantrel_marker', inlineMarker)
  return md
}

/** The one reader of the body format (markdown-it keeps no state between parses). */
export const bodyReader = createReader()
