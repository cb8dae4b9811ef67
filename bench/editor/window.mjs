// Typing in the real window with real key presses (xdotool): the time from each key to the next
// frame drawn after it (median, p90, p99), the longest gap between two frames while typing (the
// worst pause), with the writing-analysis marks off and on, in a 100-word and a 50,000-word
// chapter, the caret at the end and in the middle; and the first key pressed right after the long
// chapter opens. Keys come in bursts with pauses between, as a writer types, so that the marks'
// runs fall between keys. argv: <vantrel binary> [rounds].
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  inPage,
  invokeInPage,
  isolatedEnvironment,
  navigate,
  skipOnboarding,
  startApplication,
  until,
  waitFor,
  waitInPage,
  windowPicture,
} from '../../tests/e2e/helpers.mjs'
import { NAMES, WORDS, seededRandom } from '../support/words.mjs'

const binary = process.argv[2]
const BURSTS = 8
const BURST = 15
const KEY_DELAY_MS = 90

const MARKS_ON = {
  repetitionEnabled: true,
  rhymeEnabled: true,
  adjectiveEnabled: true,
  adverbEnabled: true,
  gerundEnabled: true,
  multipleSpacesEnabled: true,
  structureSkeletonEnabled: true,
  structureOpeningsEnabled: true,
  structureLengthEnabled: true,
  structureAdverbPileupEnabled: true,
  structureNominalEnabled: true,
  structureGerundFreqEnabled: true,
  structureAdjPositionEnabled: true,
  structureIngOpenerEnabled: true,
  structureStackedPrepositionsEnabled: true,
  structureFilterWordsEnabled: true,
  structureProDropEnabled: true,
  structureAsClauseEnabled: true,
  structureButEnabled: true,
}

// ---- a chapter of prose-like sentences ----

/** A chapter of about `targetWords` words, the same each time. */
function chapter(targetWords) {
  const rnd = seededRandom(20240611 + targetWords)
  const pick = (a) => a[Math.floor(rnd() * a.length)]
  const blocks = []
  let words = 0
  while (words < targetWords) {
    const sentences = []
    const m = 2 + Math.floor(rnd() * 6)
    for (let i = 0; i < m && words < targetWords; i++) {
      const n = Math.min(6 + Math.floor(rnd() * 16), targetWords - words)
      const w = Array.from({ length: n }, () => (rnd() < 0.05 ? pick(NAMES) : pick(WORDS)))
      words += n
      const s = w.join(' ')
      sentences.push(s[0].toUpperCase() + s.slice(1) + pick(['.', '.', '?', '!']))
    }
    blocks.push(sentences.join(' '))
    if (blocks.length % 40 === 0) blocks.push(`## ${pick(WORDS)} ${pick(WORDS)}`)
  }
  return blocks.join('\n\n') + '\n'
}

// ---- figures ----

const sorted = (xs) => [...xs].sort((a, b) => a - b)
const quantile = (xs, q) => {
  const v = sorted(xs)
  return v.length ? v[Math.min(v.length - 1, Math.ceil(q * v.length) - 1)] : NaN
}
const median = (xs) => {
  const v = sorted(xs)
  const n = v.length
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
}

const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 60000 })

// In the page: every key's time to the frame after it, and the gaps between frames while typing.
const RECORDER = `
  if (!window.__typingBench) {
    const b = { lat: [], gaps: [], last: 0, on: false }
    window.__typingBench = b
    document.addEventListener('keydown', (e) => {
      if (!b.on) return
      // The key's own time when the page has it on its clock, else now.
      const now = performance.now()
      const t0 = e.timeStamp > 0 && e.timeStamp <= now && now - e.timeStamp < 10000 ? e.timeStamp : now
      requestAnimationFrame(() => b.lat.push(performance.now() - t0))
    }, true)
    const frame = (t) => {
      if (b.on && b.last) b.gaps.push(t - b.last)
      b.last = t
      requestAnimationFrame(frame)
    }
    requestAnimationFrame(frame)
  }
  window.__typingBench.lat = []
  window.__typingBench.gaps = []
  window.__typingBench.last = 0
  window.__typingBench.on = true
  return true`

