// What a check answers: ranges of the joined text with the class that draws them, the group
// that lights up together on hover, and the tooltip's kind and values.

export type MarkKind =
  | 'repetition'
  | 'rhyme'
  | 'adjective'
  | 'adverb'
  | 'gerund'
  | 'multipleSpaces'
  | 'grammar'
  | StructureKind

export type StructureKind =
  | 'skeleton'
  | 'openings'
  | 'length'
  | 'adverbPileup'
  | 'nominal'
  | 'gerundFreq'
  | 'adjPosition'
  | 'ingOpener'
  | 'stackedPrepositions'
  | 'filterWords'
  | 'proDrop'
  | 'asClause'
  | 'but'

export interface AnalysisMark {
  from: number
  to: number
  cls: string
  kind: MarkKind
  /** Marks of one group light up together. */
  group: string
  /** Values the tooltip text names. */
  params: Record<string, string | number>
}
