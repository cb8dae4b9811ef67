// Sentence-structure patterns: thirteen rules over per-sentence summaries of tags and words.
import type { AnalysisMark, StructureKind } from './marks'
import type { SentenceTags } from './partOfSpeech'
import type { Sentence, Token } from './textModel'

export const STRUCTURE_RULES = {
  skeleton: 'structureSkeletonEnabled',
  openings: 'structureOpeningsEnabled',
  length: 'structureLengthEnabled',
  adverbPileup: 'structureAdverbPileupEnabled',
  nominal: 'structureNominalEnabled',
  gerundFreq: 'structureGerundFreqEnabled',
  adjPosition: 'structureAdjPositionEnabled',
  ingOpener: 'structureIngOpenerEnabled',
  stackedPrepositions: 'structureStackedPrepositionsEnabled',
  filterWords: 'structureFilterWordsEnabled',
  proDrop: 'structureProDropEnabled',
  asClause: 'structureAsClauseEnabled',
  but: 'structureButEnabled',
} as const satisfies Record<StructureKind, string>

export const STRUCTURE_CLASS: Record<StructureKind, string> = {
  skeleton: 'structure-skeleton-mark',
  openings: 'structure-openings-mark',
  length: 'structure-length-mark',
  adverbPileup: 'structure-adverb-pileup-mark',
  nominal: 'structure-nominal-mark',
  gerundFreq: 'structure-gerund-freq-mark',
  adjPosition: 'structure-adj-position-mark',
  ingOpener: 'structure-ing-opener-mark',
  stackedPrepositions: 'structure-stacked-prep-mark',
  filterWords: 'structure-filter-word-mark',
  proDrop: 'structure-pro-drop-mark',
  asClause: 'structure-as-clause-mark',
  but: 'structure-but-mark',
}

/** Rules that read only words; the others need the tagger. */
export const WORD_ONLY_RULES: ReadonlySet<StructureKind> = new Set(['length', 'filterWords', 'asClause', 'but'])
const ENGLISH_ONLY: ReadonlySet<StructureKind> = new Set(['ingOpener', 'asClause', 'but'])
const SPANISH_ONLY: ReadonlySet<StructureKind> = new Set(['gerundFreq', 'adjPosition', 'proDrop'])

export const RUN_LENGTH = 3
export const LENGTH_WINDOW = 5
export const LENGTH_BAND = 2
export const ADVERB_COUNT = 3
export const NOUN_VERB_RATIO = 3
export const GERUND_DENSITY = 0.15
export const STACKED_PREPOSITIONS = 3
export const AS_COUNT = 2
export const BUT_COUNT = 3

const FILTER_VERBS_EN = new Set([
  'saw', 'heard', 'felt', 'knew', 'noticed', 'realized', 'wondered', 'sensed',
  'perceived', 'thought', 'believed', 'supposed', 'imagined', 'remembered', 'forgot', 'understood',
])
const FILTER_VERBS_ES = new Set([
  'vio', 'oyó', 'oyo', 'sintió', 'sintio', 'supo', 'notó', 'noto', 'percibió', 'percibio',
  'pensó', 'penso', 'creyó', 'creyo', 'recordó', 'recordo', 'olvidó', 'olvido',
])

/** What the rules know of one sentence. */
export interface SentenceSummary {
  tags: string[]
  words: string[]
  /** The first tag that is not punctuation, with its word in lower case. */
  firstTag: string | null
  firstWord: string | null
  tagCounts: Map<string, number>
  gerunds: number
  wordCounts: Map<string, number>
}

