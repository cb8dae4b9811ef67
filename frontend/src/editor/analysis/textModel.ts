// The text the pattern checks read: the document's text blocks in order, cut into word tokens
// and sentences. Offsets count UTF-16 units of the blocks joined by one line break each;
// headings and code blocks are skipped but still advance the offset.

export interface ModelBlock {
  text: string
  /** Headings and code: their words never count. */
  skipped: boolean
}

export interface Token {
  surface: string
  /** Offset of the first unit in the joined text. */
  offset: number
  end: number
  /** Index of the block the token sits in. */
  block: number
  sentenceInitial: boolean
}

export interface Sentence {
  /** Token indexes [start, end). */
  start: number
  end: number
  block: number
}

export interface TextModel {
  blocks: ModelBlock[]
  /** Offset of each block's first unit in the joined text. */
  blockStarts: number[]
  tokens: Token[]
  sentences: Sentence[]
}

const TOKEN_RE = /[\p{L}\p{N}](?:[\p{L}\p{N}'’-]*[\p{L}\p{N}])?/gu
const DIGITS_RE = /^\p{N}+$/u
// An end mark, optionally followed by closing quotes or brackets, then white space, right
// before the token.
const ENDED_BEFORE_RE = /[.!?]["'”’»)\]]*\s+$/u
// The text after a token starts with an end mark, optionally after closing quotes or brackets.
const ENDS_AFTER_RE = /^["'”’»)\]]*[.!?]/u

/** A token of one block, offsets within the block. */
interface LocalToken {
  surface: string
  start: number
  end: number
  sentenceInitial: boolean
}

// Blocks are kept as the same objects while their text stays (the editor reuses them), so their
// tokens are cut once.
const localCache = new WeakMap<ModelBlock, LocalToken[]>()

/** Cuts one block into tokens (digit-only tokens are dropped). */
function blockTokens(text: string): LocalToken[] {
  const found: { surface: string; start: number; end: number }[] = []
  for (const m of text.matchAll(TOKEN_RE)) {
    const start = m.index ?? 0
    found.push({ surface: m[0], start, end: start + m[0].length })
  }
  const out: LocalToken[] = []
  // Sentence starts are decided over every token, numbers included ("1984. Then" starts anew).
  let previousEnd = -1
  let previousEndsSentence = false
  for (let i = 0; i < found.length; i++) {
    const t = found[i]
    const initial =
      i === 0 || previousEndsSentence || ENDED_BEFORE_RE.test(text.slice(Math.max(previousEnd, 0), t.start))
    const next = found[i + 1]
    previousEndsSentence = ENDS_AFTER_RE.test(text.slice(t.end, next ? next.start : text.length))
    previousEnd = t.end
    if (DIGITS_RE.test(t.surface)) {
      // A dropped number hands its sentence start on to the next word.
      if (initial && next) previousEndsSentence = true
      continue
    }
    out.push({ surface: t.surface, start: t.start, end: t.end, sentenceInitial: initial })
  }
  return out
}

function cachedTokens(block: ModelBlock): LocalToken[] {
  let local = localCache.get(block)
  if (!local) localCache.set(block, (local = blockTokens(block.text)))
  return local
}

/** Builds the model of `blocks`. */
export function buildTextModel(blocks: ModelBlock[]): TextModel {
  const tokens: Token[] = []
  const blockStarts: number[] = []
  let offset = 0
  blocks.forEach((b, i) => {
    blockStarts.push(offset)
    if (!b.skipped) {
      for (const t of cachedTokens(b)) {
        tokens.push({ surface: t.surface, offset: offset + t.start, end: offset + t.end, block: i, sentenceInitial: t.sentenceInitial })
      }
    }
    offset += b.text.length + 1
  })
  const sentences: Sentence[] = []
  tokens.forEach((t, i) => {
    if (i === 0 || t.sentenceInitial || t.block !== tokens[i - 1].block) {
      sentences.push({ start: i, end: i + 1, block: t.block })
    } else {
      sentences[sentences.length - 1].end = i + 1
    }
  })
  return { blocks, blockStarts, tokens, sentences }
}

/** A capitalised word inside a sentence. */
export function isProperNoun(token: Token): boolean {
  if (token.sentenceInitial) return false
  const first = String.fromCodePoint(token.surface.codePointAt(0) ?? 0)
  return first !== first.toLowerCase() && first === first.toUpperCase()
}

/** Length in characters (code points). */
export function charLength(s: string): number {
  let n = 0
  for (const _ of s) n++
  return n
}

/** The index of the first token whose offset is at or after `offset`. */
export function tokenIndexAt(tokens: Token[], offset: number): number {
  let lo = 0
  let hi = tokens.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (tokens[mid].end <= offset) lo = mid + 1
    else hi = mid
  }
  return lo
}
