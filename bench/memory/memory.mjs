// Memory of the window's processes through a writer's work: open chapters, type in them with real
// key presses, switch between the tabs, the corkboard and the outliner, open a 50,000-word chapter,
// type in it and close its tab. Prints the memory (PSS of the process tree) after the first round
// and the last, and before the long chapter opens, while it is open and after its tab closes.
import { execFileSync } from 'node:child_process'
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { processPss, treePss } from '../support/memory.mjs'
import { applicationProcesses, invokeInPage, isolatedEnvironment, sleep, startApplication, until, windowPicture } from '../../tests/e2e/helpers.mjs'

const binary = process.argv[2]
const minutes = Number(process.env.VANTREL_BENCH_MEMORY_MINUTES || 0)
const rounds = minutes > 0 ? Infinity : Number(process.env.VANTREL_BENCH_MEMORY_ROUNDS || 4)
const MiB = (kib) => (kib / 1024).toFixed(1)

const SENTENCE = 'The tide turned under the pier and the ropes creaked against the posts. '
const words = (n) => {
  const out = []
  const pool = SENTENCE.trim().split(' ')
  for (let i = 0; i < n; i++) out.push(pool[i % pool.length])
  const paras = []
  for (let i = 0; i < out.length; i += 150) paras.push(out.slice(i, i + 150).join(' '))
  return paras.join('\n\n') + '\n'
}

const iso = isolatedEnvironment('vantrel-bench-memory-')
const app = await startApplication(binary, iso.env, { desktopDefaults: true })
const { driver } = app
const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 60000 })
const inPage = (body, ...args) => driver.executeScript(body, ...args)

async function write(node, body) {
  const read = await invokeInPage(driver, 'read_document_cmd', { path: node.disk_path })
  const wrote = await invokeInPage(driver, 'write_document_cmd', {
    args: { path: node.disk_path, meta: { id: node.ulid, title: node.title }, body, expected_hash: read.ok.content_hash },
  })
  if (!('ok' in wrote)) throw new Error(JSON.stringify(wrote))
}

