// Typographic characters in place of plain typing: dashes, ellipses, symbols, arrows and
// curly quotes (angle quotes in Spanish).

export interface Replacement {
  /** Characters before the cursor to remove. */
  remove: number
  insert: string
}

// Characters after which a quote opens.
const OPENERS = new Set(['(', '[', '{', '¿', '¡', '—', '-'])
const SYMBOLS: [RegExp, string][] = [
  [/\(c$/i, '©'],
  [/\(r$/i, '®'],
  [/\(tm$/i, '™'],
]

const isLetter = (ch: string | undefined) => ch !== undefined && /\p{L}/u.test(ch)
const opensAfter = (ch: string | undefined) => ch === undefined || /\s/u.test(ch) || OPENERS.has(ch)

/**
 * What typing `typed` does with `before` (the text of the block before the cursor) and
 * `after` (the text after it): a replacement, or null to type it as is.
 */
export function smartReplacement(before: string, typed: string, after: string, lang: string): Replacement | null {
  const last = before ? Array.from(before).pop() : undefined
  switch (typed) {
    case '-':
      return last === '-' ? { remove: 1, insert: '—' } : null
    case '.':
      return before.endsWith('..') ? { remove: 2, insert: '…' } : null
    case '>':
      return last === '-' ? { remove: 1, insert: '→' } : null
    case ')':
      for (const [re, symbol] of SYMBOLS) {
        const m = re.exec(before)
        if (m) return { remove: m[0].length, insert: symbol }
      }
      return null
    case '"': {
      const open = opensAfter(last)
      if (lang === 'es') return { remove: 0, insert: open ? '«' : '»' }
      return { remove: 0, insert: open ? '“' : '”' }
    }
    case "'": {
      if (isLetter(last) && isLetter(Array.from(after)[0])) return { remove: 0, insert: '’' }
      return { remove: 0, insert: opensAfter(last) ? '‘' : '’' }
    }
    default:
      return null
  }
}
