// A document cut into the sentences read aloud, each with where it stands in the editor so the
// sentence being read can be lit up.
import type { Node as PmNode } from '@tiptap/pm/model'
import { forEachTextBlock, textWithLeaves } from '../editor/textBlocks'

export interface Sentence {
  text: string
  /** Editor positions of the sentence's first character and just after its last. */
  from: number
  to: number
}

// Something a voice can say: a letter or a digit.
const SAYABLE = /[\p{L}\p{N}]/u

/**
 * The sentences of `doc` in reading order, block by block (a heading or a list item is a
 * sentence of its own even without a full stop), cut with the language's sentence rules.
 * Blanks around a sentence are left out; pieces with nothing to say (a lone dash, an image)
 * are skipped.
 */
export function documentSentences(doc: PmNode, lang: string): Sentence[] {
  const out: Sentence[] = []
  const segmenter = new Intl.Segmenter(lang || undefined, { granularity: 'sentence' })
  forEachTextBlock(doc, (_node, pos, units) => {
    // A line break or any other inline leaf reads as a blank.
    const text = textWithLeaves(units, ' ')
    const at = units.local
    for (const seg of segmenter.segment(text)) {
      const raw = seg.segment
      const lead = raw.length - raw.trimStart().length
      const body = raw.trim()
      if (body === '' || !SAYABLE.test(body)) continue
      const first = seg.index + lead
      const last = first + body.length - 1
      out.push({ text: body.replace(/\s+/g, ' '), from: pos + at[first]!, to: pos + at[last]! + 1 })
    }
  })
  return out
}

/** The sentence to start at: the one holding `cursor`, else the first after it, else the first. */
export function startIndex(sentences: readonly Sentence[], cursor: number): number {
  const i = sentences.findIndex((s) => cursor < s.to)
  return i < 0 ? 0 : i
}
