// Writing analysis in the editor: prose patterns marked over the text and typographic typing.
export { analysisExtension, analysisKey, analysisMarksAt, docText } from './plugin'
export type { AnalysisOptions } from './plugin'
export { smartTypographyExtension } from './smartTypography'
export { EngineCaches, LruCache, LEMMA_CACHE_LIMIT, type AnalysisEngines } from './caches'
export { CHECK_NAMES, checkEnabled, runCheck, type AnalysisSettings, type CheckName } from './analyze'
export { STRUCTURE_RULES, WORD_ONLY_RULES } from './structure'
export { ignoredPairKey, type RhymeMode } from './rhyme'
export type { MarkKind, StructureKind } from './marks'
