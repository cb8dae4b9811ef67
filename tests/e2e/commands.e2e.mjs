// End-to-end tests of the application's command table in the real window: in each place a writer
// can be (the home screen, a project, the editor with and without a selection, the binder, two
// panes), the native menu offers exactly the commands that can run there, and every command does
// what it is for, run from its own key (real key presses) or from the menu. The writing modes
// (text size, typewriter scrolling, focus mode), the product tour over its demo project and the
// update check against a local update server are looked at in screenshots.
//   node commands.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { createServer } from 'node:http'
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Skip,
  answerDialogs,
  click,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  navigate,
  runSuite,
  screenshot,
  sleep,
  startApplication,
  suiteArguments,
  tid,
  until,
  waitFor,
  waitGone,
  waitInPage,
} from './helpers.mjs'

const { results, binary } = suiteArguments('commands.e2e.mjs')
const iso = isolatedEnvironment('vantrel-e2e-commands-')
const dataDir = join(iso.env.XDG_DATA_HOME, 'com.vantrel.app')
const logDir = join(dataDir, 'logs')
const root = join(iso.dir, 'books', 'Harbour.vantrel')
const out = join(iso.dir, 'out')
mkdirSync(out, { recursive: true })
const screenGrab = join(dirname(binary), 'vantrel-screen-grab')

// The update server: a newer release, no newer release (204), or a server error.
let updateAnswer = 'newer'
const updates = createServer((req, res) => {
  if (!req.url.startsWith('/latest-')) {
    res.writeHead(404)
    return res.end()
  }
  if (updateAnswer === 'current') {
    res.writeHead(204)
    return res.end()
  }
  if (updateAnswer === 'broken') {
    res.writeHead(500)
    return res.end('down for maintenance')
  }
  const body = JSON.stringify({
    version: '99.1.0',
    notes: 'Faster saves for long chapters.',
    pub_date: '2027-01-15T09:00:00Z',
    url: `http://127.0.0.1:${updates.address().port}/vantrel-99.1.0`,
    signature: 'dW50cnVzdGVkIGNvbW1lbnQ6IG5vdCBhIHJlYWwgc2lnbmF0dXJl',
  })
  res.writeHead(200, { 'Content-Type': 'application/json' })
  res.end(body)
})
await new Promise((r) => updates.listen(0, '127.0.0.1', r))
const port = updates.address().port
iso.env.VANTREL_UPDATER_ENDPOINT = `http://127.0.0.1:${updates.address().port}/latest-{{target}}-{{arch}}.json`
// The menu's state as the page sends it is written to the log, where the tests read it.
iso.env.VANTREL_LOG = 'vantrel_app_lib::commands::window=debug'
// Language data installs started by the highlight toggles go to a local address that has none.
const descriptors = join(iso.dir, 'engines.json')
const nowhere = `http://127.0.0.1:${updates.address().port}/no-such-pack`
writeFileSync(
  descriptors,
  JSON.stringify(
    Object.fromEntries(['lemmatization', 'rhyme', 'pos', 'thesaurus'].map((p) => [p, { en: { url: nowhere }, es: { url: nowhere } }])),
  ),
)
iso.env.VANTREL_ENGINE_DESCRIPTORS = descriptors

let app
let driver
const ctx = {}
const shot = (name) => screenshot(driver, results, `commands-${name}`)
const screenShot = (name) =>
  execFileSync(screenGrab, [join(results, `commands-${name}.png`)], { env: process.env, stdio: 'inherit', timeout: 10000 })

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

/** Real key presses (and pointer moves) on the X display. */
const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 10000 })

/** Without a window manager the keyboard goes to the window under the pointer. */
async function pointerOver() {
  const r = await driver.manage().window().getRect()
  xdo('mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), 'sleep', '0.2')
}

async function press(...combos) {
  await pointerOver()
  for (const combo of combos) xdo('key', '--clearmodifiers', combo, 'sleep', '0.15')
}

/** Runs a command as a click on its native menu item does. */
const fromMenu = (id) => inPage(driver, `window.__VANTREL__.__deliver('menu-invoke', arguments[0]); return true`, id)

// ---- what the menu offers ----

/** The ids the menu last offered, as the log tells (the newest line). */
function menuLiveIds() {
  if (!existsSync(logDir)) return null
  const files = readdirSync(logDir)
    .map((f) => join(logDir, f))
    .filter((f) => statSync(f).isFile())
    .sort((a, b) => statSync(a).mtimeMs - statSync(b).mtimeMs)
  for (const file of files.reverse()) {
    const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l.includes('menu_set_locale: menu in'))
    if (lines.length === 0) continue
    const at = lines.at(-1).indexOf('live items: ')
    if (at < 0) return []
    return lines.at(-1).slice(at + 'live items: '.length).trim().split(/\s+/).filter(Boolean)
  }
  return null
}