const STOP = `const b = window.__typingBench; b.on = false; return { lat: b.lat, gaps: b.gaps }`

const editorSel = (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror`

async function openDocument(driver, ulid, marker) {
  const shown = () => inPage(driver, `return !!document.querySelector(arguments[0])?.textContent.includes(arguments[1])`, editorSel(ulid), marker)
  // A double click on the binder row opens the chapter; one taken for two single clicks is made again.
  await until(
    'the chapter in its editor',
    async () => {
      if (await shown()) return true
      const row = await waitFor(driver, `[data-tree-scope="manuscript"] [data-ulid="${ulid}"]`)
      await driver.actions().doubleClick(row).perform()
      await until('the chapter shown', shown, { interval: 100, timeout: 15000 }).catch(() => null)
      return shown()
    },
    { interval: 100, timeout: 90000 },
  )
}

/**
 * Puts the caret at the end of the chapter, or clicks into the middle of its middle paragraph,
 * and moves the pointer over the window.
 */
async function placeCaret(driver, ulid, where) {
  const p = await inPage(
    driver,
    `const [sel, where] = arguments
     const el = document.querySelector(sel)
     const paras = [...el.querySelectorAll('p')]
     const p = where === 'end' ? paras[paras.length - 1] : paras[Math.floor((paras.length - 1) / 2)]
     p.scrollIntoView({ block: 'center' })
     return p`,
    editorSel(ulid),
    where,
  )
  await driver.actions().move({ origin: p }).click().perform()
  if (where === 'end') xdo('key', 'ctrl+End')
  const r = await driver.manage().window().getRect()
  xdo('mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + 20)))
}

/** Types bursts of keys and answers what the page recorded. */
async function typeBursts(driver, ulid, tag) {
  await inPage(driver, RECORDER)
  let typed = ''
  for (let i = 0; i < BURSTS; i++) {
    const text = ` ${tag}${i} rain came. `.slice(0, BURST)
    xdo('type', '--delay', String(KEY_DELAY_MS), text)
    typed += text
    // The pause between bursts, long enough for the marks' runs; the last ends on the text shown.
    await until('the burst shown', () => inPage(driver, `return !!document.querySelector(arguments[0])?.textContent.includes(arguments[1])`, editorSel(ulid), text), {
      interval: 50,
      timeout: 180000,
    })
    await new Promise((r) => setTimeout(r, 900))
  }
  return inPage(driver, STOP)
}

async function firstKey(driver, ulid) {
  await inPage(driver, RECORDER)
  xdo('key', 'z')
  const got = await until('the first key measured', async () => {
    const b = await inPage(driver, `return window.__typingBench.lat.length ? window.__typingBench.lat[0] : null`)
    return b
  }, { interval: 20, timeout: 20000 })
  await inPage(driver, STOP)
  return got
}

async function session(marks, results) {
  const iso = isolatedEnvironment('vantrel-bench-typing-')
  skipOnboarding(iso.env)
  const settings = join(iso.env.XDG_DATA_HOME, 'com.vantrel.app', 'settings.json')
  const prefs = JSON.parse((await import('node:fs')).readFileSync(settings, 'utf8'))
  writeFileSync(settings, JSON.stringify({ ...prefs, ...(marks ? MARKS_ON : {}) }, null, 2))
  const app = await startApplication(binary, iso.env, { desktopDefaults: true })
  const { driver } = app
  try {
    const root = join(iso.dir, 'Typing.vantrel')
    const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Typing' })
    if (!('ok' in made)) throw new Error(JSON.stringify(made))
    const docs = {}
    for (const [words, title] of [[100, 'Short'], [50000, 'Long']]) {
      const node = (await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title } })).ok
      const read = await invokeInPage(driver, 'read_document_cmd', { path: node.disk_path })
      const body = chapter(words)
      const wrote = await invokeInPage(driver, 'write_document_cmd', {
        args: { path: node.disk_path, meta: { id: node.ulid, title }, body, expected_hash: read.ok.content_hash },
      })
      if (!('ok' in wrote)) throw new Error(JSON.stringify(wrote))
      docs[words] = { ulid: node.ulid, marker: body.trim().split('\n').pop().replace(/^#+ /, '').slice(-30) }
    }
    await navigate(driver, `/project/${encodeURIComponent(root)}`)
    await waitFor(driver, '[data-tree-scope="manuscript"]', { timeout: 30000 })
    const out = {}
    // The long chapter first: its first key right after it opens.
    await openDocument(driver, docs[50000].ulid, docs[50000].marker)
    await placeCaret(driver, docs[50000].ulid, 'end')
    out.first = await firstKey(driver, docs[50000].ulid)
    for (const words of [50000, 100]) {
      const { ulid, marker } = docs[words]
      if (words === 100) await openDocument(driver, ulid, marker)
      for (const where of ['end', 'middle']) {
        await placeCaret(driver, ulid, where)
        out[`${words} ${where}`] = await typeBursts(driver, ulid, where === 'end' ? 'e' : 'm')
      }
      if (marks) {
        const count = await inPage(driver, `return document.querySelectorAll(arguments[0] + ' [data-analysis-kind]').length`, editorSel(ulid))
        out[`${words} marks`] = count
        // Every mark found, drawn or not: the analysis plugin's state in the editor the page holds.
        out[`${words} found`] = await inPage(
          driver,
          `return document.querySelector(arguments[0])?.editor?.state['writingAnalysis$']?.decorations.find().length ?? null`,
          editorSel(ulid),
        )
      }
    }
    if (results) {
      writeFileSync(join(results, `typing-marks-${marks ? 'on' : 'off'}.png`), await windowPicture(driver))
    }
    return out
  } catch (e) {
    if (results) {
      const png = await windowPicture(driver).catch((shot) => console.error(`editor: no picture of the failed window: ${shot.message}`))
      if (png) writeFileSync(join(results, `typing-failed-marks-${marks ? 'on' : 'off'}.png`), png)
    }
    throw e
  } finally {
    await app.stop()
    iso.cleanup()
  }
}

const results = process.env.VANTREL_BENCH_OUT ? join(process.env.VANTREL_BENCH_OUT, 'editor') : null
if (results) mkdirSync(results, { recursive: true })
const rounds = Number(process.argv[3] ?? 1)
const all = { off: [], on: [] }
// Marks off and on take turns.
for (let i = 0; i < rounds; i++) {
  all.off.push(await session(false, results))
  all.on.push(await session(true, results))
}

const fmt = (x) => x.toFixed(1)
for (const marks of ['off', 'on']) {
  const runs = all[marks]
  const joined = (key, field) => runs.flatMap((r) => r[key][field])
  const firsts = runs.map((r) => r.first)
  console.log(`editor window first keystroke after the 50,000-word chapter opens, marks ${marks}: ${fmt(median(firsts))} ms`)
  const short = {}
  for (const words of [100, 50000]) {
    for (const where of ['end', 'middle']) {
      const lat = joined(`${words} ${where}`, 'lat')
      const gaps = joined(`${words} ${where}`, 'gaps')
      const m = median(lat)
      const label = `editor window keystroke ${words} words, caret ${where === 'end' ? 'at the end' : 'in the middle'}, marks ${marks}`
      console.log(`${label}: median ${fmt(m)} ms, p90 ${fmt(quantile(lat, 0.9))} ms, p99 ${fmt(quantile(lat, 0.99))} ms, worst pause ${fmt(Math.max(...gaps))} ms (${lat.length} keys)`)
      if (words === 100) short[where] = m
      else console.log(`${label} ratio vs 100 words: ${(m / short[where]).toFixed(2)}`)
    }
  }
  if (marks === 'on') {
    console.log(`editor window marks drawn, 100 / 50,000 words: ${runs[0]['100 marks']} / ${runs[0]['50000 marks']}`)
    console.log(`editor window marks found, 100 / 50,000 words: ${runs[0]['100 found']} / ${runs[0]['50000 found']}`)
  }
}
process.exit(0)
