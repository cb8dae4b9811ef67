// The marks an editor keeps up to date edit by edit (each run re-reading only the neighbourhood
// of a change, a long text a stretch at a time) against the marks a fresh editor draws for the
// same text in one full run: after any series of edits they must be the same.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { Editor } from '@tiptap/core'
import { Node } from '@tiptap/pm/model'
import { TextSelection } from '@tiptap/pm/state'
import { bodyExtensions, parseBody } from '../../src/editor'
import { EngineCaches, type AnalysisEngines } from '../../src/editor/analysis/caches'
import { analysisExtension, analysisKey, type AnalysisSettings } from '../../src/editor/analysis'
import type { StructureKind } from '../../src/editor/analysis/marks'

const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) })
Range.prototype.getBoundingClientRect = rect as unknown as Range['getBoundingClientRect']
Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']
Element.prototype.scrollIntoView = () => {}

const EVERY_RULE: StructureKind[] = [
  'skeleton', 'openings', 'length', 'adverbPileup', 'nominal', 'gerundFreq', 'adjPosition', 'ingOpener',
  'stackedPrepositions', 'filterWords', 'proDrop', 'asClause', 'but',
]

const SETTINGS: AnalysisSettings = {
  repetition: true,
  rhyme: true,
  adjective: true,
  adverb: true,
  gerund: true,
  multipleSpaces: true,
  structure: new Set(EVERY_RULE),
  repetitionDistance: 6,
  includeProperNouns: false,
  posAwareRepetition: false,
  stopwordsEn: ['the', 'a', 'and'],
  stopwordsEs: [],
  rhymeDistance: 5,
  rhymeMinTail: 2,
  rhymeMode: 'consonante',
}

// Engines that answer from the word alone, so that both editors get the same answers.
const uposOf = (w: string) =>
  /^(he|she|they|it)$/i.test(w) ? 'PRON'
  : /ly$/.test(w) ? 'ADV'
  : /^(ran|walked|saw|was|waited|sang|felt|heard)$/.test(w) ? 'VERB'
  : /ing$/.test(w) ? 'VERB'
  : /^(the|a)$/i.test(w) ? 'DET'
  : /^(in|on|under|over|by|of)$/.test(w) ? 'ADP'
  : /^(old|cold|dark|quiet)$/.test(w) ? 'ADJ'
  : 'NOUN'
// With `latency`, each answer comes that many milliseconds after the question, as the native
// engines' answers come a turn or more later, so that edits land while runs wait for them.
const engines = (latency = 0): AnalysisEngines => {
  const later = <T,>(answer: T): Promise<T> => (latency > 0 ? new Promise((r) => setTimeout(() => r(answer), latency)) : Promise.resolve(answer))
  return {
    lemmatize: async (_l, tokens) => later(tokens.map((t) => t.toLowerCase().replace(/(ed|s)$/, ''))),
    rhymeKeys: async (items) => later(items.map(({ word }) => ({ consonant: word.slice(-3), assonant: null }))),
    posTag: async (_l, sentences) =>
      later(sentences.map((s) => s.map((word) => ({ word, upos: uposOf(word), is_adverb_heuristic: /ly$/.test(word), is_gerund: /ing$/.test(word) })))),
  }
}

const WORDS = (
  'the a and of in by she he it was walked waited saw felt heard rain light door river stone house road night ' +
  'slowly quietly really singing running old cold dark quiet lantern garden but as'
).split(' ')

let seed = 1
const rnd = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed / 2147483648
}
const pick = <T,>(a: readonly T[]): T => a[Math.floor(rnd() * a.length)]!

function sentence(): string {
  const n = 3 + Math.floor(rnd() * 9)
  const w = Array.from({ length: n }, () => pick(WORDS))
  return w.join(rnd() < 0.05 ? '  ' : ' ').replace(/^./, (c) => c.toUpperCase()) + pick(['.', '.', '!', '?'])
}
function chapter(paragraphs: number): string {
  const blocks: string[] = []
  for (let i = 0; i < paragraphs; i++) {
    if (i % 7 === 3) blocks.push(`## ${pick(WORDS)} ${pick(WORDS)}`)
    blocks.push(Array.from({ length: 2 + Math.floor(rnd() * 5) }, sentence).join(' '))
  }
  return blocks.join('\n\n') + '\n'
}