// Where the writer is. Each place names what holds there.
const PLACES = {
  home: {},
  project: { project: true, documentTab: true },
  editor: { project: true, documentTab: true, editor: true },
  selection: { project: true, documentTab: true, editor: true, selection: true },
  binder: { project: true, documentTab: true, tree: true },
  split: { project: true, documentTab: true, split: true },
}

// The "enabled" column of the command table, as the rules the menu follows.
const ALWAYS = () => true
const PROJECT = (p) => !!p.project
const EDITOR = (p) => !!p.editor
// The look of a page belongs to its project: without one there is nothing to show or hide.
const PROJECT_VIEW = PROJECT
const NOT_SPLIT = (p) => !!p.project && !p.split
const SPLIT = (p) => !!p.project && !!p.split
const SELECTION = (p) => !!p.editor && !!p.selection
const TREE = (p) => !!p.tree
const TREE_WITH_COPY = (p) => !!p.tree && !!p.copied

const HIGHLIGHTS = [
  'repetition', 'rhyme', 'adjective', 'adverb', 'gerund', 'structureSkeleton', 'structureOpenings', 'structureLength',
  'structureAdverbPileup', 'structureNominal', 'structureGerundFreq', 'structureAdjPosition', 'structureIngOpener',
  'multipleSpaces',
]
// Adjective marks need the part-of-speech data: greyed where it can be neither had nor installed.
const POS_DATA = new Set(['adjective', 'structureAdjPosition'])

const FORMATTING = ['undo', 'redo', 'paragraph', 'heading1', 'heading2', 'heading3', 'bold', 'italic', 'strike', 'code',
  'bulletList', 'orderedList', 'blockquote', 'codeBlock', 'link', 'horizontalRule', 'alignLeft', 'alignCenter',
  'alignRight', 'alignJustify', 'find', 'replace'].map((c) => `editor.${c}`)

/** Every row of the table: its id and when it is enabled. */
function rows() {
  return [
    ['app.closeProject', ALWAYS],
    ['app.openPalette', ALWAYS],
    ['app.openSettings', ALWAYS],
    ['app.about', ALWAYS],
    ['app.checkForUpdates', ALWAYS],
    ['app.compile', PROJECT],
    ['file.import', ALWAYS],
    ['app.saveAsArchive', PROJECT],
    ['app.openArchive', ALWAYS],
    ['tools.statistics', PROJECT],
    ...HIGHLIGHTS.map((h) => [`tools.${h}Highlight`, (p) => PROJECT(p) && (!POS_DATA.has(h) || ctx.posOffered)]),
    ['view.toggleSearch', ALWAYS],
    ['view.toggleInspector', PROJECT_VIEW],
    ['view.openContinuous', PROJECT_VIEW],
    ['view.toggleHideChrome', PROJECT_VIEW],
    ['view.nativeFullscreen', ALWAYS],
    ['view.cycleFocus', ALWAYS],
    ['view.setFocusOff', ALWAYS],
    ['view.setFocusSentence', ALWAYS],
    ['view.setFocusParagraph', ALWAYS],
    ['view.toggleTypewriter', ALWAYS],
    ['view.splitHorizontal', NOT_SPLIT],
    ['view.splitVertical', NOT_SPLIT],
    ['view.unsplit', SPLIT],
    ...FORMATTING.map((id) => [id, EDITOR]),
    ['editor.fontSizeIncrease', ALWAYS],
    ['editor.fontSizeDecrease', ALWAYS],
    ['editor.fontSizeReset', ALWAYS],
    ['editor.addComment', SELECTION],
    // Reading aloud starts from the editor the writer is in.
    ['editor.readAloud', EDITOR],
    ['editor.readAloudStop', () => false],
    ['editor.exportAudio', EDITOR],
    ['binder.copy', TREE],
    ['help.startTour', ALWAYS],
    ['binder.paste', TREE_WITH_COPY],
  ]
}

/** Waits until the menu offers exactly the rows enabled in `place` (plus the commands outside the table). */
async function expectMenu(placeName, extra = {}) {
  const place = { ...PLACES[placeName], ...extra }
  const table = rows()
  const wanted = new Set(table.filter(([, enabled]) => enabled(place)).map(([id]) => id))
  const known = new Set(table.map(([id]) => id))
  let got = null
  try {
    await until(`the menu of the ${placeName} place`, () => {
      got = menuLiveIds()
      if (!got) return false
      const live = new Set(got.filter((id) => known.has(id)))
      return live.size === wanted.size && [...wanted].every((id) => live.has(id))
    }, { timeout: 8000 })
  } catch {
    const live = new Set((got ?? []).filter((id) => known.has(id)))
    const greyed = [...wanted].filter((id) => !live.has(id))
    const offered = [...live].filter((id) => !wanted.has(id))
    assert.fail(`${placeName}: greyed but should run: ${greyed.join(', ') || '-'}; offered but cannot run: ${offered.join(', ') || '-'}`)
  }
}