const editor = (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror[contenteditable="true"]`

/** Opens a chapter from the binder and waits for its editor, its text in it. */
async function open(node) {
  const row = `[data-ulid="${node.ulid}"]`
  await until('the binder row', () => inPage(`return !!document.querySelector(arguments[0])`, row))
  await driver.actions().doubleClick(await driver.findElement({ css: row })).perform()
  await until(`${node.title} open`, () => inPage(`const e = document.querySelector(arguments[0]); return !!e && e.textContent.includes('ropes')`, editor(node.ulid)), { timeout: 60000 })
}

/** Types `text` at the end of the chapter with real key presses, saves, and waits for the save. */
async function type(node, text) {
  await inPage(`const e = document.querySelector(arguments[0]); e.focus();
    const r = document.createRange(); r.selectNodeContents(e.lastElementChild ?? e); r.collapse(false);
    const s = getSelection(); s.removeAllRanges(); s.addRange(r); return true`, editor(node.ulid))
  const r = await driver.manage().window().getRect()
  xdo('mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), 'sleep', '0.2')
  xdo('type', '--delay', '15', text)
  await until(`${node.title} typed`, () => inPage(`return document.querySelector(arguments[0]).textContent.includes(arguments[1])`, editor(node.ulid), text.trim()))
  xdo('key', '--clearmodifiers', 'ctrl+s')
  await until(`${node.title} saved`, () => inPage(`return !document.querySelector('.strip-tab.dirty')`), { timeout: 30000 })
}

async function closeTab(node) {
  const close = `.strip-tab[data-key="document:${node.ulid}"] .strip-close`
  await inPage(`document.querySelector(arguments[0])?.click(); return true`, close)
  await until(`${node.title} closed`, () => inPage(`return !document.querySelector(arguments[0])`, `.strip-tab[data-key="document:${node.ulid}"]`))
}

async function mode(id) {
  await inPage(`document.querySelector('[data-mode="' + arguments[0] + '"]')?.click(); return true`, id)
  await until(`the ${id} view`, () => inPage(`return document.querySelector('[data-mode="' + arguments[0] + '"]')?.getAttribute('aria-checked') === 'true'`, id))
  await sleep(300)
}

/**
 * Private dirty memory in KiB of each process of the tree by name: unlike PSS, it does not move with
 * the other processes on the machine that map the same libraries.
 */
function privateByProcess(pid) {
  const out = {}
  for (const p of [pid, ...childrenOf(pid)]) {
    try {
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim()
      const m = /^Private_Dirty:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))
      out[name] = (out[name] ?? 0) + (m ? Number(m[1]) : 0)
    } catch {
      // A process that ended between the listing and the read holds no memory any more.
    }
  }
  return out
}

function childrenOf(pid) {
  const out = []
  for (const d of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) out.push(Number(d))
    } catch {
      // A process that ended while /proc was listed has no parent to compare.
    }
  }
  return out
}

/** The memory once the processes have had a moment to settle after the work; the native process's part noted. */
let nativeKiB = 0
let privateKiB = {}
async function settledPss(pid) {
  await sleep(2000)
  nativeKiB = processPss(pid)
  privateKiB = privateByProcess(pid)
  return treePss(pid)
}

/**
 * With VANTREL_BENCH_MEMORY_SMAPS set to a folder, each round leaves the mappings of every process of
 * the window there (`round-N-NAME.smaps`), for bench/memory/smaps-diff to compare one round with another.
 */
const smapsDir = process.env.VANTREL_BENCH_MEMORY_SMAPS || ''
function keepSmaps(pid, round) {
  if (!smapsDir) return
  mkdirSync(smapsDir, { recursive: true })
  for (const p of [pid, ...childrenOf(pid)]) {
    try {
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim().replace(/[^\w.-]/g, '_')
      writeFileSync(join(smapsDir, `round-${round}-${name}.smaps`), readFileSync(`/proc/${p}/smaps`, 'utf8'))
    } catch (e) {
      console.error(`memory: no mappings kept for process ${p}: ${e.message}`)
    }
  }
}

let status = 0
try {
  const root = join(iso.dir, 'Pier.vantrel')
  const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Pier' })
  if (!('ok' in made)) throw new Error(JSON.stringify(made))
  const chapters = []
  for (const title of ['Dawn', 'Harbour', 'Market', 'Storm']) {
    const node = (await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title } })).ok
    await write(node, words(2000))
    chapters.push(node)
  }
  const long = (await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title: 'Crossing' } })).ok
  await write(long, words(50000))
  const opened = await invokeInPage(driver, 'open_project_cmd', { path: root })
  if (!('ok' in opened)) throw new Error(JSON.stringify(opened))
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.__router.push('/project/' + encodeURIComponent(arguments[0])).then(() => done(true))`, opened.ok.root)
  // The window this run started: other windows of the same build run on folders of their own.
  const pid = applicationProcesses(binary, iso.env)[0] ?? 0
  if (!pid) throw new Error('the window started for this run was not found')
  const started = Date.now()
  let first = 0
  let last = 0
  let beforeLong = 0
  let withLong = 0
  let afterLong = 0
  for (let round = 0; round < rounds && (minutes === 0 || Date.now() - started < minutes * 60000); round++) {
    for (const node of chapters) {
      await open(node)
      await type(node, ` Round ${round + 1} in ${node.title}.`)
    }
    await mode('corkboard')
    await mode('outliner')
    await mode('tabs')
    for (const node of chapters) await closeTab(node)
    const before = await settledPss(pid)
    await open(long)
    await type(long, ` Round ${round + 1} across.`)
    const during = await settledPss(pid)
    await closeTab(long)
    const after = await settledPss(pid)
    if (round === 0) first = after
    // The long chapter's figures are the last round's: before it opened, open, after its tab closed.
    ;[beforeLong, withLong, afterLong, last] = [before, during, after, after]
    keepSmaps(pid, round + 1)
    console.error(`memory round ${round + 1}: ${MiB(before)} MiB before the long chapter, ${MiB(during)} with it, ${MiB(after)} after its tab closed (native ${MiB(nativeKiB)}, pages ${MiB(after - nativeKiB)}; private dirty: ${Object.entries(privateKiB).map(([k, v]) => `${k} ${MiB(v)}`).join(', ')})`)
  }
  console.log(`memory after the first round: ${MiB(first)} MiB`)
  console.log(`memory after the last round: ${MiB(last)} MiB`)
  console.log(`memory with the long chapter open: ${MiB(withLong)} MiB`)
  console.log(`memory work growth: ${(last / first).toFixed(2)}`)
  console.log(`memory long chapter closed growth: ${(afterLong / beforeLong).toFixed(2)}`)
} catch (e) {
  console.error(`memory: ${(e && e.stack) || e}`)
  status = 1
  // With a folder for the mappings, the window's picture at the failure goes there too.
  if (smapsDir) {
    try {
      writeFileSync(join(smapsDir, 'failure.png'), await windowPicture(driver))
      writeFileSync(join(smapsDir, 'failure.html'), await inPage('return document.documentElement.outerHTML'))
    } catch (shot) {
      console.error(`memory: no picture of the failed window: ${shot.message}`)
    }
  }
} finally {
  await app.stop()
  iso.cleanup()
}
process.exit(status)
