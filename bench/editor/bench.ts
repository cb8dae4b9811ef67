// The editor with a 50,000-word chapter, in node with a jsdom page: the time one keystroke
// takes (editor transaction, body serialisation, store update) and the time to open the
// chapter (read the body into the editor), the latter against pandoc reading the same body.
// Bundled by ./run with esbuild; argv: <frontend dir> <output dir>.
import { spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { performance } from 'node:perf_hooks'
import { installPage } from '../support/page'
import { NAMES, WORDS, seededRandom } from '../support/words.mjs'

const frontendDir = process.argv[2]!
const outDir = process.argv[3]!
installPage(frontendDir)

const { Editor } = await import('@tiptap/core')
const { reactive } = await import('vue')
const { bodyExtensions, parseBody, serializeBody, plainText, countWords } = await import('../../frontend/src/editor/index')
const { bodyWordCount, bodyWordCounter } = await import('../../frontend/src/editor/wordCount')

// ---- a generated chapter ----

const rnd = seededRandom(20240611)
const pick = <T>(a: readonly T[]): T => a[Math.floor(rnd() * a.length)]!

function sentence(): string {
  const n = 6 + Math.floor(rnd() * 16)
  const words: string[] = []
  for (let i = 0; i < n; i++) {
    let w = rnd() < 0.05 ? pick(NAMES) : pick(WORDS)
    if (rnd() < 0.03) w = `*${w}*`
    else if (rnd() < 0.005) w = `**${w}**`
    words.push(w)
    if (i > 2 && i < n - 2 && rnd() < 0.08) words[words.length - 1] += ','
  }
  const text = words.join(' ')
  const s = text[0]!.toUpperCase() + text.slice(1) + pick(['.', '.', '.', '?', '!', '…'])
  return rnd() < 0.15 ? `“${s}” ${pick(NAMES)} said.` : s
}

function chapter(targetWords: number): string {
  const blocks: string[] = []
  let words = 0
  let sinceHeading = 0
  while (words < targetWords) {
    if (sinceHeading > 30 + Math.floor(rnd() * 20)) {
      blocks.push(rnd() < 0.5 ? `## ${pick(WORDS)} ${pick(WORDS)}` : '* * *')
      sinceHeading = 0
    }
    const sentences: string[] = []
    const m = 2 + Math.floor(rnd() * 6)
    for (let i = 0; i < m; i++) sentences.push(sentence())
    const para = sentences.join(' ')
    words += countWords(para)
    blocks.push(para)
    sinceHeading++
  }
  return blocks.join('\n\n') + '\n'
}

// ---- measurement ----

function median(values: number[]): number {
  const v = values.slice().sort((a, b) => a - b)
  const n = v.length
  return n % 2 ? v[(n - 1) / 2]! : (v[n / 2 - 1]! + v[n / 2]!) / 2
}

const body = chapter(50000)
mkdirSync(outDir, { recursive: true })
const bodyPath = join(outDir, 'chapter.md')
writeFileSync(bodyPath, body)

const element = document.createElement('div')
document.body.appendChild(element)
const editor = new Editor({ element, extensions: bodyExtensions() })
const schema = editor.schema

// What the document store keeps for the tab, and its autosave timer.
const store = reactive({ body: '', dirty: false, liveWords: 0 })
let autosave: ReturnType<typeof setTimeout> | undefined
let countTimer: ReturnType<typeof setTimeout> | undefined
editor.on('update', ({ editor: ed }) => {
  const markdown = serializeBody(ed.state.doc)
  if (markdown !== store.body) {
    store.body = markdown
    store.dirty = true
  }
  clearTimeout(autosave)
  autosave = setTimeout(() => {}, 1500)
  clearTimeout(countTimer)
  countTimer = setTimeout(() => {
    store.liveWords = bodyWordCount(store.body)
  }, 300)
})

function open(markdown: string): void {
  const doc = parseBody(markdown, schema)
  const tr = editor.state.tr.replaceWith(0, editor.state.doc.content.size, doc.content)
  tr.setMeta('addToHistory', false).setMeta('preventUpdate', true)
  editor.view.dispatch(tr)
}

// Opening: the body read into an emptied editor (parsed and drawn), warm, median of 5.
open(body)
const openTimes: number[] = []
for (let i = 0; i < 5; i++) {
  open('')
  const t0 = performance.now()
  open(body)
  openTimes.push(performance.now() - t0)
}
const openMs = median(openTimes)

// The same body through pandoc, median of 5 runs.
const pandocTimes: number[] = []
let pandocOk = true
for (let i = 0; i < 5 && pandocOk; i++) {
  const t0 = performance.now()
  const r = spawnSync('pandoc', ['-f', 'commonmark', '-t', 'html', bodyPath], { stdio: ['ignore', 'ignore', 'inherit'] })
  const t = performance.now() - t0
  if (r.status !== 0) pandocOk = false
  else pandocTimes.push(t)
}

// Typing: a run of keystrokes in the middle of the chapter, one transaction each.
store.body = serializeBody(editor.state.doc)
let pos = Math.floor(editor.state.doc.content.size / 2)
while (!editor.state.doc.resolve(pos).parent.isTextblock) pos++
const firstStart = performance.now()
editor.view.dispatch(editor.state.tr.insertText('x', pos))
const firstKeystroke = performance.now() - firstStart
pos++
const keyTimes: number[] = []
const typed = 'the lantern swung in the rain while she waited '
for (let i = 0; i < 400; i++) {
  const ch = typed[i % typed.length]!
  const t0 = performance.now()
  editor.view.dispatch(editor.state.tr.insertText(ch, pos))
  keyTimes.push(performance.now() - t0)
  pos++
}
clearTimeout(autosave)
clearTimeout(countTimer)
if (!store.body.includes(typed.trim())) throw new Error('the typed text did not reach the store')

const words = countWords(plainText(editor.state.doc))
console.log(`editor chapter words: ${words} words`)
// The live count after a pause in typing: the saved body counted by the rule every view uses.
const countTimes: number[] = []
for (let i = 0; i < 5; i++) {
  const t0 = performance.now()
  bodyWordCount(store.body)
  countTimes.push(performance.now() - t0)
}
console.log(`editor live word count median: ${median(countTimes).toFixed(2)} ms`)
// The count the editor makes after each pause: the paragraphs kept from its last count, one word
// typed since.
const liveCount = bodyWordCounter()
liveCount(store.body)
const liveTimes: number[] = []
for (let i = 0; i < 5; i++) {
  editor.view.dispatch(editor.state.tr.insertText(' word', pos))
  pos += 5
  const t0 = performance.now()
  const counted = liveCount(store.body)
  liveTimes.push(performance.now() - t0)
  if (counted !== bodyWordCount(store.body)) throw new Error('the live count differs from the whole count')
}
clearTimeout(autosave)
clearTimeout(countTimer)
console.log(`editor live word count after a word typed median: ${median(liveTimes).toFixed(2)} ms`)
console.log(`editor keystroke median: ${median(keyTimes).toFixed(3)} ms`)
console.log(`editor keystroke first after open: ${firstKeystroke.toFixed(3)} ms`)
console.log(`editor open median: ${openMs.toFixed(2)} ms`)
if (pandocOk && pandocTimes.length) {
  const p = median(pandocTimes)
  console.log(`editor pandoc commonmark to html median: ${p.toFixed(2)} ms`)
  console.log(`editor ratio vs pandoc: ${(openMs / p).toFixed(2)}`)
} else {
  console.error('editor: pandoc did not run; no comparison')
}
editor.destroy()
process.exit(0)