const editors: Editor[] = []
function mount(body: string, stretchUnits?: number, latency = 0): Editor {
  const element = document.createElement('div')
  document.body.appendChild(element)
  const editor = new Editor({
    element,
    extensions: [
      ...bodyExtensions(),
      analysisExtension({
        settings: () => SETTINGS,
        language: () => 'en',
        engines: new EngineCaches(engines(latency)),
        ignoredLemmas: new Set(),
        ignoredRhymePairs: new Set(),
        tooltip: (kind) => ({ title: kind, text: '' }),
        delays: { repetition: 30, rhyme: 30, pos: 40, structure: 50, spaces: 0 },
        stretchUnits,
      }),
    ],
  })
  editors.push(editor)
  const doc = parseBody(body, editor.schema)
  editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, doc.content))
  return editor
}

/** Every mark drawn, in document order, with what it draws and says. */
function marksOf(editor: Editor): string[] {
  const set = analysisKey.getState(editor.state)?.decorations
  return (set?.find() ?? [])
    .map((d) => {
      const attrs = (d as unknown as { type: { attrs: Record<string, string> } }).type.attrs
      return `${d.from}-${d.to} ${String(d.spec.check)} ${attrs.class} ${attrs['data-analysis-group']} ${attrs['data-analysis-params']}`
    })
    .sort()
}

/** A random edit of the kinds typing makes: words typed or deleted, paragraphs split and joined. */
function randomEdit(editor: Editor): void {
  const { state } = editor
  const size = state.doc.content.size
  let pos = 1 + Math.floor(rnd() * (size - 1))
  while (pos < size && !state.doc.resolve(pos).parent.isTextblock) pos++
  if (pos >= size) return
  const kind = rnd()
  const tr = state.tr
  if (kind < 0.4) tr.insertText(pick([`${pick(WORDS)} `, ` ${pick(WORDS)}`, '. ', 'ly', 'ing', '  ']), pos)
  else if (kind < 0.65) {
    const end = Math.min(pos + 1 + Math.floor(rnd() * 12), state.doc.resolve(pos).end())
    if (end > pos) tr.delete(pos, end)
  } else if (kind < 0.8) tr.split(pos)
  else if (kind < 0.9) {
    // Joins the paragraph with the one before it, as Backspace at its start does.
    const $pos = state.doc.resolve(pos)
    const start = $pos.before()
    if (start > 0 && state.doc.resolve(start).nodeBefore?.isTextblock) tr.join(start)
  } else tr.setSelection(TextSelection.create(state.doc, pos)).insertText(sentence() + ' ')
  if (tr.docChanged) editor.view.dispatch(tr)
}

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
  for (const e of editors.splice(0)) e.destroy()
  document.body.innerHTML = ''
})

describe('marks kept up to date edit by edit', () => {
  it.each([
    // A short text checked in one stretch, and long ones checked a stretch at a time.
    ['a short text', 12, undefined, 11, 0],
    ['a long text in stretches', 36, 500, 12, 0],
    ['a long text in short stretches', 24, 120, 13, 0],
    // Runs overtaken by an edit while they wait for an engine stop there and are asked for again.
    ['a long text in stretches, the engines answering late', 36, 500, 14, 25],
  ])('%s: equal a full run of the same text after random edits', async (_name, paragraphs, stretch, start, latency) => {
    seed = start
    const body = chapter(paragraphs)
    const editor = mount(body, stretch, latency)
    await vi.advanceTimersByTimeAsync(2000)
    const first = marksOf(editor)
    expect(first.length).toBeGreaterThan(20)
    for (let round = 0; round < 6; round++) {
      // Edits typed fast, some between runs and some while runs are under way.
      const edits = 1 + Math.floor(rnd() * 8)
      for (let i = 0; i < edits; i++) {
        randomEdit(editor)
        await vi.advanceTimersByTimeAsync(Math.floor(rnd() * 60))
      }
      await vi.advanceTimersByTimeAsync(2000)
      const fresh = mount('', Number.MAX_SAFE_INTEGER)
      const same = Node.fromJSON(fresh.schema, editor.state.doc.toJSON())
      fresh.view.dispatch(fresh.state.tr.replaceWith(0, fresh.state.doc.content.size, same.content))
      await vi.advanceTimersByTimeAsync(2000)
      expect(marksOf(editor), `round ${round}`).toEqual(marksOf(fresh))
      fresh.destroy()
    }
    // Every kind of check drew something.
    const checks = new Set(marksOf(editor).map((m) => m.split(' ')[1]))
    expect([...checks].sort()).toEqual(['pos', 'repetition', 'rhyme', 'spaces', 'structure'])
  }, 120000)
})
