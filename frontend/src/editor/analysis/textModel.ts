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

/**
 * Builds the model of `blocks`. With the model of an earlier text, the tokens of the blocks both
 * texts start and end with (the same block objects) are taken from it, moved along where the
 * blocks between changed length, and only the blocks between are read again.
 */
export function buildTextModel(blocks: ModelBlock[], previous?: TextModel): TextModel {
  const blockStarts: number[] = new Array(blocks.length)
  let offset = 0
  for (let i = 0; i < blocks.length; i++) {
    blockStarts[i] = offset
    offset += blocks[i].text.length + 1
  }
  const old = previous?.blocks ?? []
  const limit = Math.min(blocks.length, old.length)
  let head = 0
  while (head < limit && blocks[head] === old[head]) head++
  let tail = 0
  while (tail < limit - head && blocks[blocks.length - 1 - tail] === old[old.length - 1 - tail]) tail++
  const tokens: Token[] = []
  if (previous && head > 0) {
    const kept = tokenIndexAt(previous.tokens, previous.blockStarts[head] ?? Number.MAX_SAFE_INTEGER)
    for (let k = 0; k < kept; k++) tokens.push(previous.tokens[k])
  }
  for (let i = head; i < blocks.length - tail; i++) {
    const b = blocks[i]
    if (b.skipped) continue
    const start = blockStarts[i]
    for (const t of cachedTokens(b)) {
      tokens.push({ surface: t.surface, offset: start + t.start, end: start + t.end, block: i, sentenceInitial: t.sentenceInitial })
    }
  }
  if (previous && tail > 0) {
    const firstOld = old.length - tail
    const shift = blockStarts[blocks.length - tail] - previous.blockStarts[firstOld]
    const moved = blocks.length - old.length
    const from = tokenIndexAt(previous.tokens, previous.blockStarts[firstOld])
    for (let k = from; k < previous.tokens.length; k++) {
      const t = previous.tokens[k]
      tokens.push(shift === 0 && moved === 0 ? t : { surface: t.surface, offset: t.offset + shift, end: t.end + shift, block: t.block + moved, sentenceInitial: t.sentenceInitial })
    }
  }
  const sentences: Sentence[] = []
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i]
    if (i === 0 || t.sentenceInitial || t.block !== tokens[i - 1].block) {
      sentences.push({ start: i, end: i + 1, block: t.block })
    } else {
      sentences[sentences.length - 1].end = i + 1
    }
  }
  return { blocks, blockStarts, tokens, sentences }
}

// The model whose tokens were cut last: a model cut later takes the blocks it shares with it.
let lastCut: TextModel | null = null

/**
 * The model of `blocks` with its tokens and sentences cut when first asked for (a check that
 * reads only the blocks never pays for them), from what the model cut last shares with it.
 */
export function lazyTextModel(blocks: ModelBlock[]): TextModel {
  const blockStarts: number[] = new Array(blocks.length)
  let offset = 0
  for (let i = 0; i < blocks.length; i++) {
    blockStarts[i] = offset
    offset += blocks[i].text.length + 1
  }
  let cut: TextModel | null = null
  const build = () => (cut ??= lastCut = buildTextModel(blocks, lastCut ?? undefined))
  return {
    blocks,
    blockStarts,
    get tokens() {
      return build().tokens
    },
    get sentences() {
      return build().sentences
    },
  }
}

/**
 * Cuts the tokens of the blocks not cut yet until `budgetMs` is spent; answers whether every
 * block is cut (a long text is cut over several turns, so that none holds the page for long).
 */
export function cutBlocks(blocks: readonly ModelBlock[], budgetMs: number): boolean {
  const start = performance.now()
  for (const b of blocks) {
    if (b.skipped || localCache.has(b)) continue
    if (performance.now() - start > budgetMs) return false
    cachedTokens(b)
  }
  return true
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