/** Summarises a sentence; without tags every word reads as `X`. */
export function summarize(words: readonly string[], tags: SentenceTags | null): SentenceSummary {
  const out: SentenceSummary = {
    tags: [],
    words: words.map((w) => w.toLowerCase()),
    firstTag: null,
    firstWord: null,
    tagCounts: new Map(),
    gerunds: 0,
    wordCounts: new Map(),
  }
  words.forEach((_, i) => {
    const t = tags?.[i] ?? null
    const tag = t?.is_adverb_heuristic ? 'ADV' : t?.is_gerund ? 'VERB' : (t?.upos ?? 'X')
    if (t?.is_gerund) out.gerunds++
    out.tags.push(tag)
    out.tagCounts.set(tag, (out.tagCounts.get(tag) ?? 0) + 1)
    const w = out.words[i]
    out.wordCounts.set(w, (out.wordCounts.get(w) ?? 0) + 1)
    if (out.firstTag === null && tag !== 'PUNCT') {
      out.firstTag = tag
      out.firstWord = w
    }
  })
  return out
}

const count = (s: SentenceSummary, tag: string) => s.tagCounts.get(tag) ?? 0
const nonPunct = (s: SentenceSummary) => s.tags.filter((t) => t !== 'PUNCT')

/** Marks every run of at least RUN_LENGTH consecutive sentences with equal non-null keys. */
function runs(keys: (string | null)[]): [number, number][] {
  const out: [number, number][] = []
  let start = 0
  for (let i = 1; i <= keys.length; i++) {
    if (i < keys.length && keys[i] !== null && keys[i] === keys[start]) continue
    if (keys[start] !== null && i - start >= RUN_LENGTH) out.push([start, i - 1])
    start = i
  }
  return out
}

function lengthWindows(lengths: number[]): [number, number][] {
  const out: [number, number][] = []
  for (let i = 0; i + LENGTH_WINDOW <= lengths.length; i++) {
    const w = lengths.slice(i, i + LENGTH_WINDOW)
    if (Math.max(...w) - Math.min(...w) > LENGTH_BAND) continue
    const last = out[out.length - 1]
    if (last && last[1] >= i) last[1] = i + LENGTH_WINDOW - 1
    else out.push([i, i + LENGTH_WINDOW - 1])
  }
  return out
}

export interface StructureInput {
  tokens: readonly Token[]
  sentences: readonly Sentence[]
  /** Tags per sentence; null when the tagger gave none (the tag rules then stay silent). */
  tagsOf: ((sentence: Sentence) => SentenceTags | null) | null
  lang: string
  enabled: ReadonlySet<StructureKind>
}

/** The rules that apply to this text: switched on, for its language, and with tags when they need them. */
function activeRules(enabled: ReadonlySet<StructureKind>, lang: string, tagged: boolean): StructureKind[] {
  const es = lang === 'es'
  return (Object.keys(STRUCTURE_RULES) as StructureKind[]).filter(
    (kind) =>
      enabled.has(kind) &&
      !(ENGLISH_ONLY.has(kind) && es) &&
      !(SPANISH_ONLY.has(kind) && !es) &&
      (tagged || WORD_ONLY_RULES.has(kind)),
  )
}

/** Rules that mark runs of consecutive sentences sharing a key; the key of one sentence. */
const RUN_KEYS: Partial<Record<StructureKind, (s: SentenceSummary) => string | null>> = {
  skeleton: (s) => nonPunct(s).slice(0, 3).join(' ') || null,
  openings: (s) =>
    s.firstTag === null ? null : s.firstTag === 'PRON' || s.firstTag === 'PROPN' ? `${s.firstTag} ${s.firstWord}` : s.firstTag,
  adjPosition: (s) => (nonPunct(s).slice(0, 3).join(' ') === 'DET NOUN ADJ' ? 'x' : null),
  ingOpener: (s) =>
    (s.firstTag === 'VERB' || s.firstTag === 'AUX') && s.firstWord !== null && s.firstWord.endsWith('ing') ? 'x' : null,
  proDrop: (s) => {
    const t = nonPunct(s)
    return t[0] === 'PRON' && (t[1] === 'VERB' || t[1] === 'AUX') ? 'x' : null
  },
}

function summariesOf(input: StructureInput, sentences: readonly Sentence[]): SentenceSummary[] {
  return sentences.map((s) =>
    summarize(
      input.tokens.slice(s.start, s.end).map((t) => t.surface),
      input.tagsOf ? input.tagsOf(s) : null,
    ),
  )
}

