// Start-up as a writer meets it, in a real window: a fresh process each launch, from the launch to
// the home view showing the recent project, and from a click on its card (half a second after the
// list shows) to its chapter editable with its text. Medians of several launches; the phases the page and the native side mark are
// printed on standard error.
import { spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { applicationSession, freePort, invokeInPage, isolatedEnvironment, settled, skipOnboarding, sleep, until, waitForDriver } from '../../tests/e2e/helpers.mjs'

const binary = process.argv[2]
const launches = Number(process.env.VANTREL_BENCH_STARTUP_LAUNCHES || 7)
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

const PARAGRAPH =
  'The lamps along the quay came on one by one, and the harbour settled into the dark while the last ' +
  'of the fishing boats nosed in past the breakwater with their lights low over the water.'
const BODY = Array.from({ length: 60 }, (_, i) => `${PARAGRAPH} (${i + 1})`).join('\n\n') + '\n'

const iso = isolatedEnvironment('vantrel-bench-startup-')
skipOnboarding(iso.env)
const port = await freePort()
const wd = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], { env: { ...iso.env, VANTREL_TRACE_STARTUP: '1' }, stdio: ['ignore', 'ignore', 'pipe'] })
let trace = ''
wd.stderr.on('data', (d) => (trace += d))
await waitForDriver(port)

async function session() {
  const driver = await applicationSession(port, binary)
  await driver.manage().setTimeouts({ script: 30000, pageLoad: 30000 })
  return driver
}

/** Runs `body` in the page once it answers (the first address may still be replaced). */
async function whenPageAnswers(driver, body) {
  return until('the page', async () => {
    try {
      return await driver.executeAsyncScript(body)
    } catch {
      return null
    }
  }, { timeout: 30000, interval: 20 })
}

// The project: one chapter of a few thousand words, open in its tab when the window last closed.
const root = join(iso.dir, 'Harbour.vantrel')
let chapter
{
  const driver = await session()
  try {
    await settled(driver)
    const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Harbour' })
    if (!('ok' in made)) throw new Error(JSON.stringify(made))
    chapter = (await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title: 'Quay' } })).ok
    const read = await invokeInPage(driver, 'read_document_cmd', { path: chapter.disk_path })
    const wrote = await invokeInPage(driver, 'write_document_cmd', {
      args: { path: chapter.disk_path, meta: { id: chapter.ulid, title: 'Quay' }, body: BODY, expected_hash: read.ok.content_hash },
    })
    if (!('ok' in wrote)) throw new Error(JSON.stringify(wrote))
    // Opened once through the window, the chapter in its tab: the project is the recent one and
    // its session holds the tab.
    const opened = await invokeInPage(driver, 'open_project_cmd', { path: root })
    if (!('ok' in opened)) throw new Error(JSON.stringify(opened))
    await invokeInPage(driver, 'plugin:store|load', { path: 'recent-projects.json' })
    await invokeInPage(driver, 'plugin:store|set', {
      path: 'recent-projects.json', key: 'projects', value: [{ path: opened.ok.root, name: 'Harbour', openedAt: Date.now() }],
    })
    await invokeInPage(driver, 'plugin:store|save', { path: 'recent-projects.json' })
    await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      window.__router.push('/project/' + encodeURIComponent(arguments[0])).then(() => done(true))`, opened.ok.root)
    const row = `[data-ulid="${chapter.ulid}"]`
    await until('the chapter in the binder', () => driver.executeScript(`return !!document.querySelector(arguments[0])`, row), { timeout: 20000 })
    await driver.actions().doubleClick(await driver.findElement({ css: row })).perform()
    await until('the chapter open', () => driver.executeScript(`return !!document.querySelector('.document-editor .ProseMirror')`), { timeout: 20000 })
    await sleep(500)
    await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      window.__router.push('/').then(() => done(true))`)
  } finally {
    await driver.quit().catch(() => {})
  }
}

// In the page: the wall-clock time the home view showed the project's card (a frame after).
const HOME = `const done = arguments[arguments.length - 1];
  const card = () => document.querySelector('[data-testid="home-project-card"] button');
  const frame = () => requestAnimationFrame(() => done({ at: performance.timeOrigin + performance.now(),
    marks: [...performance.getEntriesByType('mark').map((m) => [m.name, m.startTime]),
      ...performance.getEntriesByType('navigation').map((n) => ['page response', n.responseEnd]),
      ...performance.getEntriesByType('navigation').map((n) => ['page DOM content loaded', n.domContentLoadedEventEnd]),
      ...performance.getEntriesByType('resource').filter((r) => /index-.*[.]js$/.test(r.name)).map((r) => ['main script fetched', r.responseEnd])],
    origin: performance.timeOrigin }));
  if (card()) frame();
  else new MutationObserver((_, o) => { if (card()) { o.disconnect(); frame(); } }).observe(document, { subtree: true, childList: true });`