// ---- the project ----

const CHAPTER = 'The lamps came on one by one. A boat rounded the breakwater. Nobody on the quay looked up.'
const SECOND = 'Morning came grey over the harbour.'

const editorSel = () => `.document-editor[data-tab-key="document:${ctx.chapter.ulid}"] .ProseMirror`
const projectFile = () => JSON.parse(readFileSync(join(root, 'project.json'), 'utf8'))
const settingsFile = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'))
const writingMode = () => projectFile().writing_mode ?? {}

async function openProject() {
  await navigate(driver, `/project/${encodeURIComponent(root)}`)
  await waitFor(driver, '[data-tree-scope="manuscript"]', { timeout: 20000 })
  // The chapter's tab may be open behind another one: its editor is there but not shown.
  const shown = await inPage(driver, `return !!document.querySelector(arguments[0])?.offsetParent`, editorSel())
  if (!shown) {
    const row = await waitFor(driver, `[data-tree-scope="manuscript"] [data-ulid="${ctx.chapter.ulid}"]`)
    await driver.actions().doubleClick(row).perform()
  }
  await waitFor(driver, editorSel(), { timeout: 15000 })
}

/** Clicks into the chapter and puts the caret before `text` (at the end without it). */
async function caretBefore(text = null) {
  const el = await waitFor(driver, editorSel())
  await el.click()
  await inPage(
    driver,
    `const [sel, text] = arguments;
     const el = document.querySelector(sel);
     el.focus();
     const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
     let node, found = null;
     while ((node = walker.nextNode())) if (text && node.textContent.includes(text)) { found = node; break }
     const range = document.createRange();
     if (found) range.setStart(found, found.textContent.indexOf(text));
     else { range.selectNodeContents(el); range.collapse(false) }
     range.collapse(true);
     getSelection().removeAllRanges();
     getSelection().addRange(range);
     return true`,
    editorSel(),
    text,
  )
  await sleep(100)
}

/** Selects `text` in the chapter as a writer does: the caret before it, then Shift+Right over it. */
async function select(text) {
  await caretBefore(text)
  await press(...Array.from(text, () => 'shift+Right'))
  await waitInPage(driver, 'the selection', `return getSelection().toString() === arguments[0]`, { args: [text] })
}

/** Takes the focus out of every field: the project shows, nothing is being edited. */
const blurAll = () => inPage(driver, `document.activeElement?.blur(); document.body.focus(); return true`)

async function closeWithEscape(selector) {
  await press('Escape')
  await waitGone(driver, selector)
}

/** The text of the chapter's editor, one line per block. */
const chapterText = () => inPage(driver, `return document.querySelector(arguments[0]).innerText`, editorSel())

// ---- the tests ----

