// Accidental rhymes: counted tokens within `distance` of each other whose rhyme keys agree.
import type { AnalysisMark } from './marks'
import type { Token } from './textModel'

export type RhymeMode = 'consonante' | 'asonante' | 'ambos'

export interface RhymeKeys {
  consonant: string | null
  assonant: string | null
}

export interface RhymeOptions {
  distance: number
  minTail: number
  mode: RhymeMode
  /** Pairs the writer ignored: `ignoredPairKey` of the two words. */
  ignoredPairs: ReadonlySet<string>
}

/** The key of an ignored pair: both words in lower case, sorted, joined by a space. */
export function ignoredPairKey(a: string, b: string): string {
  return [a.toLowerCase(), b.toLowerCase()].sort().join(' ')
}

/** A key's length: its phones when it holds spaces, else its characters. */
function keyLength(key: string): number {
  return key.includes(' ') ? key.split(' ').filter(Boolean).length : Array.from(key).length
}

/** The key when it is long enough to count; an empty key never counts. */
export function usableKey(key: string | null, minTail: number): string | null {
  if (key === null || key === '') return null
  return minTail <= 1 || keyLength(key) >= minTail ? key : null
}

/**
 * Rhyme marks over the counted tokens. With `only`, marks are answered only for tokens whose
 * offset lies in [from, to).
 */
export function rhymeMarks(
  counted: readonly Token[],
  keysOf: (surface: string) => RhymeKeys,
  options: RhymeOptions,
  only?: { from: number; to: number },
): AnalysisMark[] {
  const distance = Math.max(1, Math.floor(options.distance))
  const keys = counted.map((t) => {
    const k = keysOf(t.surface)
    return { consonant: usableKey(k.consonant, options.minTail), assonant: usableKey(k.assonant, options.minTail) }
  })
  const lower = counted.map((t) => t.surface.toLowerCase())
  // Per token: its partners and whether any pair was perfect.
  const pairs = counted.map(() => ({ partners: [] as number[], perfect: false, key: '' }))
  const pairKind = (i: number, j: number): 'perfect' | 'assonant' | null => {
    const a = keys[i]
    const b = keys[j]
    if (options.mode === 'consonante') return a.consonant !== null && a.consonant === b.consonant ? 'perfect' : null
    if (options.mode === 'asonante') return a.assonant !== null && a.assonant === b.assonant ? 'assonant' : null
    if (a.consonant !== null && a.consonant === b.consonant) return 'perfect'
    if (a.assonant !== null && a.assonant === b.assonant) return 'assonant'
    return null
  }
  for (let i = 0; i < counted.length; i++) {
    if (keys[i].consonant === null && keys[i].assonant === null) continue
    for (let j = i + 1; j < counted.length && j <= i + distance; j++) {
      if (lower[i] === lower[j]) continue
      const kind = pairKind(i, j)
      if (!kind || options.ignoredPairs.has(ignoredPairKey(lower[i], lower[j]))) continue
      const key = kind === 'perfect' && options.mode !== 'asonante' ? keys[i].consonant! : keys[i].assonant!
      for (const [x, y] of [
        [i, j],
        [j, i],
      ]) {
        pairs[x].partners.push(y)
        if (kind === 'perfect') pairs[x].perfect = true
        if (!pairs[x].key || kind === 'perfect') pairs[x].key = key
      }
    }
  }
  const marks: AnalysisMark[] = []
  counted.forEach((token, i) => {
    const p = pairs[i]
    if (p.partners.length === 0) return
    if (only && (token.offset < only.from || token.offset >= only.to)) return
    const assonantOnly = options.mode === 'ambos' && !p.perfect
    marks.push({
      from: token.offset,
      to: token.end,
      cls: assonantOnly ? 'rhyme-mark-assonant' : 'rhyme-mark',
      kind: 'rhyme',
      group: `rhyme:${p.key}`,
      params: {
        word: token.surface,
        group: p.key,
        partner: counted[Math.min(...p.partners)].surface,
        count: p.partners.length,
      },
    })
  })
  return marks
}
