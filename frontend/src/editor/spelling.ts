// Spelling marks: misspelled words of the active language underlined as decorations (class
// `spell-error`); nothing is written into the document. After a change, and when forced, the
// checker waits until typing pauses, sends the text blocks whose text it has not checked yet in
// one request, and maps the answered code-point offsets back to document positions. Answers are
// kept per language and block text, so a change re-checks only the blocks it touched; a result
// that arrives after a further change is not drawn (the next run draws from the kept answers).
import type { AnyExtension } from '@tiptap/core'
import type { Node as ProseMirrorNode } from '@tiptap/pm/model'
import { PluginKey, type EditorState, type Plugin } from '@tiptap/pm/state'
import { Decoration } from '@tiptap/pm/view'
import { BlockAnswers, blockChecker, checkerExtension, checkerMarkSpec, checkerPlugin, type Checker, type CheckerState } from './checker'
import { blockUnits, forEachTextBlock, type BlockUnits } from './textBlocks'

/** One misspelled word as the native check answers it (code points of the NFC text). */
export interface Misspelling {
  start: number
  end: number
  word: string
}

export interface SpellingOptions {
  /** Checks text in a language; a failure gives no marks. */
  check(text: string, lang: string): Promise<Misspelling[]>
  /** The active spelling language of the document. */
  language(): string
  /** Words not to mark (added to the dictionary, ignored for the session). */
  hidden(word: string): boolean
  /**
   * Calls `listener` when marks must be redrawn (a word hidden) or, with `recheck`, checked
   * afresh (dictionaries installed or removed, another project's dictionary).
   */
  subscribe?(listener: (recheck: boolean) => void): () => void
  /** Whether marks are drawn at all (default: always). */
  enabled?(): boolean
  /** Pause after the last change before checking, in milliseconds (default 400). */
  delay?: number
}

/** A drawn mark: document range and the word as the check answered it. */
export interface SpellingError {
  from: number
  to: number
  word: string
}

export const spellingKey = new PluginKey<CheckerState>('spelling')

export const SPELLING_DELAY_MS = 400
// The separator between blocks in one request: a character that never joins a word.
const SEPARATOR = '\n'

/** A text block's text by code points, with the document position of each code point. */
export interface BlockText {
  text: string
  /** positions[i] is the document position of code point i; one more entry for the end. */
  positions: number[]
}

/** A block's units regrouped by code point, at document position `pos`. */
function byCodePoint(units: BlockUnits, pos: number): BlockText {
  const { text, local } = units
  const positions: number[] = []
  for (let i = 0; i < text.length; i++) {
    positions.push(local[i] + pos)
    const c = text.charCodeAt(i)
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1)
      if (d >= 0xdc00 && d <= 0xdfff) i++
    }
  }
  positions.push(local[text.length] + pos)
  return { text, positions }
}

/**
 * The text of one text block starting at document position `pos`. Inline leaves that are not
 * text (links, images, line breaks) become one separator character each.
 */
export function blockText(block: ProseMirrorNode, pos: number): BlockText {
  return byCodePoint(blockUnits(block), pos)
}

/** The blocks the marks cover, in document order: every text block except code. */
export function spellingBlocks(doc: ProseMirrorNode): BlockText[] {
  const blocks: BlockText[] = []
  forEachTextBlock(doc, (node, pos, units) => {
    if (!node.type.spec.code) blocks.push(byCodePoint(units, pos))
  })
  return blocks
}

const codePoints = (s: string): number => {
  let n = 0
  for (const _ of s) n++
  return n
}

/**
 * Maps code-point indexes of the block text normalised to Form C back to indexes of the block
 * text itself (identity for text already in that form, the usual case). Null when the text is
 * too long to map.
 */
export function nfcIndexMap(text: string): ((i: number) => number) | null {
  if (text === text.normalize('NFC')) return (i) => i
  const cps = Array.from(text)
  if (cps.length > 4000) return null
  const toOriginal: number[] = []
  let prefix = ''
  let previous = 0
  for (let i = 0; i < cps.length; i++) {
    prefix += cps[i]
    const len = codePoints(prefix.normalize('NFC'))
    while (previous < len) {
      toOriginal[previous] = i
      previous++
    }
  }
  toOriginal[previous] = cps.length
  return (i) => toOriginal[Math.min(i, toOriginal.length - 1)] ?? cps.length
}

/**
 * Splits the answer for `texts` joined by the separator into one list per text, with offsets
 * relative to that text (all in code points of the normalised texts).
 */
export function splitAnswer(texts: string[], answer: Misspelling[]): Misspelling[][] {
  const starts: number[] = []
  let offset = 0
  for (const t of texts) {
    starts.push(offset)
    offset += codePoints(t.normalize('NFC')) + 1
  }
  const out: Misspelling[][] = texts.map(() => [])
  for (const m of answer) {
    let lo = 0
    let hi = starts.length - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (starts[mid] <= m.start) lo = mid
      else hi = mid - 1
    }
    out[lo].push({ start: m.start - starts[lo], end: m.end - starts[lo], word: m.word })
  }
  return out
}