const tests = [
  ['on the home screen the menu offers what runs without a project', async () => {
    await waitFor(driver, tid('home-new-project'))
    const pos = await invokeInPage(driver, 'pos_get_status', { lang: 'en' })
    const status = pos.ok ?? {}
    ctx.posOffered = 'ok' in pos && status.kind !== undefined && !((status.kind === 'not_installed' || status.kind === 'error') && status.installable === false)
    await expectMenu('home')
    // The Window menu with every focus command and the tour on offer.
    await press('F10', 'Left')
    await sleep(400)
    screenShot('menu-window-home')
    await press('Escape', 'Escape')
  }],

  ['Check for Updates… from the menu tells a newer version, then the newest, then a failure, in words', async () => {
    // Vantrel › Check for Updates… with real keys: the menu's first menu, its second item.
    updateAnswer = 'newer'
    await press('F10', 'Down', 'Down')
    await sleep(300)
    screenShot('menu-check-for-updates')
    await press('Return')
    const notice = await waitFor(driver, `${tid('update-notice')}[data-phase="available"]`)
    const text = await notice.getText()
    assert.match(text, /Vantrel 99\.1\.0 is available\. You have \d+\.\d+\.\d+/)
    assert.match(text, /Faster saves for long chapters\./)
    await shot('update-available')
    // Nothing unsigned is installed: the made-up signature is refused, and the writer is told so.
    await click(driver, tid('update-install'))
    await waitFor(driver, `${tid('update-notice')}[data-phase="failed"]`)
    assert.match(await (await waitFor(driver, tid('update-text'))).getText(), /could not be verified|update server|could not check/)

    updateAnswer = 'current'
    await fromMenu('app.checkForUpdates')
    const current = await waitFor(driver, `${tid('update-notice')}[data-phase="current"]`)
    assert.match(await current.getText(), /Vantrel \d+\.\d+\.\d+ is the newest version\./)

    // A server that is not there at all.
    await new Promise((r) => {
      updates.close(r)
      updates.closeAllConnections()
    })
    await fromMenu('app.checkForUpdates')
    const offline = await waitFor(driver, `${tid('update-notice')}[data-phase="failed"]`)
    assert.match(await offline.getText(), /Vantrel could not reach its update server\. Check your internet connection and try again\./)
    await new Promise((r) => updates.listen(port, '127.0.0.1', r))

    updateAnswer = 'broken'
    await fromMenu('app.checkForUpdates')
    const failed = await waitFor(driver, `${tid('update-notice')}[data-phase="failed"]`)
    assert.match(await failed.getText(), /Vantrel’s update server did not answer as it should\. Try again later\./)
    await inPage(driver, `document.querySelector('.update-details').open = true; return true`)
    assert.match(await (await waitFor(driver, tid('update-details'))).getText(), /HTTP status 500/)
    await shot('update-failed')
    await click(driver, tid('update-dismiss'))
    await waitGone(driver, tid('update-notice'))
  }],

  ['in a project, the editor, a selection, the binder and two panes the menu offers exactly what runs there', async () => {
    await openProject()
    await blurAll()
    await expectMenu('project')
    await caretBefore('Nobody')
    await expectMenu('editor')
    await select('boat')
    await expectMenu('selection')
    await click(driver, `[data-tree-scope="manuscript"] [data-ulid="${ctx.chapter.ulid}"]`)
    await expectMenu('binder')
    await fromMenu('view.splitVertical')
    await waitFor(driver, '[data-pane="b"]')
    await blurAll()
    await expectMenu('split')
    await fromMenu('view.unsplit')
    await waitGone(driver, '[data-pane="b"]')
    ctx.places = true
  }],

  ['Ctrl+=, Ctrl+- and Ctrl+0 step the text size, which the project keeps', async () => {
    await openProject()
    const size = () => inPage(driver, `return parseFloat(getComputedStyle(document.querySelector(arguments[0])).fontSize)`, editorSel())
    const base = await size()
    await blurAll()
    await shot('font-size-normal')
    await press('ctrl+equal', 'ctrl+equal')
    await until('the text two steps larger', async () => writingScale() === 1.25 && (await size()) > base * 1.2)
    await shot('font-size-larger')
    await press('ctrl+minus', 'ctrl+minus', 'ctrl+minus')
    await until('the text a step smaller than at first', async () => writingScale() === 0.9 && (await size()) < base)
    await press('ctrl+0')
    await until('the text at its own size', async () => writingScale() === 1 && Math.abs((await size()) - base) < 0.5)
    // From the smallest step the text gets no smaller.
    for (let i = 0; i < 4; i++) await fromMenu('editor.fontSizeDecrease')
    await until('the smallest step', () => writingScale() === 0.8)
    await press('ctrl+0')
    await until('the text at its own size again', () => writingScale() === 1)
  }],

  ['focus mode dims all but the sentence, then the paragraph, being written; the menu cycles it', async () => {
    await openProject()
    await caretBefore('Nobody')
    const bright = () =>
      inPage(driver, `return [...document.querySelectorAll(arguments[0] + ' .focus-current')].map((e) => e.textContent).join('')`, editorSel())
    const colour = (text) =>
      inPage(
        driver,
        `const [sel, text] = arguments;
         const walker = document.createTreeWalker(document.querySelector(sel), NodeFilter.SHOW_TEXT);
         let n; while ((n = walker.nextNode())) if (n.textContent.includes(text)) return getComputedStyle(n.parentElement).color;
         return null`,
        editorSel(),
        text,
      )
    await fromMenu('view.setFocusSentence')
    await until('focus on the sentence saved', () => writingMode().focus_unit === 'sentence' && writingMode().focus === true)
    await caretBefore('Nobody')
    await until('the sentence bright', async () => (await bright()) === 'Nobody on the quay looked up.')
    await inPage(driver, `document.querySelector(arguments[0]).closest('.document-scroll').scrollTop = 0; return true`, editorSel())
    assert.notEqual(await colour('A boat'), await colour('Nobody'), 'the other sentences are dimmed')
    await shot('focus-sentence')
    // Window › Cycle Focus Mode: sentence → paragraph → off → sentence.
    await fromMenu('view.cycleFocus')
    await until('focus on the paragraph', () => writingMode().focus_unit === 'paragraph')
    await caretBefore('Nobody')
    await until('the paragraph bright', async () => (await bright()).startsWith('The lamps came on'))
    await shot('focus-paragraph')
    await fromMenu('view.cycleFocus')
    await until('focus off', () => (writingMode().focus_unit ?? 'off') === 'off' && writingMode().focus !== true)
    await until('nothing dimmed', async () => (await bright()) === '' && (await colour('A boat')) === (await colour('Nobody')))
    await fromMenu('view.setFocusParagraph')
    await until('focus on the paragraph again', () => writingMode().focus_unit === 'paragraph')
    await fromMenu('view.setFocusOff')
    await until('focus off again', () => (writingMode().focus_unit ?? 'off') === 'off')
  }],
  ['Ctrl+Shift+T keeps the caret’s line at the middle of the editor while the writer types', async () => {
    await openProject()
    // A chapter long enough to scroll.
    await caretBefore()
    const paragraphs = Array.from({ length: 40 }, (_, i) => `Line ${i + 1} of the long night at the harbour.`)
    await inPage(
      driver,
      `const [sel, lines] = arguments;
       const el = document.querySelector(sel);
       el.focus();
       const data = new DataTransfer();
       data.setData('text/plain', lines.join('\\n\\n'));
       el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
       return true`,
      editorSel(),
      paragraphs,
    )
    await waitInPage(driver, 'the long chapter', `return document.querySelector(arguments[0]).innerText.includes('Line 40 of')`, { args: [editorSel()] })
    await caretBefore('Line 20 of')
    await press('ctrl+shift+t')
    await until('typewriter scrolling saved', () => writingMode().typewriter === true)
    await press('Down', 'Down', 'Down')
    await pointerOver()
    xdo('type', '--delay', '40', 'Tide ')
    const offset = () =>
      inPage(
        driver,
        `const area = document.querySelector(arguments[0]).closest('.document-scroll');
         const r = getSelection().getRangeAt(0).getBoundingClientRect();
         const box = area.getBoundingClientRect();
         return Math.abs((r.top + r.bottom) / 2 - (box.top + box.height / 2))`,
        editorSel(),
      )
    await until('the caret’s line at the middle', async () => (await offset()) < 30)
    await shot('typewriter')
    await press('ctrl+shift+t')
    await until('typewriter scrolling off', () => writingMode().typewriter !== true)
  }],


  ['every other command of the table does what it is for, from its key or its menu item', async () => {
    needs('places')
    const failures = []
    for (const [id, key, place, check] of effects()) {
      try {
        await goTo(place)
        if (key === null) await fromMenu(id)
        else if (key !== SELF) await press(key)
        await check()
      } catch (e) {
        failures.push(`${id}: ${(e && e.message) || e}`)
        await press('Escape').catch(() => {})
      }
    }
    assert.deepEqual(failures, [])
  }],

  ['Window › Product Tour walks the window on a demo project, and ending it deletes the demo project', async () => {
    await openProject()
    await blurAll()
    // With real keys: the Window menu is the last, the tour its last item.
    await press('F10', 'Left', 'Up')
    await sleep(300)
    screenShot('menu-product-tour')
    await press('Return')
    const card = await waitFor(driver, `${tid('tour-card')}[data-step="welcome"]`, { timeout: 30000 })
    assert.match(await card.getText(), /Welcome to Vantrel/)
    const demo = (await invokeInPage(driver, 'tour_demo_project_path')).ok
    assert.ok(existsSync(join(demo, 'project.json')), 'the demo project is made')
    const binder = (await invokeInPage(driver, 'list_binder')).ok.filter((n) => n.scope === 'manuscript' && !n.trashed)
    assert.deepEqual(binder.map((n) => n.title).sort(), ['Part One', 'The Keeper’s Log', 'The Lighthouse'].sort())
    await waitInPage(driver, 'the first chapter open', `return document.querySelector('.document-editor .ProseMirror')?.innerText.includes('The lamp had not been lit')`)
    await waitFor(driver, '[data-tree-scope="bible"] [data-ulid]')
    // The sample book's part is open in the binder, its chapters in view.
    await waitFor(driver, '[data-tree-scope="manuscript"] [data-ulid]', { text: /The Keeper’s Log/ })
    await shot('tour-welcome')
    const steps = []
    for (;;) {
      const step = await (await waitFor(driver, tid('tour-card'))).getAttribute('data-step')
      steps.push(step)
      // The card covers no part of the read-aloud bar at the window's foot (an export's notice stays there).
      await waitInPage(
        driver,
        `the ${step} card clear of the read-aloud bar`,
        `const bar = document.querySelector(arguments[1])?.getBoundingClientRect()
         const card = document.querySelector(arguments[0])?.getBoundingClientRect()
         return !!card && (!bar || card.bottom <= bar.top || card.top >= bar.bottom || card.right <= bar.left || card.left >= bar.right)`,
        { args: [tid('tour-card'), tid('read-aloud-player')] },
      )
      if (step === 'binder') await shot('tour-binder')
      if (step === 'editor') await shot('tour-editor')
      if (step === 'finish') break
      await click(driver, tid('tour-next'))
      await waitInPage(driver, 'the next step', `return document.querySelector(arguments[0])?.dataset.step !== arguments[1]`, {
        args: [tid('tour-card'), step],
      })
    }
    assert.deepEqual(steps, ['welcome', 'binder', 'editor', 'toolbar', 'counts', 'bible', 'writingModes', 'palette', 'compile', 'finish'])
    // Back, then an early end asks first; staying keeps the tour.
    await click(driver, tid('tour-back'))
    await waitFor(driver, `${tid('tour-card')}[data-step="compile"] ${tid('tour-end')}`)
    await click(driver, tid('tour-end'))
    await waitFor(driver, tid('tour-discard'))
    await shot('tour-discard')
    await click(driver, tid('tour-discard-stay'))
    await waitGone(driver, tid('tour-discard'))
    await waitFor(driver, `${tid('tour-card')}[data-step="compile"]`)
    await click(driver, tid('tour-end'))
    await click(driver, tid('tour-discard-end'))
    await waitFor(driver, tid('home-new-project'))
    await waitGone(driver, tid('tour-card'))
    await until('the demo project deleted', () => !existsSync(demo))
    // The list of recent projects is written on its own after the demo's removal.
    await until('the demo project gone from the recent projects', () => {
      const file = join(dataDir, 'recent-projects.json')
      return existsSync(file) && !readFileSync(file, 'utf8').includes('Vantrel Tour')
    })
    // A second tour starts afresh, and Finish at its last step ends it at once.
    await fromMenu('help.startTour')
    await waitFor(driver, `${tid('tour-card')}[data-step="welcome"]`, { timeout: 30000 })
    for (let i = 0; i < 9; i++) await click(driver, tid('tour-next'))
    await waitFor(driver, `${tid('tour-card')}[data-step="finish"]`)
    await click(driver, tid('tour-next'))
    await waitFor(driver, tid('home-new-project'))
    await until('the demo project deleted again', () => !existsSync(demo))
  }],
]

