// Writing-analysis marks on a 50,000-word chapter, every switch on, in node with a jsdom page:
// a keystroke with the marks plugin in place, the incremental re-check of each check after it,
// and one full run of every check, the last against GNU `diction` and `style` on the same text.
// The language engines answer at once from small tables, so the figures are the page's own work.
// Bundled by ./run with esbuild; argv: <frontend dir> <output dir>.
import { spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { performance } from 'node:perf_hooks'
import { installPage } from '../support/page'

const frontendDir = process.argv[2]!
const outDir = process.argv[3]!
installPage(frontendDir)

const { Editor } = await import('@tiptap/core')
const { bodyExtensions, parseBody } = await import('../../frontend/src/editor/index')
const analysis = await import('../../frontend/src/editor/analysis/index')
const { docText } = await import('../../frontend/src/editor/analysis/plugin')

// ---- a generated chapter: plain paragraphs of varied sentences ----

let seed = 7
function rnd(): number {
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed / 2147483648
}
const VOCAB = (
  'she he they it the a of in on by with as but was were had felt saw thought slowly quickly softly ' +
  'running walking waiting river lantern harbour window stairs garden morning silence letter shadow ' +
  'bright narrow cold heavy pale distant quiet old small turned opened carried listened whispered'
).split(' ')
function chapterText(target: number): string {
  const paras: string[] = []
  let words = 0
  while (words < target) {
    const sentences: string[] = []
    for (let s = 0, m = 2 + Math.floor(rnd() * 5); s < m; s++) {
      const n = 5 + Math.floor(rnd() * 14)
      const ws = Array.from({ length: n }, () => VOCAB[Math.floor(rnd() * VOCAB.length)]!)
      words += n
      sentences.push(ws[0]!.charAt(0).toUpperCase() + ws[0]!.slice(1) + ' ' + ws.slice(1).join(rnd() < 0.02 ? '  ' : ' ') + '.')
    }
    paras.push(sentences.join(' '))
  }
  return paras.join('\n\n') + '\n'
}

// Engines answering from tables: every word its own lemma, rhyme keys from the last letters,
// tags from the word's ending.
const tagOf = (w: string) =>
  /ly$/.test(w) ? 'ADV' : /ing$/.test(w) ? 'VERB' : /ed$|^(was|were|had|felt|saw|thought)$/.test(w) ? 'VERB' : /^(of|in|on|by|with|as)$/.test(w) ? 'ADP' : 'NOUN'
const engines = new analysis.EngineCaches({
  lemmatize: async (_lang, tokens) => tokens,
  rhymeKeys: async (items) => items.map(({ word }) => ({ consonant: word.slice(-3), assonant: word.replace(/[^aeiou]/g, '').slice(-2) })),
  posTag: async (_lang, sentences) =>
    sentences.map((s) => s.map((word) => ({ word, upos: tagOf(word.toLowerCase()), is_adverb_heuristic: /ly$/.test(word), is_gerund: /ing$/.test(word) }))),
})
const settings: import('../../frontend/src/editor/analysis/index').AnalysisSettings = {
  repetition: true,
  rhyme: true,
  adjective: true,
  adverb: true,
  gerund: true,
  multipleSpaces: true,
  structure: new Set(Object.keys(analysis.STRUCTURE_RULES) as never[]),
  repetitionDistance: 10,
  includeProperNouns: false,
  posAwareRepetition: false,
  stopwordsEn: [],
  stopwordsEs: [],
  rhymeDistance: 10,
  rhymeMinTail: 1,
  rhymeMode: 'ambos',
}

function median(values: number[]): number {
  const v = values.slice().sort((a, b) => a - b)
  const n = v.length
  return n % 2 ? v[(n - 1) / 2]! : (v[n / 2 - 1]! + v[n / 2]!) / 2
}

const text = chapterText(50000)
mkdirSync(outDir, { recursive: true })
const textPath = join(outDir, 'chapter.txt')
writeFileSync(textPath, text)

const element = document.createElement('div')
document.body.appendChild(element)
const editor = new Editor({
  element,
  extensions: [
    ...bodyExtensions(),
    analysis.analysisExtension({
      settings: () => settings,
      language: () => 'en',
      engines,
      ignoredLemmas: new Set(),
      ignoredRhymePairs: new Set(),
      tooltip: () => ({ title: '', text: '' }),
      // The plugin's own runs stay out of the keystroke figure; runs are timed below.
      delays: { repetition: 1e9, rhyme: 1e9, pos: 1e9, structure: 1e9, spaces: 1e9 },
    }),
  ],
})
const doc = parseBody(text, editor.schema)
editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, doc.content).setMeta('addToHistory', false))