// In the page: from a click on the card to the chapter's editor editable with its text (a frame after).
const OPEN = `const done = arguments[arguments.length - 1];
  const sel = '.document-editor[data-tab-key="document:' + arguments[0] + '"] .ProseMirror[contenteditable="true"]';
  const ready = () => { const e = document.querySelector(sel); return e && e.textContent.includes('(60)') };
  let binderTried = false;
  const t0 = performance.now();
  const check = () => {
    if (ready()) {
      requestAnimationFrame(() => done({ ms: performance.now() - t0, restored: !binderTried, clickAt: performance.timeOrigin + t0,
        marks: performance.getEntriesByType('mark').filter((m) => m.startTime >= t0).map((m) => [m.name, m.startTime - t0]) }));
      return true
    }
    // No tab came back: the writer opens the chapter from the binder.
    const row = !binderTried && !document.querySelector('.document-editor') &&
      document.querySelector('[data-ulid="' + arguments[0] + '"]');
    if (row && location.pathname.startsWith('/project/')) {
      binderTried = true;
      setTimeout(() => { if (!document.querySelector('.document-editor')) row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })) }, 300);
    }
    return false;
  };
  new MutationObserver((_, o) => { if (check()) o.disconnect() }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  document.querySelector('[data-testid="home-project-card"] button').click();`

const toHome = []
const toChapter = []
const restoredAll = []
for (let i = 0; i < launches; i++) {
  const t0 = Date.now()
  const driver = await session()
  try {
    const home = await whenPageAnswers(driver, HOME)
    toHome.push(home.at - t0)
    // The writer looks at the list before choosing: half a second, then the click.
    await sleep(500)
    const opened = await driver.executeAsyncScript(OPEN, chapter.ulid)
    toChapter.push(opened.ms)
    restoredAll.push(opened.restored)
    if (i === launches - 1) {
      // Where the click's time went, in milliseconds after it: the commands answered until the
      // chapter was editable, and the page's marks.
      const opening = [...trace.matchAll(/command (\S+) took ([\d.]+) ms, answered at (\d+) ms/g)]
        .map((m) => [`native ${m[1]} answered (took ${m[2]} ms)`, Number(m[3]) - opened.clickAt])
        .filter(([, ms]) => ms >= 0 && ms <= opened.ms)
      for (const [name, ms] of opened.marks) opening.push([`page ${name}`, ms])
      opening.push(['page chapter editable', opened.ms])
      opening.sort((a, b) => a[1] - b[1])
      console.error(opening.map(([n, ms]) => `startup open phase ${n}: ${Math.round(ms)} ms`).join('\n'))
      // Where the last launch's time went, in milliseconds after the launch.
      const phases = [...trace.matchAll(/startup: (.*) at (\d+) ms/g)].map((m) => [`native ${m[1]}`, Number(m[2]) - t0]).filter(([, ms]) => ms >= 0)
      for (const [name, ms] of home.marks) phases.push([`page ${name}`, home.origin - t0 + ms])
      phases.push(['page home shown', home.at - t0])
      phases.sort((a, b) => a[1] - b[1])
      console.error(phases.map(([n, ms]) => `startup phase ${n}: ${Math.round(ms)} ms`).join('\n'))
    }
  } finally {
    await driver.quit().catch(() => {})
  }
  await sleep(300)
}
if (!restoredAll.every(Boolean)) console.error('startup: the chapter\'s tab did not come back on its own; it was opened from the binder')
const home = median(toHome)
const chapterMs = median(toChapter)
console.error(`startup launches to home: ${toHome.map((x) => Math.round(x)).join(' ')}; home to chapter: ${toChapter.map((x) => Math.round(x)).join(' ')}`)
console.log(`startup launch to home: ${home.toFixed(0)} ms`)
console.log(`startup home to editable chapter: ${chapterMs.toFixed(0)} ms`)
console.log(`startup launch to editable chapter: ${(home + chapterMs).toFixed(0)} ms`)
wd.kill('SIGTERM')
iso.cleanup()
