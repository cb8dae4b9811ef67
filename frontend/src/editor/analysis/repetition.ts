// Repeated words: two tokens with the same lemma within `distance` counted tokens of each other.
import { charLength, isProperNoun, type Token } from './textModel'
import type { AnalysisMark } from './marks'

export interface RepetitionOptions {
  distance: number
  stopwords: Set<string>
  includeProperNouns: boolean
  /** Lemmas the writer chose to ignore (lower case). */
  ignored: ReadonlySet<string>
}

/** The tokens repetition and rhyme look at: words of two or more letters that are not stopwords. */
export function countedTokens(
  tokens: readonly Token[],
  lemmaOf: (surface: string) => string,
  stopwords: Set<string>,
  includeProperNouns: boolean,
): { token: Token; lemma: string }[] {
  const out: { token: Token; lemma: string }[] = []
  for (const token of tokens) {
    if (charLength(token.surface) < 2) continue
    const lemma = lemmaOf(token.surface).toLowerCase()
    if (stopwords.has(token.surface.toLowerCase()) || stopwords.has(lemma)) continue
    if (!includeProperNouns && isProperNoun(token)) continue
    out.push({ token, lemma })
  }
  return out
}

/**
 * Repetition marks over `tokens`. With `only`, marks are answered only for tokens whose offset
 * lies in [from, to) (the pairs are still found among all the tokens given).
 */
export function repetitionMarks(
  tokens: readonly Token[],
  lemmaOf: (surface: string) => string,
  options: RepetitionOptions,
  only?: { from: number; to: number },
): AnalysisMark[] {
  const counted = countedTokens(tokens, lemmaOf, options.stopwords, options.includeProperNouns)
  const partners: number[][] = counted.map(() => [])
  const distance = Math.max(1, Math.floor(options.distance))
  for (let i = 0; i < counted.length; i++) {
    for (let j = i + 1; j < counted.length && j <= i + distance; j++) {
      if (counted[i].lemma === counted[j].lemma) {
        partners[i].push(counted[j].token.offset)
        partners[j].push(counted[i].token.offset)
      }
    }
  }
  const marks: AnalysisMark[] = []
  counted.forEach(({ token, lemma }, i) => {
    if (partners[i].length === 0 || options.ignored.has(lemma)) return
    if (only && (token.offset < only.from || token.offset >= only.to)) return
    marks.push({
      from: token.offset,
      to: token.end,
      cls: 'repetition-mark',
      kind: 'repetition',
      group: `repetition:${lemma}`,
      params: { word: token.surface, lemma, count: partners[i].length + 1 },
    })
  })
  return marks
}
