// End-to-end walk of the window in Spanish: a writer with a Spanish interface goes through every
// view (home, the project with its binder and editor, the inspector's tabs, the story bible and a
// canvas, corkboard, outliner, statistics, compile, every settings category, snapshots, backups,
// the assistant, the find bar, menus and the palette); no view shows a text of the English
// catalogue that is not also Spanish.
//   node spanish.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Skip,
  answerDialogs,
  click,
  inPage,
  isolatedEnvironment,
  newDocument,
  runSuite,
  screenshot,
  startApplication,
  suiteArguments,
  tid,
  waitFor,
  waitGone,
  waitInPage,
  waitUsable,
} from './helpers.mjs'
import { VISIBLE_TEXTS, englishChecker, loadCatalogues } from './catalogue.mjs'

const { results, binary } = suiteArguments('spanish.e2e.mjs')

// Texts that read the same in both languages although the two tables word them apart, and the
// names this walk gives its own project, chapter and entries.
const SAME_IN_BOTH = ['Error', 'Total', 'Normal', 'Local', 'OK', 'Markdown', 'EPUB', 'DOCX', 'Ollama', 'LanguageTool', 'MCP']

const SEL = {
  newProject: tid('home-new-project'),
  binderRow: (ulid) => `[data-tree-scope="manuscript"] [data-ulid="${ulid}"]`,
  inspector: tid('inspector'),
  inspectorTab: (id) => tid(`inspector-tab-${id}`),
  mode: (id) => `.modes [data-mode="${id}"]`,
  menu: '.context-menu',
  settings: tid('settings-screen'),
  category: (id) => `${tid('settings-screen')} [data-category="${id}"]`,
  compile: tid('compile-dialog'),
  statistics: tid('statistics-dialog'),
  assistantToggle: tid('assistant-toggle'),
  assistantPanel: tid('assistant-panel'),
  findBar: tid('find-bar'),
  palette: '.palette',
  newEntry: '[data-action="new-entry"]',
  entryType: (type) => `.bible-tools [data-type="${type}"]`,
  newCanvas: '[data-action="new-canvas"]',
  canvasKind: (kind) => `.bible-tools [data-kind="${kind}"]`,
  createTitle: '.bible-tools .create-form input',
  entryEditor: '.pane-view:not([style*="display: none"]) [data-testid="entry-editor"]',
  canvas: '.pane-view:not([style*="display: none"]) [data-testid="bible-canvas"]',
  snapshotTake: tid('snapshot-take'),
  snapshotRow: tid('snapshot-row'),
  backupList: tid('backup-list'),
  back: '[data-action="back"]',
}

const iso = isolatedEnvironment('vantrel-e2e-spanish-')
const books = join(iso.dir, 'books')
const shot = (name) => screenshot(driver, results, `e2e-${name}`)
const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 10000 })

let driver
let english
const ctx = {}
// Every English text found, by view, for the report at the end.
const found = []

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

