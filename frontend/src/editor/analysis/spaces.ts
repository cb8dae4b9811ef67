// Runs of two or more spaces.
import type { AnalysisMark } from './marks'
import type { ModelBlock } from './textModel'

/** The runs in blocks `first` to `end` (all by default). */
export function multipleSpaceMarks(blocks: readonly ModelBlock[], blockStarts: readonly number[], first = 0, end = blocks.length): AnalysisMark[] {
  const marks: AnalysisMark[] = []
  for (let i = first; i < end; i++) {
    const b = blocks[i]
    for (const m of b.text.matchAll(/ {2,}/g)) {
      const from = blockStarts[i] + (m.index ?? 0)
      marks.push({
        from,
        to: from + m[0].length,
        cls: 'multispace-mark',
        kind: 'multipleSpaces',
        group: 'multipleSpaces',
        params: { count: m[0].length },
      })
    }
  }
  return marks
}
