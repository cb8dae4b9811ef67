// Plain-text helpers shared by the editor and the document store.

/**
 * The form of a body used to decide whether two bodies are the same text: line ends
 * unified to LF, trailing white space removed from every line, then trailing and leading
 * line breaks removed.
 */
export function normalizeBody(body: string): string {
  const lines = body.replace(/\r\n?/g, '\n').split('\n').map((line) => line.replace(/\s+$/u, ''))
  return lines.join('\n').replace(/\n+$/, '').replace(/^\n+/, '')
}

/** True when two bodies differ only in line ends, trailing white space and outer blank lines. */
export function sameText(a: string, b: string): boolean {
  return a === b || normalizeBody(a) === normalizeBody(b)
}

/** The number of runs of non-white-space in the trimmed text; 0 for empty text. */
export function countWords(text: string): number {
  const trimmed = text.trim()
  if (trimmed === '') return 0
  let count = 0
  let inWord = false
  for (let i = 0; i < trimmed.length; i++) {
    const c = trimmed.charCodeAt(i)
    const space = c === 32 || (c >= 9 && c <= 13) || c === 160 || (c > 127 && /\s/u.test(trimmed[i]!))
    if (space) inWord = false
    else if (!inWord) {
      inWord = true
      count++
    }
  }
  return count
}
