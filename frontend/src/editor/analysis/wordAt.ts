// The word under a document position and the replacement of a word keeping its capital.
import type { EditorState } from '@tiptap/pm/state'

const WORD_RE = /[\p{L}\p{N}](?:[\p{L}\p{N}'’-]*[\p{L}\p{N}])?/gu

/** The word (letters, digits, inner apostrophes and hyphens) touching `pos`, or null. */
export function wordAt(state: EditorState, pos: number): { from: number; to: number; word: string } | null {
  const $pos = state.doc.resolve(pos)
  const parent = $pos.parent
  if (!parent.isTextblock || parent.type.spec.code) return null
  const start = $pos.start()
  const text = state.doc.textBetween(start, $pos.end(), undefined, '\uFFFC')
  const offset = pos - start
  for (const m of text.matchAll(WORD_RE)) {
    const from = m.index ?? 0
    if (from <= offset && offset <= from + m[0].length) {
      if (/^\p{N}+$/u.test(m[0])) return null
      return { from: start + from, to: start + from + m[0].length, word: m[0] }
    }
  }
  return null
}

/** `replacement` capitalised like `original` (a capital first letter carries over). */
export function matchCase(original: string, replacement: string): string {
  const first = original.charAt(0)
  if (first && first !== first.toLowerCase() && replacement) {
    return replacement.charAt(0).toUpperCase() + replacement.slice(1)
  }
  return replacement
}
