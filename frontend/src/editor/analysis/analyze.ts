// The checks over a text model, each answering its marks for the whole text or for the span a
// change touched (widened by the check's distance).
import { EngineCaches } from './caches'
import type { AnalysisMark, StructureKind } from './marks'
import { alignTags, posMarks, type SentenceTags } from './partOfSpeech'
import { countedTokens, repetitionMarks } from './repetition'
import { rhymeMarks, type RhymeMode } from './rhyme'
import { multipleSpaceMarks } from './spaces'
import { stopwordSet } from './stopwords'
import { structureMarks, structureMarksAround } from './structure'
import { tokenIndexAt, type Sentence, type TextModel } from './textModel'

export type CheckName = 'repetition' | 'rhyme' | 'pos' | 'structure' | 'spaces'
export const CHECK_NAMES: readonly CheckName[] = ['repetition', 'rhyme', 'pos', 'structure', 'spaces']

export interface AnalysisSettings {
  repetition: boolean
  rhyme: boolean
  adjective: boolean
  adverb: boolean
  gerund: boolean
  multipleSpaces: boolean
  structure: ReadonlySet<StructureKind>
  repetitionDistance: number
  includeProperNouns: boolean
  posAwareRepetition: boolean
  stopwordsEn: readonly unknown[]
  stopwordsEs: readonly unknown[]
  rhymeDistance: number
  rhymeMinTail: number
  rhymeMode: RhymeMode
}

export function checkEnabled(check: CheckName, s: AnalysisSettings): boolean {
  switch (check) {
    case 'repetition':
      return s.repetition
    case 'rhyme':
      return s.rhyme
    case 'pos':
      return s.adjective || s.adverb || s.gerund
    case 'structure':
      return s.structure.size > 0
    case 'spaces':
      return s.multipleSpaces
  }
}

/** The marks of one run and the span of the joined text they replace (null: everything). */
export interface CheckResult {
  marks: AnalysisMark[]
  span: { from: number; to: number } | null
}

export interface RunContext {
  model: TextModel
  lang: string
  settings: AnalysisSettings
  engines: EngineCaches
  ignoredLemmas: ReadonlySet<string>
  ignoredRhymePairs: ReadonlySet<string>
  /** The changed range in joined-text offsets, or null for a full run. */
  changed: { from: number; to: number } | null
  /** True once the text changed after the run started: its marks would be thrown away. */
  stale?: () => boolean
}

/** Thrown by a run that finds, on an engine's answer, that the text changed meanwhile. */
export class StaleRun extends Error {
  constructor() {
    super('the text changed while the check ran')
  }
}

/** `answer`, unless the text changed while it was awaited: then the run stops before reading it. */
async function fresh<T>(ctx: RunContext, answer: Promise<T>): Promise<T> {
  const value = await answer
  if (ctx.stale?.()) throw new StaleRun()
  return value
}

const words = (model: TextModel, s: Sentence) => model.tokens.slice(s.start, s.end).map((t) => t.surface)

/**
 * The raw tokens to examine and the span whose marks are replaced, so that every counted token
 * in the span has all tokens within `distance` counted tokens of it in the examined slice.
 */
async function pairWindow(
  ctx: RunContext,
  distance: number,
  stop: Set<string>,
): Promise<{ from: number; to: number; span: { from: number; to: number } | null; lemmaOf: (w: string) => string }> {
  const { tokens } = ctx.model
  const d = Math.max(1, Math.floor(distance))
  const lang = ctx.lang
  if (!ctx.changed) {
    const lemmaOf = await fresh(ctx, ctx.engines.lemmas(lang, tokens.map((t) => t.surface)))
    return { from: 0, to: tokens.length, span: null, lemmaOf }
  }
  const r0 = tokenIndexAt(tokens, ctx.changed.from)
  const r1 = Math.max(r0, tokenIndexAt(tokens, ctx.changed.to))
  let margin = 4 * d + 16
  for (;;) {
    const from = Math.max(0, r0 - margin)
    const to = Math.min(tokens.length, r1 + margin)
    const slice = tokens.slice(from, to)
    const lemmaOf = await fresh(ctx, ctx.engines.lemmas(lang, slice.map((t) => t.surface)))
    const counted = countedTokens(slice, lemmaOf, stop, ctx.settings.includeProperNouns)
    // A token that touches the change counts as changed: a letter deleted at its end or its
    // start leaves it ending or starting right at the change.
    const c0 = counted.findIndex((c) => c.token.end >= ctx.changed!.from)
    const first = c0 < 0 ? counted.length : c0
    let c1 = counted.findIndex((c) => c.token.offset > ctx.changed!.to)
    if (c1 < 0) c1 = counted.length
    c1 = Math.max(c1, first)
    const lowOk = from === 0 || first - 2 * d >= 0
    const highOk = to === tokens.length || c1 + 2 * d <= counted.length
    if (lowOk && highOk) {
      const spanFrom = first - d > 0 ? counted[first - d].token.offset : from === 0 ? 0 : slice[0].offset
      const spanTo =
        c1 + d < counted.length ? counted[c1 + d].token.offset : to === tokens.length ? Number.MAX_SAFE_INTEGER : tokens[to - 1].end
      return { from, to, span: { from: spanFrom, to: spanTo }, lemmaOf }
    }
    margin *= 2
  }
}

