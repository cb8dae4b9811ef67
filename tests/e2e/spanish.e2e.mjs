// End-to-end walk of the window in Spanish: a writer with a Spanish interface goes through every
// view (home, the project with its binder and editor, the inspector's tabs, the story bible and a
// canvas, corkboard, outliner, statistics, compile, every settings category, snapshots, backups,
// the assistant, the find bar, menus and the palette, the notes window and the mascot); no view
// shows a text of the English catalogue that is not also Spanish. Then, with the editor split and
// the inspector and the assistant open at 1280 px, and again with the binder and the inspector at
// their narrowest, no text in any pane overlaps another or runs past its pane.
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
  switchToWindow,
  tid,
  until,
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
  splitH: '[data-action="split-h"]',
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

/**
 * Page code that measures every pane of the project view (the binder, each editor pane, the
 * inspector, the assistant) and answers what does not lay out: a text or control that runs past
 * its pane, a text cut off inside its own box (unless it ends in an ellipsis and its title holds
 * the whole text), and two texts or controls that overlap.
 */
const LAYOUT_FAULTS = `
  const panes = [
    ['binder', '.project-sidebar'],
    ...[...document.querySelectorAll('.workspace .pane')].map((p) => ['pane ' + p.dataset.pane, '.workspace .pane[data-pane="' + p.dataset.pane + '"]']),
    ['inspector', '.project-inspector'],
    ['assistant', '.project-assistant'],
  ];
  const faults = [];
  const name = (el) => {
    const text = (el.innerText || el.value || el.getAttribute('aria-label') || '').replace(/\s+/g, ' ').trim().slice(0, 40);
    const id = el.getAttribute('data-testid') || (typeof el.className === 'string' && el.className.split(' ')[0]) || el.tagName.toLowerCase();
    return id + (text ? ' “' + text + '”' : '');
  };
  const visible = (el) => {
    if (el.getClientRects().length === 0) return false;
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden' && Number(style.opacity) > 0;
  };
  // Things that float over the layout on purpose (menus, tooltips, a canvas's own board), and
  // the writer's text inside the editor (its blocks are measured, not each mark in them).
  const floating = (el) =>
    !!el.closest('.context-menu, [role="tooltip"], [role="menu"], [role="listbox"], .vue-flow, .menu') ||
    (!!el.closest('.ProseMirror') && el.parentElement?.matches('.ProseMirror') !== true);
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.nodeValue.trim() !== '');
  // A row of tabs scrolls sideways by design; nothing else in a pane should.
  const scrollsAcross = (el) => !!el.closest('.strip-tabs');
  for (const [label, selector] of panes) {
    const pane = document.querySelector(selector);
    if (!pane || !visible(pane)) { faults.push(label + ': not shown'); continue; }
    const box = pane.getBoundingClientRect();
    const items = [...pane.querySelectorAll('*')].filter((el) =>
      visible(el) && !floating(el) && (ownText(el) || el.matches('button, input, select, textarea')));
    for (const el of items) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if ((r.right > box.right + 1 || r.left < box.left - 1) && !scrollsAcross(el))
        faults.push(label + ': ' + name(el) + ' runs past the pane (' + Math.round(r.left) + '–' + Math.round(r.right) + ' in ' + Math.round(box.left) + '–' + Math.round(box.right) + ')');
      const style = getComputedStyle(el);
      // A title field holds one line: what it holds must fit.
      if (el.matches('input[type="text"], input:not([type])') && el.value && el.scrollWidth > el.clientWidth + 1)
        faults.push(label + ': ' + name(el) + ' shows its text cut off (' + el.scrollWidth + ' px in ' + el.clientWidth + ')');
      if (ownText(el) && el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'visible' && !el.matches('textarea, input, select')) {
        const whole = el.textContent.trim();
        const told = style.textOverflow === 'ellipsis' && (el.getAttribute('title') || el.closest('[title]')?.getAttribute('title') || '').includes(whole);
        if (!told) faults.push(label + ': ' + name(el) + ' is cut off');
      }
    }
    for (const el of [pane, ...pane.querySelectorAll('*')]) {
      if (!visible(el) || floating(el) || scrollsAcross(el) || el.matches('textarea, .ProseMirror')) continue;
      const x = getComputedStyle(el).overflowX;
      if ((x === 'auto' || x === 'scroll') && el.scrollWidth > el.clientWidth + 1)
        faults.push(label + ': ' + name(el) + ' scrolls sideways (' + el.scrollWidth + ' px in ' + el.clientWidth + ')');
    }
    const boxes = items.map((el) => [el, el.getBoundingClientRect()]);
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, ra] = boxes[i];
        const [b, rb] = boxes[j];
        if (a.contains(b) || b.contains(a)) continue;
        const across = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const down = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (across > 2 && down > 2) faults.push(label + ': ' + name(a) + ' overlaps ' + name(b));
      }
    }
  }
  // A row of tabs that scrolls keeps its tabs whole above its scroll bar.
  for (const tab of document.querySelectorAll('.strip-tab')) {
    const height = tab.getBoundingClientRect().height;
    if (visible(tab) && height < 30) faults.push(name(tab) + ' is cut to ' + Math.round(height) + ' px by its row');
  }
  return faults;
`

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

  ['the notes window and the mascot in Spanish', async () => {
    needs('chapter')
    const row = await waitUsable(driver, SEL.binderRow(ctx.chapter))
    await driver.actions().contextClick(row).perform()
    await click(driver, '.context-menu [role="menuitem"]', { text: 'Abrir las notas en una ventana' })
    const main = await switchToWindow(driver, '#/popup/notes', 'the notes window')
    await waitFor(driver, tid('popup-notes-text'))
    await walkClean('notes-window')
    await inPage(driver, `await window.__VANTREL__.invoke('plugin:window|close', {}); return true`).catch(() => null)
    await driver.switchTo().window(main)
    // The mascot, with a remark on a snapshot.
    await inPage(driver, `await window.__VANTREL__.invoke('mascot_open', {}); return true`)
    await switchToWindow(driver, '#/mascot', 'the mascot window')
    await waitFor(driver, tid('mascot-sprite'))
    await inPage(driver, `await window.__VANTREL__.emit('mascot-trigger', { kind: 'snapshot_saved', payload: null }); return true`)
    await waitFor(driver, tid('mascot-remark'))
    await walkClean('mascot')
    await driver.switchTo().window(main)
    await inPage(driver, `await window.__VANTREL__.invoke('mascot_close', {}); return true`)
  }],

  ['with the editor split and the inspector and the assistant open at 1280 px, every pane lays out whole', async () => {
    needs('chapter')
    const width = await inPage(driver, `return window.innerWidth`)
    assert.ok(width <= 1280, `the window is ${width} px wide`)
    await click(driver, `.strip [data-key="document:${ctx.chapter}"]`)
    if (!(await inPage(driver, `return !!document.querySelector('.workspace .pane[data-pane="b"]')`))) await click(driver, SEL.splitH)
    await waitFor(driver, '.workspace .pane[data-pane="b"]')
    // The entry goes to the other pane, beside the chapter, through its tab's menu.
    const key = await inPage(driver, `return document.querySelector('.strip [data-key^="entry:"]')?.dataset.key ?? null`)
    assert.ok(key, 'the entry has a tab')
    if (!(await inPage(driver, `return !!document.querySelector('.strip[data-pane="b"] [data-key="' + arguments[0] + '"]')`, key))) {
      await inPage(
        driver,
        `const tab = document.querySelector(arguments[0]);
         const box = tab.getBoundingClientRect();
         tab.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.x + 10, clientY: box.y + 10 }));
         return true`,
        `.strip [data-key="${key}"]`,
      )
      await click(driver, '.context-menu [role="menuitem"]', { text: 'Mover al otro panel' })
      await waitFor(driver, `.strip[data-pane="b"] [data-key="${key}"]`)
    }
    await inPage(driver, `document.querySelector(arguments[0]).click(); return true`, `.strip[data-pane="b"] [data-key="${key}"]`)
    await inPage(driver, `document.querySelector(arguments[0]).click(); return true`, `.strip[data-pane="a"] [data-key="document:${ctx.chapter}"]`)
    if (!(await inPage(driver, `return !!document.querySelector('.project-inspector')`))) await runCommand('view.toggleInspector')
    if (!(await inPage(driver, `return !!document.querySelector('.project-assistant')`))) await click(driver, SEL.assistantToggle)
    await waitFor(driver, '.project-inspector')
    await waitFor(driver, '.project-assistant')
    await waitFor(driver, SEL.entryEditor)
    await shot('spanish-panes-1280')
    const faults = await inPage(driver, LAYOUT_FAULTS)
    // The binder and the inspector dragged to their narrowest (the drag itself is another suite's).
    for (const [resizer, by] of [['.project-body > .sidebar-resizer:not([data-testid])', -400], [tid('inspector-resizer'), 400]]) {
      await waitUsable(driver, resizer)
      await inPage(
        driver,
        `const handle = document.querySelector(arguments[0]);
         const r = handle.getBoundingClientRect();
         const [x, y] = [r.x + r.width / 2, r.y + r.height / 2];
         const at = (type, target, clientX) => target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, clientX, clientY: y, pointerId: 1, button: 0, buttons: type === 'pointerup' ? 0 : 1 }));
         at('pointerdown', handle, x);
         at('pointermove', window, x + arguments[1] / 2);
         at('pointermove', window, x + arguments[1]);
         at('pointerup', window, x + arguments[1]);
         return true`,
        resizer,
        by,
      )
    }
    await waitInPage(driver, 'the binder and the inspector at their narrowest', `return document.querySelector('.project-sidebar').getBoundingClientRect().width <= 161 &&
      document.querySelector('.project-inspector').getBoundingClientRect().width <= 261`)
    await shot('spanish-panes-narrowest')
    faults.push(...(await inPage(driver, LAYOUT_FAULTS)).map((f) => `narrowest: ${f}`))
    assert.deepEqual(faults, [], `panes that do not lay out:\n  ${faults.join('\n  ')}`)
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