const run = (check: import('../../frontend/src/editor/analysis/index').CheckName, changed: { from: number; to: number } | null) =>
  analysis.runCheck(check, {
    model: docText(editor.state.doc).model,
    lang: 'en',
    settings,
    engines,
    ignoredLemmas: new Set(),
    ignoredRhymePairs: new Set(),
    changed,
  })

// A full run of every check, warm (engine answers cached), median of 5.
for (const c of analysis.CHECK_NAMES) await run(c, null)
const fullTimes: number[] = []
let marks = 0
for (let i = 0; i < 5; i++) {
  const t0 = performance.now()
  marks = 0
  for (const c of analysis.CHECK_NAMES) marks += (await run(c, null)).marks.length
  fullTimes.push(performance.now() - t0)
}

// Typing in the middle: the keystroke itself, then each check's incremental run over the change.
let pos = Math.floor(editor.state.doc.content.size / 2)
while (!editor.state.doc.resolve(pos).parent.isTextblock) pos++
const keyTimes: number[] = []
const recheck: Record<string, number[]> = {}
const typed = 'the lantern swung slowly '
for (let i = 0; i < 100; i++) {
  const t0 = performance.now()
  editor.view.dispatch(editor.state.tr.insertText(typed[i % typed.length]!, pos))
  keyTimes.push(performance.now() - t0)
  const model = docText(editor.state.doc).model
  const offset = model.tokens.find((t) => t.end >= model.tokens[Math.floor(model.tokens.length / 2)]!.offset)!.offset
  for (const c of analysis.CHECK_NAMES) {
    const t1 = performance.now()
    await run(c, { from: offset, to: offset + 1 })
    ;(recheck[c] ??= []).push(performance.now() - t1)
  }
  pos++
}

console.log(`analysis chapter words: ${docText(editor.state.doc).model.tokens.length} words`)
console.log(`analysis marks: ${marks} marks`)
console.log(`analysis keystroke median: ${median(keyTimes).toFixed(3)} ms`)
for (const c of analysis.CHECK_NAMES) console.log(`analysis re-check ${c} median: ${median(recheck[c]!).toFixed(3)} ms`)
const fullMs = median(fullTimes)
console.log(`analysis full run median: ${fullMs.toFixed(2)} ms`)

// GNU diction and style read the same text, each run once per measurement, median of 5.
const peerTimes: number[] = []
let peerOk = true
for (let i = 0; i < 5 && peerOk; i++) {
  const t0 = performance.now()
  const a = spawnSync('diction', ['-s', textPath], { stdio: ['ignore', 'ignore', 'ignore'] })
  const b = spawnSync('style', [textPath], { stdio: ['ignore', 'ignore', 'ignore'] })
  if (a.error || b.error || a.status === null || b.status === null) peerOk = false
  else peerTimes.push(performance.now() - t0)
}
if (peerOk && peerTimes.length) {
  const p = median(peerTimes)
  console.log(`analysis diction and style median: ${p.toFixed(2)} ms`)
  console.log(`analysis ratio vs diction+style: ${(fullMs / p).toFixed(2)}`)
} else {
  console.error('analysis: diction or style did not run; no comparison')
}
editor.destroy()
process.exit(0)