// ---- the effects of the other rows ----

// The step runs the command itself.
const SELF = 'self'

async function goTo(place) {
  if (place === 'home') {
    if (await inPage(driver, `return window.__router.currentRoute.value.name === 'project'`)) await navigate(driver, '/')
    await waitFor(driver, tid('home-new-project'))
    return
  }
  await openProject()
  if (place === 'project') await blurAll()
  else if (place === 'editor') await caretBefore('Morning')
  else if (place === 'binder') await click(driver, `[data-tree-scope="manuscript"] [data-ulid="${ctx.chapter.ulid}"]`)
  else if (place.startsWith('select:')) await select(place.slice('select:'.length))
}

const shows = (selector) => async () => {
  await waitFor(driver, selector)
}
const showsThenEscape = (selector) => async () => {
  await waitFor(driver, selector)
  await closeWithEscape(selector)
}

/** The name of the block the caret is in, from the editor outwards (p, h1, li, blockquote, pre). */
const caretBlocks = () =>
  inPage(
    driver,
    `const out = [];
     for (let n = getSelection().anchorNode; n && !n.classList?.contains('ProseMirror'); n = n.parentNode)
       if (n.nodeType === 1) out.push(n.tagName.toLowerCase());
     return out.join(' ')`,
  )

const blockBecomes = (tag, undo = 'editor.undo') => async () => {
  await until(`the paragraph as ${tag}`, async () => (await caretBlocks()).split(' ').includes(tag))
  await fromMenu(undo)
  await until(`the paragraph back`, async () => !(await caretBlocks()).split(' ').includes(tag))
}

