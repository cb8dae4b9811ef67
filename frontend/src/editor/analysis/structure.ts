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

const CLASS: Record<StructureKind, string> = {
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

/** Structure marks: each marked sentence range is one mark. */
export function structureMarks(input: StructureInput): AnalysisMark[] {
  const { tokens, sentences, lang } = input
  const es = lang === 'es'
  const summaries = sentences.map((s) =>
    summarize(
      tokens.slice(s.start, s.end).map((t) => t.surface),
      input.tagsOf ? input.tagsOf(s) : null,
    ),
  )
  const tagged = input.tagsOf !== null
  const marks: AnalysisMark[] = []
  const mark = (kind: StructureKind, first: number, last: number) => {
    const from = tokens[sentences[first].start].offset
    const to = tokens[sentences[last].end - 1].end
    marks.push({ from, to, cls: CLASS[kind], kind, group: `structure:${kind}`, params: {} })
  }
  const perSentence = (kind: StructureKind, test: (s: SentenceSummary) => boolean) =>
    summaries.forEach((s, i) => {
      if (test(s)) mark(kind, i, i)
    })
  for (const kind of Object.keys(STRUCTURE_RULES) as StructureKind[]) {
    if (!input.enabled.has(kind)) continue
    if (ENGLISH_ONLY.has(kind) && es) continue
    if (SPANISH_ONLY.has(kind) && !es) continue
    if (!tagged && !WORD_ONLY_RULES.has(kind)) continue
    switch (kind) {
      case 'skeleton':
        for (const [a, b] of runs(summaries.map((s) => nonPunct(s).slice(0, 3).join(' ') || null))) mark(kind, a, b)
        break
      case 'openings':
        for (const [a, b] of runs(
          summaries.map((s) =>
            s.firstTag === null ? null : s.firstTag === 'PRON' || s.firstTag === 'PROPN' ? `${s.firstTag} ${s.firstWord}` : s.firstTag,
          ),
        ))
          mark(kind, a, b)
        break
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
      case 'adjPosition':
        for (const [a, b] of runs(summaries.map((s) => (nonPunct(s).slice(0, 3).join(' ') === 'DET NOUN ADJ' ? 'x' : null))))
          mark(kind, a, b)
        break
      case 'ingOpener':
        for (const [a, b] of runs(
          summaries.map((s) =>
            (s.firstTag === 'VERB' || s.firstTag === 'AUX') && s.firstWord !== null && s.firstWord.endsWith('ing') ? 'x' : null,
          ),
        ))
          mark(kind, a, b)
        break
      case 'stackedPrepositions':
        perSentence(kind, (s) => count(s, 'ADP') >= STACKED_PREPOSITIONS)
        break
      case 'filterWords': {
        const verbs = es ? FILTER_VERBS_ES : FILTER_VERBS_EN
        perSentence(kind, (s) => s.words.some((w) => verbs.has(w)))
        break
      }
      case 'proDrop':
        for (const [a, b] of runs(
          summaries.map((s) => {
            const t = nonPunct(s)
            return t[0] === 'PRON' && (t[1] === 'VERB' || t[1] === 'AUX') ? 'x' : null
          }),
        ))
          mark(kind, a, b)
        break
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