/** Puts the pointer over the window: without a window manager the keyboard goes to the window under it. */
async function pointerOver() {
  const r = await driver.manage().window().getRect()
  xdo('mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), 'sleep', '0.2')
}

/** A real key press on the window (Escape, a chord such as ctrl+f). */
async function press(key) {
  await pointerOver()
  xdo('key', key)
}

/** Types `text` with real key presses into the field or editor `selector`, replacing a field's text. */
async function typeReal(selector, text, { enter = false } = {}) {
  const el = await waitUsable(driver, selector)
  await el.click()
  await driver.executeScript(
    `const el = arguments[0];
     el.focus();
     if (typeof el.select === 'function') el.select();
     else {
       const range = document.createRange();
       range.selectNodeContents(el);
       range.collapse(false);
       getSelection().removeAllRanges();
       getSelection().addRange(range);
     }`,
    el,
  )
  await pointerOver()
  xdo('type', '--delay', '40', text)
  await waitInPage(driver, `${JSON.stringify(text)} typed`, `const el = document.querySelector(arguments[0]);
    return !!el && ('value' in el && typeof el.value === 'string' ? el.value : el.innerText).includes(arguments[1])`, { args: [selector, text] })
  if (enter) xdo('key', 'Return')
}

/** Runs a registered command as its menu item would. */
const runCommand = (id) => inPage(driver, `await window.__VANTREL__.emit('menu-invoke', arguments[0]); return true`, id)

/** Collects the visible texts of the window and answers those that are English; keeps a screenshot. */
async function walk(view) {
  const texts = await inPage(driver, VISIBLE_TEXTS)
  const seen = new Set()
  const english_ = []
  for (const { text, at } of texts) {
    const message = english(text)
    if (!message || seen.has(text)) continue
    seen.add(text)
    english_.push(`${JSON.stringify(text)} (${message === text ? 'English' : `holds “${message}”`}) at ${at}`)
  }
  found.push(...english_.map((e) => `${view}: ${e}`))
  await shot(`spanish-${view}`)
  return english_
}

async function walkClean(view) {
  const english_ = await walk(view)
  assert.deepEqual(english_, [], `English in the Spanish ${view}:\n  ${english_.join('\n  ')}`)
}

async function closeWith(key, selector) {
  await press(key)
  await waitGone(driver, selector)
}

const tests = [
  ['the window starts in Spanish on the home view', async () => {
    english = englishChecker(await loadCatalogues(), SAME_IN_BOTH)
    await waitFor(driver, SEL.newProject)
    await waitInPage(driver, 'the page in Spanish', `return document.documentElement.lang === 'es'`)
    await walkClean('home-empty')
    ctx.started = true
  }],

  ['a project with a chapter: home, project view, binder and editor', async () => {
    needs('started')
    mkdirSync(books, { recursive: true })
    await answerDialogs(driver, [books])
    await click(driver, SEL.newProject)
    await waitFor(driver, tid('name-prompt-input'))
    await walkClean('new-project')
    await typeReal(tid('name-prompt-input'), 'Faro')
    await click(driver, tid('name-prompt-create'))
    await waitInPage(driver, 'the project view', `return location.pathname.startsWith('/project/')`)
    const chapter = await newDocument(driver, 'Capítulo uno')
    ctx.chapter = chapter.ulid
    await typeReal(`.document-editor[data-tab-key="document:${ctx.chapter}"] .ProseMirror`, 'La farera subia la escalera antes del alba.')
    await walkClean('project')
    await click(driver, SEL.back)
    await waitFor(driver, tid('home-project-card'))
    await walkClean('home')
    await click(driver, `${tid('home-project-card')} .card-open`)
    await waitFor(driver, SEL.binderRow(ctx.chapter))
  }],

  ['the binder’s and the tab’s menus', async () => {
    needs('chapter')
    const row = await waitUsable(driver, SEL.binderRow(ctx.chapter))
    await driver.actions().contextClick(row).perform()
    await waitFor(driver, SEL.menu)
    await walkClean('binder-menu')
    await closeWith('Escape', SEL.menu)
    const tab = await waitUsable(driver, `.strip [data-key="document:${ctx.chapter}"]`)
    await driver.actions().contextClick(tab).perform()
    await waitFor(driver, SEL.menu)
    await walkClean('tab-menu')
    await closeWith('Escape', SEL.menu)
  }],

  ['the inspector’s tabs with a status, a label and a snapshot', async () => {
    needs('chapter')
    await runCommand('view.toggleInspector')
    await waitFor(driver, SEL.inspector)
    // The project's own statuses and labels, as a new project has them.
    await inPage(
      driver,
      `for (const [id, value] of [['inspector-status', 'draft'], ['inspector-label', 'red']]) {
         const select = document.querySelector('[data-testid="' + id + '"]');
         select.value = value;
         select.dispatchEvent(new Event('change', { bubbles: true }));
       }
       return true`,
    )
    await walkClean('inspector-document')
    await click(driver, SEL.inspectorTab('comments'))
    await walkClean('inspector-comments')
    await click(driver, SEL.inspectorTab('snapshots'))
    await click(driver, SEL.snapshotTake)
    await waitFor(driver, SEL.snapshotRow)
    await walkClean('inspector-snapshots')
    await click(driver, SEL.inspectorTab('document'))
  }],

  ['the story bible: an entry and a canvas', async () => {
    needs('chapter')
    await click(driver, SEL.newEntry)
    await walkClean('bible-new-menu')
    await click(driver, SEL.entryType('Character'))
    await typeReal(SEL.createTitle, 'Mara Voss', { enter: true })
    await waitFor(driver, SEL.entryEditor)
    await walkClean('bible-entry')
    await click(driver, SEL.newCanvas)
    const kind = await waitUsable(driver, `${'.bible-tools [data-kind]'}`)
    await kind.click()
    await typeReal(SEL.createTitle, 'Mapa', { enter: true })
    await waitFor(driver, SEL.canvas)
    await walkClean('bible-canvas')
  }],

  ['the corkboard and the outliner', async () => {
    needs('chapter')
    await click(driver, SEL.mode('corkboard'))
    await waitFor(driver, '.corkboard')
    await walkClean('corkboard')
    await click(driver, SEL.mode('outliner'))
    await waitFor(driver, '.outliner')
    await walkClean('outliner')
    await click(driver, SEL.mode('tabs'))
  }],

  ['the statistics and the compile dialogs', async () => {
    needs('chapter')
    await runCommand('tools.statistics')
    await waitFor(driver, SEL.statistics)
    await walkClean('statistics')
    await closeWith('Escape', SEL.statistics)
    await runCommand('app.compile')
    await waitFor(driver, SEL.compile)
    await waitInPage(driver, 'the compile formats listed', `return document.querySelectorAll('[data-testid="compile-format"] option').length > 0`)
    await walkClean('compile')
    await closeWith('Escape', SEL.compile)
  }],

  ['every settings category, with the backups', async () => {
    needs('chapter')
    await runCommand('app.openSettings')
    await waitFor(driver, SEL.settings)
    const categories = await inPage(driver, `return [...document.querySelectorAll(arguments[0] + ' [data-category]')].map((b) => b.dataset.category)`, SEL.settings)
    assert.ok(categories.length >= 10, JSON.stringify(categories))
    const english_ = []
    for (const id of categories) {
      await click(driver, SEL.category(id))
      await waitInPage(driver, `the ${id} category shown`, `return document.querySelector(arguments[0])?.getAttribute('aria-current') === 'page'`, {
        args: [SEL.category(id)],
      })
      if (id === 'snapshots') await waitFor(driver, SEL.backupList)
      english_.push(...(await walk(`settings-${id}`)))
    }
    assert.deepEqual(english_, [], `English in the Spanish settings:\n  ${english_.join('\n  ')}`)
    await closeWith('Escape', SEL.settings)
  }],

  ['the assistant panel with an answer and an action run', async () => {
    needs('chapter')
    await click(driver, SEL.assistantToggle)
    await waitFor(driver, SEL.assistantPanel)
    await walkClean('assistant-empty')
    await typeReal(`${SEL.assistantPanel} textarea`, 'cuenta palabras, que quiero saberlo')
    await click(driver, tid('assistant-send'))
    await click(driver, `${SEL.assistantPanel} [data-testid="assistant-action"]`)
    await waitFor(driver, tid('assistant-action-outcome'))
    await walkClean('assistant')
  }],

  ['the find bar and the command palette', async () => {
    needs('chapter')
    await click(driver, `.strip [data-key="document:${ctx.chapter}"]`)
    await click(driver, `.document-editor[data-tab-key="document:${ctx.chapter}"] .ProseMirror`)
    await press('ctrl+f')
    await waitFor(driver, SEL.findBar)
    await walkClean('find-bar')
    await closeWith('Escape', SEL.findBar)
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await press('ctrl+p')
    await waitFor(driver, SEL.palette)
    await walkClean('palette')
    await closeWith('Escape', SEL.palette)
  }],

]

await runSuite(tests, join(results, 'e2e-spanish.json'), {
  start: async () => {
    // The writer chose Spanish for the interface.
    const folder = join(iso.env.XDG_DATA_HOME, 'com.vantrel.app')
    mkdirSync(folder, { recursive: true })
    writeFileSync(join(folder, 'settings.json'), JSON.stringify({ locale: 'es', onboardingCompleted: true }))
    const started = await startApplication(binary, iso.env)
    driver = started.driver
    return started
  },
  onFailure: (_name, n) => shot(`spanish-failure-${n}`),
  cleanup: () => {
    writeFileSync(join(results, 'e2e-spanish-english.txt'), found.join('\n') + '\n')
    iso.cleanup()
  },
})