const markWraps = (tag, word) => async () => {
  await waitInPage(driver, `${word} in ${tag}`, `return [...document.querySelectorAll(arguments[0] + ' ' + arguments[1])].some((e) => e.textContent === arguments[2])`, {
    args: [editorSel(), tag, word],
  })
  await fromMenu('editor.undo')
  await waitInPage(driver, `${word} plain again`, `return ![...document.querySelectorAll(arguments[0] + ' ' + arguments[1])].some((e) => e.textContent === arguments[2])`, {
    args: [editorSel(), tag, word],
  })
}

const aligned = (value) => async () => {
  const align = () => inPage(driver, `return getComputedStyle(getSelection().anchorNode.parentElement.closest('p')).textAlign`)
  await until(`the paragraph aligned ${value}`, async () => (await align()) === value)
}

const highlightToggles = (h) => async () => {
  const pref = `${h}Enabled`
  await until(`${pref} on`, () => settingsFile()[pref] === true)
  await fromMenu(`tools.${h}Highlight`)
  await until(`${pref} off`, () => settingsFile()[pref] === false)
}

const binderTitles = async () =>
  (await invokeInPage(driver, 'list_binder')).ok.filter((n) => n.scope === 'manuscript' && !n.trashed).map((n) => n.title)

const effects = () => [
  ['app.openPalette', 'ctrl+p', 'project', showsThenEscape('.palette-input')],
  ['app.openSettings', 'ctrl+comma', 'project', showsThenEscape(tid('settings-screen'))],
  ['app.about', null, 'home', showsThenEscape('[data-category="about"][aria-current="page"]')],
  ['file.import', null, 'home', async () => {
    await waitFor(driver, tid('import-dialog'))
    await click(driver, tid('import-close'))
    await waitGone(driver, tid('import-dialog'))
  }],
  // In a project Ctrl+Shift+E compiles; it does not centre the paragraph.
  ['app.compile', 'ctrl+shift+e', 'editor', async () => {
    await showsThenEscape(tid('compile-dialog'))()
    assert.notEqual(await inPage(driver, `return getComputedStyle(document.querySelector(arguments[0] + ' p')).textAlign`, editorSel()), 'center')
  }],
  ['tools.statistics', null, 'project', showsThenEscape(tid('statistics-dialog'))],
  ...HIGHLIGHTS.filter((h) => !POS_DATA.has(h) || ctx.posOffered).map((h) => [`tools.${h}Highlight`, null, 'project', highlightToggles(h)]),
  // The search panel has no key: it opens from its menu item. Ctrl+Shift+F cycles the focus mode.
  ['view.toggleSearch', null, 'project', showsThenEscape(tid('search-panel'))],
  ['view.cycleFocus', 'ctrl+shift+f', 'editor', async () => {
    await until('focus on the sentence', () => writingMode().focus_unit === 'sentence')
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, tid('search-panel')), false, 'no search panel')
    await press('ctrl+shift+f')
    await until('focus on the paragraph', () => writingMode().focus_unit === 'paragraph')
    await press('ctrl+shift+f')
    await until('focus off', () => (writingMode().focus_unit ?? 'off') === 'off')
  }],
  ['view.toggleInspector', 'ctrl+m', 'project', async () => {
    await waitFor(driver, tid('inspector'))
    await press('ctrl+m')
    await waitGone(driver, tid('inspector'))
  }],
  ['view.toggleHideChrome', 'ctrl+shift+d', 'project', async () => {
    await waitFor(driver, '.project.distraction-free')
    await until('distraction-free mode saved', () => writingMode().distraction_free === true)
    await press('ctrl+shift+d')
    await waitGone(driver, '.project.distraction-free')
  }],
  // view.nativeFullscreen: the display of these tests has no window manager to make a window
  // full screen, so only the menu's offer of it is checked (above).
  ['view.splitHorizontal', null, 'project', async () => {
    await waitFor(driver, '[data-pane="b"]')
    await fromMenu('view.unsplit')
    await waitGone(driver, '[data-pane="b"]')
  }],
  ['view.splitVertical', null, 'project', async () => {
    await waitFor(driver, '[data-pane="b"]')
    await fromMenu('view.unsplit')
    await waitGone(driver, '[data-pane="b"]')
  }],
  ['editor.undo', SELF, 'editor', async () => {
    await pointerOver()
    xdo('type', '--delay', '40', 'Gulls. ')
    const typed = () => inPage(driver, `return document.querySelector(arguments[0]).innerText.includes('Gulls. Morning')`, editorSel())
    await until('the typing shown', typed)
    await fromMenu('editor.undo')
    await until('the typing undone', async () => !(await typed()))
    // editor.redo brings back what the undo took.
    await fromMenu('editor.redo')
    await until('the typing redone', typed)
    await fromMenu('editor.undo')
    await until('the typing undone again', async () => !(await typed()))
  }],
  ['editor.paragraph', SELF, 'editor', async () => {
    await fromMenu('editor.heading2')
    await until('a heading', async () => (await caretBlocks()).startsWith('h2'))
    await fromMenu('editor.paragraph')
    await until('a paragraph again', async () => (await caretBlocks()).startsWith('p'))
  }],
  ['editor.link', SELF, 'select:harbour', async () => {
    await fromMenu('editor.link')
    const prompt = await until('the address prompt', async () => driver.switchTo().alert().catch(() => null))
    await prompt.sendKeys('https://example.org/harbour')
    await prompt.accept()
    await waitFor(driver, `${editorSel()} a[href="https://example.org/harbour"]`)
    // On the link the command takes it away.
    await caretBefore('arbour')
    await fromMenu('editor.link')
    await waitGone(driver, `${editorSel()} a[href]`)
  }],
  ['view.openContinuous', 'ctrl+shift+c', 'binder', shows('.continuous .ProseMirror')],
  ['editor.heading1', null, 'editor', blockBecomes('h1')],
  ['editor.heading2', null, 'editor', blockBecomes('h2')],
  ['editor.heading3', null, 'editor', blockBecomes('h3')],
  ['editor.bulletList', null, 'editor', blockBecomes('ul')],
  ['editor.orderedList', null, 'editor', blockBecomes('ol')],
  ['editor.blockquote', null, 'editor', blockBecomes('blockquote')],
  ['editor.codeBlock', null, 'editor', blockBecomes('pre')],
  ['editor.horizontalRule', null, 'editor', async () => {
    await waitFor(driver, `${editorSel()} hr`)
    await fromMenu('editor.undo')
    await waitGone(driver, `${editorSel()} hr`)
  }],
  ['editor.bold', null, 'select:grey', markWraps('strong', 'grey')],
  ['editor.italic', null, 'select:grey', markWraps('em', 'grey')],
  ['editor.strike', null, 'select:grey', markWraps('s', 'grey')],
  ['editor.code', null, 'select:grey', markWraps('code', 'grey')],
  ['editor.alignLeft', 'ctrl+shift+l', 'editor', aligned('left')],
  ['editor.alignCenter', null, 'editor', aligned('center')],
  ['editor.alignRight', 'ctrl+shift+r', 'editor', aligned('right')],
  ['editor.alignJustify', 'ctrl+shift+j', 'editor', async () => {
    await aligned('justify')()
    await press('ctrl+shift+l')
    await aligned('left')()
  }],
  ['editor.find', 'ctrl+f', 'editor', showsThenEscape(tid('find-bar'))],
  ['editor.replace', 'ctrl+h', 'editor', showsThenEscape(tid('replace-input'))],
  ['editor.addComment', 'ctrl+shift+m', 'select:boat', async () => {
    await waitFor(driver, tid('comment-draft'))
    await click(driver, tid('comment-draft-cancel'))
    await waitGone(driver, tid('comment-draft'))
    await press('ctrl+m')
    await waitGone(driver, tid('inspector'))
  }],
  ['editor.readAloud', 'ctrl+shift+u', 'editor', async () => {
    await waitFor(driver, tid('read-aloud-player'))
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, tid('read-aloud-error')), false, 'reading aloud starts')
    // editor.readAloudStop ends it: the player goes.
    await fromMenu('editor.readAloudStop')
    await waitGone(driver, tid('read-aloud-player'))
  }],
  ['editor.exportAudio', SELF, 'editor', async () => {
    const wav = join(out, 'Quay.wav')
    await answerDialogs(driver, [wav])
    await fromMenu('editor.exportAudio')
    await until('the audio file written', () => existsSync(wav) && statSync(wav).size > 1000, { timeout: 60000 })
  }],
  ['binder.copy', 'ctrl+c', 'binder', async () => {
    await press('ctrl+v')
    await until('a copy of the chapter in the binder', async () => (await binderTitles()).filter((t) => t.startsWith('Quay')).length === 2)
  }],
  ['app.saveAsArchive', SELF, 'project', async () => {
    const archive = join(out, 'Harbour.vanl')
    await answerDialogs(driver, [archive])
    await fromMenu('app.saveAsArchive')
    await until('the archive written', () => existsSync(archive) && statSync(archive).size > 100)
    // app.openArchive: the archive chosen, then an empty folder to open it in.
    const into = join(out, 'opened')
    mkdirSync(into, { recursive: true })
    await answerDialogs(driver, [archive, into])
    await fromMenu('app.openArchive')
    await until('the archive open as a project', async () =>
      inPage(driver, `const r = window.__router.currentRoute.value; return r.name === 'project' && decodeURIComponent(r.params.id).startsWith(arguments[0])`, into),
    )
    await waitInPage(driver, 'its chapter in the binder', `return [...document.querySelectorAll('[data-tree-scope="manuscript"] [data-ulid]')].some((e) => e.textContent.includes('Quay'))`)
  }],
  ['app.closeProject', 'ctrl+shift+w', 'project', shows(tid('home-new-project'))],
]

function writingScale() {
  return projectFile().typography?.font_scale ?? 1
}

await runSuite(tests, join(results, 'e2e-commands.json'), {
  start: async () => {
    app = await startApplication(binary, iso.env)
    driver = app.driver
    await waitInPage(driver, 'the bridge', `return !!window.__VANTREL__`)
    const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Harbour' })
    assert.ok('ok' in made, JSON.stringify(made))
    const node = await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title: 'Quay' } })
    assert.ok('ok' in node, JSON.stringify(node))
    ctx.chapter = node.ok
    const read = await invokeInPage(driver, 'read_document_cmd', { path: node.ok.disk_path })
    const saved = await invokeInPage(driver, 'write_document_cmd', {
      args: { path: node.ok.disk_path, meta: { id: node.ok.ulid, title: 'Quay' }, body: `${CHAPTER}\n\n${SECOND}\n`, expected_hash: read.ok.content_hash },
    })
    assert.ok('ok' in saved, JSON.stringify(saved))
    return app
  },
  onFailure: async (name, n) => {
    try {
      await shot(`failure-${n}`)
    } catch {}
  },
  cleanup: () => {
    updates.close()
    iso.cleanup()
  },
})