/** Structure marks: each marked sentence range is one mark. */
export function structureMarks(input: StructureInput): AnalysisMark[] {
  return marksOf(input, summariesOf(input, input.sentences))
}

function marksOf(input: StructureInput, summaries: readonly SentenceSummary[]): AnalysisMark[] {
  const { tokens, sentences, lang } = input
  const es = lang === 'es'
  const marks: AnalysisMark[] = []
  const mark = (kind: StructureKind, first: number, last: number) => {
    const from = tokens[sentences[first].start].offset
    const to = tokens[sentences[last].end - 1].end
    marks.push({ from, to, cls: STRUCTURE_CLASS[kind], kind, group: `structure:${kind}`, params: {} })
  }
  const perSentence = (kind: StructureKind, test: (s: SentenceSummary) => boolean) =>
    summaries.forEach((s, i) => {
      if (test(s)) mark(kind, i, i)
    })
  for (const kind of activeRules(input.enabled, lang, input.tagsOf !== null)) {
    const key = RUN_KEYS[kind]
    if (key) {
      for (const [a, b] of runs(summaries.map(key))) mark(kind, a, b)
      continue
    }
    switch (kind) {
      case 'length':
        for (const [a, b] of lengthWindows(summaries.map((s) => s.words.length))) mark(kind, a, b)
        break
      case 'adverbPileup':
        perSentence(kind, (s) => count(s, 'ADV') >= ADVERB_COUNT)
        break
      case 'nominal':
        perSentence(kind, (s) => {
          const verbs = count(s, 'VERB') + count(s, 'AUX')
          return verbs > 0 && count(s, 'NOUN') / verbs >= NOUN_VERB_RATIO
        })
        break
      case 'gerundFreq':
        perSentence(kind, (s) => s.words.length > 0 && s.gerunds / s.words.length >= GERUND_DENSITY)
        break
      case 'stackedPrepositions':
        perSentence(kind, (s) => count(s, 'ADP') >= STACKED_PREPOSITIONS)
        break
      case 'filterWords': {
        const verbs = es ? FILTER_VERBS_ES : FILTER_VERBS_EN
        perSentence(kind, (s) => s.words.some((w) => verbs.has(w)))
        break
      }
      case 'asClause':
        perSentence(kind, (s) => (s.wordCounts.get('as') ?? 0) >= AS_COUNT)
        break
      case 'but': {
        // Paragraph by paragraph: the sentences of one block.
        let i = 0
        while (i < sentences.length) {
          let j = i
          let buts = 0
          while (j < sentences.length && sentences[j].block === sentences[i].block) {
            buts += summaries[j].wordCounts.get('but') ?? 0
            j++
          }
          if (buts >= BUT_COUNT) mark(kind, i, j - 1)
          i = j
        }
        break
      }
    }
  }
  return marks
}

/**
 * The marks of the sentences around a change, for a text whose other marks stand. The sentences
 * `[first, end)` may have changed; the range is widened on each side to a boundary that no mark
 * can cross (no run of equal keys, no window of even lengths, no paragraph of the "but" rule goes
 * over it) and that is judged from unchanged sentences only, so it held before the change too.
 * The marks found between the two boundaries are then exactly those a run over the whole text
 * finds there, and the marks outside stand as they were. `tagsFor` tags the sentences asked for
 * (it is asked again, for more, when a boundary lies further out). Answers the marks and the
 * sentence range they stand for.
 */
