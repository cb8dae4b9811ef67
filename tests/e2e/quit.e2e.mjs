// End-to-end tests of leaving the application with unsaved typing: the writer types and, 0.3 s
// later (long before the autosave), the window goes by one of the roads out — the window
// manager's close (as the title-bar button sends it), Ctrl+Q, SIGTERM or SIGINT. Each road runs
// the application anew on the same project; the chapter's file must hold the typing afterwards.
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

/** Types `text` at the end of the chapter and waits until the editor shows it. */
async function typeAtEnd(driver, editor, text) {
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

let ok = false
try {
  ok = await runTests(tests, join(results, 'e2e-quit.json'))
} finally {
  iso.cleanup()
}
process.exit(ok ? 0 : 1)
