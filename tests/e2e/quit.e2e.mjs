// End-to-end tests of leaving the application with unsaved typing: the writer types and, 0.3 s
// later (long before the autosave), the window goes by one of the roads out — the window
// manager's close (as the title-bar button sends it), Ctrl+Q, SIGTERM or SIGINT. Each road runs
// the application anew on the same project; the chapter's file must hold the typing afterwards.
// Last, a writer types on without a pause and the process is killed outright (SIGKILL, as a
// crash or a power cut ends it): what was typed until a few seconds before is in the file.
//   node quit.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  navigate,
  runTests,
  screenshot,
  sleep,
  startApplication,
  suiteArguments,
  waitFor,
  waitInPage,
} from './helpers.mjs'

const { results, binary } = suiteArguments('quit.e2e.mjs')
// Sends WM_DELETE_WINDOW as a window manager does; `--pid` only names the window's process.
const wmClose = join(dirname(binary), 'vantrel-wm-close')

const SEL = {
  binderRow: (ulid) => `[data-tree-scope="manuscript"] [data-ulid="${ulid}"]`,
  editorFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror`,
  saveState: '.document-editor .save-state',
}

const iso = isolatedEnvironment('vantrel-e2e-quit-')
const root = join(iso.dir, 'books', 'Lighthouse.vantrel')

function windowPid() {
  const out = execFileSync(wmClose, ['--pid', 'Vantrel'], { encoding: 'utf8' }).trim().split('\n')
  const pid = Number(out[0])
  assert.ok(pid > 0, `the window names its process: ${out}`)
  return pid
}

function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    // A process that ended but is not reaped yet counts as ended.
    return !/^\d+ \(.*\) [ZX]/.test(stat)
  } catch {
    return false
  }
}

async function waitEnded(pid, what, timeout = 25000) {
  const end = Date.now() + timeout
  while (running(pid)) {
    if (Date.now() > end) throw new Error(`the application did not end after ${what}`)
    await sleep(100)
  }
}

/** Starts the application, opens the project (made on the first run) and its chapter. */
async function openChapter() {
  const app = await startApplication(binary, iso.env)
  const { driver } = app
  try {
    await driver.get('vantrel://app/index.html')
    await waitInPage(driver, 'the bridge', `return !!window.__VANTREL__`)
    if (!existsSync(join(root, 'project.json'))) {
      const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Lighthouse' })
      assert.ok('ok' in made, JSON.stringify(made))
      const node = await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title: 'Chapter' } })
      assert.ok('ok' in node, JSON.stringify(node))
    }
    // The home view is up (and done with its own start-up) before the project is opened.
    await waitFor(driver, '[data-testid="home-new-project"]', { timeout: 20000 })
    await navigate(driver, `/project/${encodeURIComponent(root)}`)
    await waitFor(driver, '[data-tree-scope="manuscript"]', { timeout: 20000 })
    const chapter = await waitInPage(
      driver,
      'the chapter in the binder',
      `const r = await window.__VANTREL__.invoke('list_binder', {});
       return r.find((n) => n.title === 'Chapter' && !n.trashed) || null`,
      { timeout: 20000 },
    )
    const editor = SEL.editorFor(chapter.ulid)
    const shown = await inPage(driver, `return !!document.querySelector(arguments[0])`, editor)
    if (!shown) {
      const row = await waitFor(driver, SEL.binderRow(chapter.ulid))
      await driver.actions().doubleClick(row).perform()
    }
    await waitFor(driver, editor, { timeout: 15000 })
    // The page holds the window's close once it is up; the editor is up after that.
    return { ...app, chapter, editor, file: join(root, chapter.disk_path) }
  } catch (e) {
    await app.stop()
    throw e
  }
}

/** Puts the caret at the end of the chapter; answers the editor's element. */
async function caretAtEnd(driver, editor) {
  const el = await waitFor(driver, editor)
  await el.click()
  await inPage(
    driver,
    `const el = document.querySelector(arguments[0]);
     el.focus();
     const range = document.createRange();
     range.selectNodeContents(el);
     range.collapse(false);
     const sel = window.getSelection();
     sel.removeAllRanges();
     sel.addRange(range);
     return true`,
    editor,
  )
  return el
}

/** Types `text` at the end of the chapter and waits until the editor shows it. */
async function typeAtEnd(driver, editor, text) {
  const el = await caretAtEnd(driver, editor)
  await el.sendKeys(text)
  await waitInPage(
    driver,
    'the editor to show the typing',
    `const el = document.querySelector(arguments[0]); return !!el && el.innerText.includes(arguments[1])`,
    { args: [editor, text] },
  )
}

// Each road: its name and how it ends the application.
const ROADS = [
  ['the window manager closes the window (title-bar button)', async () => execFileSync(wmClose, ['Vantrel'])],
  [
    'Ctrl+Q',
    async ({ driver, editor }) => {
      const el = await driver.findElement({ css: editor })
      // The key ends the application, which may be gone before the driver has answered for the
      // key press; that answer is then a bare WebDriverError. Whether the application really
      // ended, and with the typing saved, is what the test checks next.
      await el.sendKeys(Key.chord(Key.CONTROL, 'q')).catch((e) => {
        if (e.name !== 'WebDriverError') throw e
      })
    },
  ],
  ['SIGTERM', async ({ pid }) => process.kill(pid, 'SIGTERM')],
  ['SIGINT', async ({ pid }) => process.kill(pid, 'SIGINT')],
]

const tests = ROADS.map(([road, leave], i) => [
  `typing 0.3 s before ${road} is in the file afterwards`,
  async () => {
    const app = await openChapter()
    try {
      const pid = windowPid()
      const text = `Typed before road ${i + 1}.`
      await typeAtEnd(app.driver, app.editor, text)
      // Still unsaved on disk: the autosave has not run.
      assert.ok(!readFileSync(app.file, 'utf8').includes(text), 'the typing is not on disk before leaving')
      if (i === 0) await screenshot(app.driver, results, 'e2e-quit-before-close')
      await sleep(300)
      await leave({ ...app, pid })
      await waitEnded(pid, road)
      const onDisk = readFileSync(app.file, 'utf8')
      assert.ok(onDisk.includes(text), `the file holds the typing after ${road}:\n${onDisk}`)
    } finally {
      await app.stop()
    }
  },
])

// The autosave saves 1.5 s after the last key, and at the latest 5 s after the first unsaved one;
// a word typed this long before the kill has had its save, even on a busy machine.
const SAVED_WITHIN_MS = 8000
const STEADY_TYPING_MS = 16000

tests.push([
  'typing on without a pause for 16 s, then a kill -9: the words typed until a few seconds before are in the file',
  async () => {
    const app = await openChapter()
    try {
      const pid = windowPid()
      await caretAtEnd(app.driver, app.editor)
      // Without a window manager the keyboard goes to the window under the pointer.
      const r = await app.driver.manage().window().getRect()
      const x = String(Math.round(r.x + r.width / 2))
      const y = String(Math.round(r.y + r.height / 2))
      execFileSync('xdotool', ['mousemove', x, y], { env: process.env, stdio: 'ignore', timeout: 5000 })
      // Real key presses of the X server, word after word, never stopping long enough for the
      // pause to save: each word is a few keys 40 ms apart.
      const typed = []
      const start = Date.now()
      let longestGap = 0
      for (let i = 0; Date.now() - start < STEADY_TYPING_MS; i++) {
        const before = Date.now()
        const word = `steady${i} `
        execFileSync('xdotool', ['type', '--delay', '40', word], { env: process.env, stdio: 'ignore', timeout: 5000 })
        typed.push({ word: word.trim(), at: Date.now() })
        longestGap = Math.max(longestGap, Date.now() - before)
      }
      await waitInPage(
        app.driver,
        'the editor to show the last word typed',
        `const el = document.querySelector(arguments[0]); return !!el && el.innerText.includes(arguments[1])`,
        { args: [app.editor, typed.at(-1).word] },
      )
      await screenshot(app.driver, results, 'e2e-quit-steady-typing')
      const killedAt = Date.now()
      process.kill(pid, 'SIGKILL')
      await waitEnded(pid, 'SIGKILL')
      const onDisk = readFileSync(app.file, 'utf8')
      const due = typed.filter((t) => t.at <= killedAt - SAVED_WITHIN_MS)
      assert.ok(due.length >= 10, `typed long enough: ${typed.length} words, ${due.length} due on disk`)
      const missing = due.filter((t) => !new RegExp(`\\b${t.word}\\b`).test(onDisk)).map((t) => t.word)
      assert.deepEqual(
        missing,
        [],
        `every word typed ${SAVED_WITHIN_MS / 1000} s before the kill is on disk (${typed.length} typed, the longest word took ${longestGap} ms):\n${onDisk}`,
      )
    } finally {
      await app.stop()
    }
  },
])

let ok = false
try {
  ok = await runTests(tests, join(results, 'e2e-quit.json'))
} finally {
  iso.cleanup()
}
process.exit(ok ? 0 : 1)