export async function structureMarksAround(
  input: Omit<StructureInput, 'tagsOf'>,
  changed: { first: number; end: number },
  tagsFor: (sentences: readonly Sentence[]) => Promise<((sentence: Sentence) => SentenceTags | null) | null>,
): Promise<{ marks: AnalysisMark[]; first: number; end: number }> {
  const all = input.sentences
  const n = all.length
  const first = Math.max(0, Math.min(changed.first, n))
  const end = Math.max(first, Math.min(changed.end, n))
  // The summaries read so far, by sentence index; a widening reads only the sentences it adds.
  const read = new Map<number, SentenceSummary>()
  let tagged = true
  const readRange = async (a: number, b: number) => {
    if (a >= b) return
    const picked = all.slice(a, b)
    const tagsOf = tagged ? await tagsFor(picked) : null
    if (tagged && tagsOf === null) {
      // No tags after all: every sentence reads as untagged, as in a run without a tagger.
      tagged = false
      for (const [k] of read) read.set(k, summariesOf({ ...input, tagsOf: null }, [all[k]])[0])
    }
    summariesOf({ ...input, tagsOf }, picked).forEach((sum, i) => read.set(a + i, sum))
  }
  // The sentences read so far are [from, to).
  let from = first
  let to = first
  let margin = 4 * LENGTH_WINDOW
  for (;;) {
    const nextFrom = Math.max(0, first - margin)
    const nextTo = Math.min(n, end + margin)
    await readRange(nextFrom, from)
    await readRange(to, nextTo)
    from = nextFrom
    to = nextTo
    const rules = activeRules(input.enabled, input.lang, tagged)
    const at = (k: number) => read.get(k)!
    // Whether no mark can go over the boundary before sentence k, judged from the sentences
    // within reach of it (all read here).
    const clean = (k: number) => {
      if (k <= 0 || k >= n) return true
      for (const kind of rules) {
        const key = RUN_KEYS[kind]
        if (key) {
          const a = key(at(k - 1))
          if (a !== null && a === key(at(k))) return false
        } else if (kind === 'length') {
          for (let i = Math.max(0, k - LENGTH_WINDOW + 1); i < k && i + LENGTH_WINDOW <= n; i++) {
            const lengths = Array.from({ length: LENGTH_WINDOW }, (_, j) => at(i + j).words.length)
            if (Math.max(...lengths) - Math.min(...lengths) <= LENGTH_BAND) return false
          }
        } else if (kind === 'but') {
          if (all[k - 1].block === all[k].block) return false
        }
      }
      return true
    }
    // A boundary is judged only when every sentence its test reads has been read; the text's
    // own ends are boundaries that nothing crosses.
    const judged = (k: number) => k <= 0 || k >= n || (k - LENGTH_WINDOW >= from && k + LENGTH_WINDOW <= to)
    let lo = -1
    for (let k = Math.max(0, first - LENGTH_WINDOW); k >= from; k--) {
      if (!judged(k)) continue
      if (clean(k)) {
        lo = k
        break
      }
    }
    let hi = -1
    for (let k = Math.min(n, end + LENGTH_WINDOW); k <= to; k++) {
      if (!judged(k)) continue
      if (clean(k)) {
        hi = k
        break
      }
    }
    // With the whole text read, its ends serve.
    if (from === 0 && to === n) {
      if (lo < 0) lo = 0
      if (hi < 0) hi = n
    }
    if (lo >= 0 && hi >= 0) {
      const sentences = all.slice(lo, hi)
      const summaries = sentences.map((_, i) => at(lo + i))
      // The tag rules follow whether tags came, not the tags themselves: those are in the summaries.
      const marks = marksOf({ ...input, sentences, tagsOf: tagged ? () => null : null }, summaries)
      return { marks, first: lo, end: hi }
    }
    margin *= 2
  }
}

/** The class of the marks each switch draws (the settings show it as the switch's swatch). */
export const SWITCH_MARK_CLASS: Readonly<Record<string, string>> = {
  grammarEnabled: 'grammar-error',
  multipleSpacesEnabled: 'multispace-mark',
  repetitionEnabled: 'repetition-mark',
  rhymeEnabled: 'rhyme-mark',
  adjectiveEnabled: 'pos-adjective-mark',
  adverbEnabled: 'pos-adverb-mark',
  gerundEnabled: 'pos-gerund-mark',
  ...Object.fromEntries(
    (Object.keys(STRUCTURE_RULES) as StructureKind[]).map((kind) => [STRUCTURE_RULES[kind], STRUCTURE_CLASS[kind]]),
  ),
}