/** The index of the sentence holding `offset` (or the next one). */
function sentenceIndexAt(model: TextModel, offset: number): number {
  const t = tokenIndexAt(model.tokens, offset)
  let lo = 0
  let hi = model.sentences.length - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (model.sentences[mid].start <= t) lo = mid
    else hi = mid - 1
  }
  return lo
}

/** The index of the block holding joined-text offset `offset`. */
function blockIndexAt(model: TextModel, offset: number): number {
  const starts = model.blockStarts
  let lo = 0
  let hi = starts.length - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (starts[mid] <= offset) lo = mid
    else hi = mid - 1
  }
  return Math.max(0, lo)
}

/** The tags of `sentences`, or null when the tagger gave none. */
async function tagsFor(ctx: RunContext, sentences: readonly Sentence[]): Promise<((x: Sentence) => SentenceTags) | null> {
  if (sentences.length === 0) return null
  const lookup = await fresh(
    ctx,
    ctx.engines.sentenceTags(
      ctx.lang,
      sentences.map((x) => words(ctx.model, x)),
    ),
  )
  if (!lookup) return null
  return (x: Sentence) => {
    const w = words(ctx.model, x)
    return alignTags(w, lookup(w))
  }
}

const inSpan = (marks: AnalysisMark[], span: { from: number; to: number } | null) =>
  span ? marks.filter((m) => m.from >= span.from && m.from < span.to) : marks

/** Runs one check. */
export async function runCheck(check: CheckName, ctx: RunContext): Promise<CheckResult> {
  const { model, settings: s, lang } = ctx
  switch (check) {
    case 'repetition': {
      const stop = stopwordSet(lang, lang === 'es' ? s.stopwordsEs : s.stopwordsEn, s.posAwareRepetition)
      const w = await pairWindow(ctx, s.repetitionDistance, stop)
      const marks = repetitionMarks(model.tokens.slice(w.from, w.to), w.lemmaOf, {
        distance: s.repetitionDistance,
        stopwords: stop,
        includeProperNouns: s.includeProperNouns,
        ignored: ctx.ignoredLemmas,
      })
      return { marks: inSpan(marks, w.span), span: w.span }
    }
    case 'rhyme': {
      const stop = stopwordSet(lang, lang === 'es' ? s.stopwordsEs : s.stopwordsEn, false)
      const w = await pairWindow(ctx, s.rhymeDistance, stop)
      const counted = countedTokens(model.tokens.slice(w.from, w.to), w.lemmaOf, stop, s.includeProperNouns).map(
        (c) => c.token,
      )
      const keysOf = await fresh(
        ctx,
        ctx.engines.rhymeKeys(
          lang,
          counted.map((t) => t.surface),
        ),
      )
      const marks = rhymeMarks(counted, keysOf, {
        distance: s.rhymeDistance,
        minTail: s.rhymeMinTail,
        mode: s.rhymeMode,
        ignoredPairs: ctx.ignoredRhymePairs,
      })
      return { marks: inSpan(marks, w.span), span: w.span }
    }
    case 'pos': {
      // Tags belong to one sentence each: a change re-tags the sentences it touched, with one
      // more on either side (a typed end mark may split or join sentences).
      const all = model.sentences
      let first = 0
      let last = all.length
      if (ctx.changed && all.length > 0) {
        first = Math.max(0, sentenceIndexAt(model, ctx.changed.from) - 1)
        last = Math.min(all.length, sentenceIndexAt(model, ctx.changed.to) + 2)
      }
      const picked = all.slice(first, last)
      const tagsOf = await tagsFor(ctx, picked)
      const marks = tagsOf ? posMarks(model.tokens, picked, tagsOf, s) : []
      if (!ctx.changed) return { marks, span: null }
      const from = first === 0 ? 0 : model.tokens[all[first].start].offset
      const to = last >= all.length ? Number.MAX_SAFE_INTEGER : model.tokens[all[last].start].offset
      return { marks, span: { from, to } }
    }
    case 'structure': {
      const input = { tokens: model.tokens, sentences: model.sentences, lang, enabled: s.structure }
      const all = model.sentences
      if (!ctx.changed || all.length === 0) {
        const tagsOf = await tagsFor(ctx, all)
        return { marks: structureMarks({ ...input, tagsOf }), span: null }
      }
      // As for tags: the sentences the change touched, with one more on either side.
      const around = await structureMarksAround(
        input,
        {
          first: Math.max(0, sentenceIndexAt(model, ctx.changed.from) - 1),
          end: Math.min(all.length, sentenceIndexAt(model, ctx.changed.to) + 2),
        },
        (picked) => tagsFor(ctx, picked),
      )
      const from = around.first === 0 ? 0 : model.tokens[all[around.first].start].offset
      const to = around.end >= all.length ? Number.MAX_SAFE_INTEGER : model.tokens[all[around.end].start].offset
      return { marks: around.marks, span: { from, to } }
    }
    case 'spaces': {
      // Runs of spaces stay inside one block: a change re-reads the blocks it touched.
      if (!ctx.changed) return { marks: multipleSpaceMarks(model.blocks, model.blockStarts), span: null }
      const first = blockIndexAt(model, ctx.changed.from)
      const last = blockIndexAt(model, ctx.changed.to)
      const marks = multipleSpaceMarks(model.blocks, model.blockStarts, first, last + 1)
      const to = last + 1 < model.blocks.length ? model.blockStarts[last + 1] : Number.MAX_SAFE_INTEGER
      return { marks, span: { from: first === 0 ? 0 : model.blockStarts[first], to } }
    }
  }
}
