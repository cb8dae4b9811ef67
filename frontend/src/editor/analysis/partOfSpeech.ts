// Marks from the part-of-speech tags: adjectives, adverbs and gerunds, and the sentence
// summaries the structure rules read.
import type { AnalysisMark } from './marks'
import type { Sentence, Token } from './textModel'

/** One tagged word as the tagger answers it. */
export interface TaggedWord {
  word: string
  upos: string | null
  is_adverb_heuristic: boolean
  is_gerund: boolean
}

/** The tags of one sentence's tokens, in order; null where the tagger gave nothing. */
export type SentenceTags = (TaggedWord | null)[]

/**
 * Lines up a tagger answer with the sentence's words: item i belongs to word i when the words
 * agree; anything else is left untagged.
 */
export function alignTags(words: readonly string[], answer: readonly TaggedWord[] | undefined): SentenceTags {
  return words.map((w, i) => {
    const item = answer?.[i]
    return item && item.word === w ? item : null
  })
}

export interface PosSwitches {
  adjective: boolean
  adverb: boolean
  gerund: boolean
}

/** Adjective, adverb and gerund marks: one class per word, adjective first. */
export function posMarks(
  tokens: readonly Token[],
  sentences: readonly Sentence[],
  tagsOf: (sentence: Sentence) => SentenceTags | null,
  switches: PosSwitches,
): AnalysisMark[] {
  const marks: AnalysisMark[] = []
  for (const s of sentences) {
    const tags = tagsOf(s)
    if (!tags) continue
    for (let i = s.start; i < s.end; i++) {
      const tag = tags[i - s.start]
      if (!tag) continue
      const kind = tag.upos === 'ADJ' ? 'adjective' : tag.is_adverb_heuristic ? 'adverb' : tag.is_gerund ? 'gerund' : null
      if (!kind || !switches[kind]) continue
      const t = tokens[i]
      marks.push({
        from: t.offset,
        to: t.end,
        cls: `pos-${kind}-mark`,
        kind,
        group: `pos:${kind}`,
        params: { word: t.surface },
      })
    }
  }
  return marks
}