/** The mark under document position `pos`, if any. */
export function spellingErrorAt(state: EditorState, pos: number): SpellingError | null {
  const set = spellingKey.getState(state)?.decorations
  if (!set) return null
  const found = set.find(pos, pos)
  const hit = found.find((d) => d.from <= pos && pos <= d.to)
  return hit ? { from: hit.from, to: hit.to, word: String(hit.spec.word) } : null
}

/** A block's misspellings as offsets from the block's position, found from the answer kept for its text. */
interface BlockMarks {
  answers: BlockAnswers<Misspelling[]>
  generation: number
  lang: string
  /** Each mark's offsets and the attributes and data it is drawn with, the same objects from run to run. */
  marks: { from: number; to: number; word: string; attrs: Record<string, string>; spec: Record<string, unknown> }[]
}

// Per block reading (kept while the block's node stays the same object): its misspellings from
// the last run, so that a run after an edit maps only the blocks the edit touched. They hold while
// the editor's answers were not forgotten since and the language is the same.
const blockMarks = new WeakMap<BlockUnits, BlockMarks>()

function keptMarks(units: BlockUnits, answers: BlockAnswers<Misspelling[]>, lang: string): BlockMarks | null {
  const kept = blockMarks.get(units)
  return kept && kept.answers === answers && kept.generation === answers.generation && kept.lang === lang ? kept : null
}

/** The misspellings of a block as offsets from its position; null while its text has no answer. */
function marksOfBlock(units: BlockUnits, answers: BlockAnswers<Misspelling[]>, lang: string): BlockMarks | null {
  const kept = keptMarks(units, answers, lang)
  if (kept) return kept
  const found = answers.get(lang, units.text)
  if (!found) return null
  const made: BlockMarks = { answers, generation: answers.generation, lang, marks: [] }
  const map = found.length === 0 ? null : nfcIndexMap(units.text)
  if (map) {
    const block = byCodePoint(units, 0)
    for (const m of found) {
      const from = block.positions[map(m.start)]
      const to = block.positions[map(m.end)]
      if (from === undefined || to === undefined || to <= from) continue
      const attrs = { class: 'spell-error', 'data-word': m.word }
      made.marks.push({ from, to, word: m.word, attrs, spec: checkerMarkSpec('spelling', attrs, { word: m.word }) })
    }
  }
  blockMarks.set(units, made)
  return made
}

/** The checker of the spelling marks; the answers it keeps belong to one editor. */
function spellingChecker(options: SpellingOptions): Checker {
  return blockChecker<Misspelling[]>({
    key: spellingKey,
    lane: 'spelling',
    delay: options.delay ?? SPELLING_DELAY_MS,
    subscribe: options.subscribe,
    async run({ view, stale }, answers) {
      if (options.enabled && !options.enabled()) return { decorations: [], span: null }
      const lang = options.language()
      const doc = view.state.doc
      // Each block's text, its position and its units, without regrouping them yet.
      const blocks: { units: BlockUnits; pos: number }[] = []
      forEachTextBlock(doc, (node, pos, units) => {
        if (!node.type.spec.code) blocks.push({ units, pos })
      })
      // A block whose misspellings are kept from the last run has its answer.
      const pending = [...new Set(blocks.filter((b) => !keptMarks(b.units, answers, lang)).map((b) => b.units.text))].filter(
        (text) => /\p{L}/u.test(text) && !answers.has(lang, text),
      )
      if (pending.length > 0) {
        let answer: Misspelling[] | null = null
        try {
          answer = await options.check(pending.join(SEPARATOR), lang)
        } catch {
          answer = null
        }
        if (answer) answers.keep(lang, splitAnswer(pending, answer).map((list, i) => [pending[i], list] as const))
      }
      // Another change came in meanwhile: its own run draws.
      if (stale() || options.language() !== lang) return 'stale'
      const decorations: Decoration[] = []
      for (const { units, pos } of blocks) {
        const found = marksOfBlock(units, answers, lang)
        if (!found) continue
        for (const m of found.marks) {
          if (options.hidden(m.word)) continue
          decorations.push(Decoration.inline(pos + m.from, pos + m.to, m.attrs, m.spec))
        }
      }
      return { decorations, span: null }
    },
  })
}

/** The ProseMirror plugin of the spelling marks. */
export function spellingPlugin(options: SpellingOptions): Plugin<CheckerState> {
  return checkerPlugin(spellingChecker(options))
}

/** The spelling marks as an editor extension. */
export function spellingExtension(options: SpellingOptions): AnyExtension {
  return checkerExtension('spelling', spellingChecker(options))
}
