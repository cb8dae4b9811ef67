// End-to-end tests of the split view in the real window: a writer splits the workspace, drags a
// tab with unsaved words to the other pane, opens a menu without a tooltip covering it, sees both
// panes' toolbars whole at 1280 px beside the binder and the inspector, and finds a long chapter
// scrolled where it was left after switching tabs and after opening the project again.
//   node panes.e2e.mjs <results folder> <path to the vantrel executable>
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  Skip,
  click,
  dragOnto,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  runSuite,
  screenshot,
  startApplication,
  tid,
  typeAtEnd,
  typeInto,
  waitFor,
  waitForFileText,
  waitGone,
  waitInPage,
  waitUsable,
  suiteArguments,
} from './helpers.mjs'

const { results, binary } = suiteArguments('panes.e2e.mjs')

const SEL = {
  newProject: tid('home-new-project'),
  newDocument: '[data-action="new-document"]',
  renameInput: '[data-tree-scope="manuscript"] .tree-rename',
  binderRow: (ulid) => `[data-tree-scope="manuscript"] [data-ulid="${ulid}"]`,
  back: '[data-action="back"]',
  splitH: '[data-action="split-h"]',
  strip: (pane) => `.strip[data-pane="${pane}"]`,
  tab: (pane, ulid) => `.strip[data-pane="${pane}"] [data-key="document:${ulid}"]`,
  editorIn: (pane, ulid) => `[data-pane="${pane}"] .document-editor[data-tab-key="document:${ulid}"] .ProseMirror`,
  scrollOf: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .document-scroll`,
  inspector: tid('inspector'),
  menu: '.context-menu',
  settings: tid('settings-screen'),
  analysisTooltip: tid('analysis-tooltip'),
}

const iso = isolatedEnvironment('vantrel-e2e-panes-')
const root = join(iso.dir, 'books', 'Harbour.vantrel')
const shot = (name) => screenshot(driver, results, `e2e-${name}`)
// A chapter long enough to scroll far.
const LONG = Array.from({ length: 120 }, (_, i) => `Paragraph ${i + 1} of the long chapter, where the tide turns.`).join('\n\n')
const UNSAVED = ' The ferry was late.'
const SCROLLED = 2400

let driver
const ctx = {}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

async function fileOf(ulid) {
  const r = await invokeInPage(driver, 'list_binder')
  assert.ok('ok' in r, JSON.stringify(r))
  const node = r.ok.find((n) => n.ulid === ulid)
  assert.ok(node, `node ${ulid} is listed`)
  return join(root, node.disk_path)
}

async function createChapter(title) {
  await click(driver, SEL.newDocument)
  await typeInto(driver, SEL.renameInput, [title, Key.ENTER], { clear: true })
  await waitGone(driver, SEL.renameInput)
  const node = await waitInPage(
    driver,
    `${title} in the binder`,
    `const r = await window.__VANTREL__.invoke('list_binder', {});
     return r.find((n) => n.title === arguments[0] && !n.trashed) || null`,
    { args: [title] },
  )
  await waitFor(driver, SEL.editorIn('a', node.ulid))
  return node.ulid
}

const scrollTopOf = (ulid) =>
  inPage(driver, `const el = document.querySelector(arguments[0]); return el ? el.scrollTop : null`, SEL.scrollOf(ulid))

/** Waits until the chapter's view shows, scrolled where it was left. */
const waitScrolledBack = (ulid, what) =>
  waitInPage(
    driver,
    `the long chapter scrolled back to ${SCROLLED} px ${what}`,
    `const el = document.querySelector(arguments[0]);
     return !!el && el.clientHeight > 0 && Math.abs(el.scrollTop - arguments[1]) <= 2`,
    { args: [SEL.scrollOf(ulid), SCROLLED] },
  )

const tests = [
  ['a project with a long chapter and a short one is open', async () => {
    await driver.get('vantrel://app/index.html')
    await waitFor(driver, SEL.newProject)
    const created = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Harbour', language: 'en' })
    assert.ok('ok' in created, JSON.stringify(created))
    await inPage(driver, `await window.__router.push({ name: 'project', params: { id: arguments[0] } }); return true`, root)
    ctx.long = await createChapter('The Tide')
    // The long text comes from elsewhere; the open editor follows the file.
    const file = await fileOf(ctx.long)
    writeFileSync(file, readFileSync(file, 'utf8').replace(/\n*$/, `\n${LONG}\n`))
    await waitInPage(
      driver,
      'the editor to follow the long chapter',
      `const el = document.querySelector(arguments[0]); return !!el && el.innerText.includes('Paragraph 120 of')`,
      { args: [SEL.editorIn('a', ctx.long)] },
    )
    ctx.short = await createChapter('The Ferry')
  }],

  ['a tab dragged to the other pane takes its unsaved words along', async () => {
    needs('long', 'short')
    await click(driver, SEL.splitH)
    await waitFor(driver, SEL.strip('b'))
    await typeAtEnd(driver, SEL.editorIn('a', ctx.short), UNSAVED)
    await dragOnto(driver, SEL.tab('a', ctx.short), SEL.strip('b'))
    await waitFor(driver, SEL.tab('b', ctx.short))
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, SEL.tab('a', ctx.short)), false)
    await waitInPage(
      driver,
      'the moved chapter to show what was typed',
      `const el = document.querySelector(arguments[0]); return !!el && el.innerText.includes(arguments[1].trim())`,
      { args: [SEL.editorIn('b', ctx.short), UNSAVED] },
    )
    await waitForFileText(await fileOf(ctx.short), 'hold the words typed before the move', (t) => t.includes(UNSAVED.trim()))
    ctx.moved = true
  }],

  ['no tooltip shows while a menu is open', async () => {
    needs('moved')
    // The pointer rests on a tab (whose title would show as a tooltip) and opens its menu there.
    const tab = await waitUsable(driver, SEL.tab('a', ctx.long))
    await driver.actions().move({ origin: tab }).perform()
    await driver.actions().contextClick(tab).perform()
    await waitFor(driver, SEL.menu)
    // The pointer goes on to the other pane's tab: its title is held back while the menu is open.
    const other = await waitUsable(driver, SEL.tab('b', ctx.short))
    await driver.actions().move({ origin: other }).perform()
    const titles = await waitInPage(
      driver,
      'the titles under the pointer held back',
      `const [a, b] = [arguments[0], arguments[1]].map((s) => document.querySelector(s));
       return document.documentElement.classList.contains('context-menu-open') && !a.hasAttribute('title') && !b.hasAttribute('title')
         ? [a.dataset.heldTitle, b.dataset.heldTitle] : null`,
      { args: [SEL.tab('a', ctx.long), SEL.tab('b', ctx.short)] },
    )
    assert.ok(titles.every((t) => t && t.endsWith('.md')), JSON.stringify(titles))
    await shot('panes-menu')
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.menu)
    // Closed: the tabs have their titles again.
    await waitInPage(
      driver,
      'the titles back',
      `return [arguments[0], arguments[1]].every((s) => document.querySelector(s)?.getAttribute('title')?.endsWith('.md'))`,
      { args: [SEL.tab('a', ctx.long), SEL.tab('b', ctx.short)] },
    )
  }],

  ['both panes show their whole toolbar at 1280 px beside the binder and the inspector', async () => {
    needs('moved')
    const width = await inPage(driver, `return window.innerWidth`)
    assert.ok(width <= 1280, `the window is ${width} px wide`)
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys('m').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.inspector)
    const report = await waitInPage(
      driver,
      'both panes with a toolbar',
      `const panes = [...document.querySelectorAll('.workspace .pane')];
       if (panes.length !== 2) return null;
       const out = [];
       for (const pane of panes) {
         const bar = pane.querySelector('.editor-toolbar');
         if (!bar || bar.offsetParent === null) return null;
         const p = pane.getBoundingClientRect();
         const cut = [...bar.querySelectorAll('button')].filter((b) => {
           const r = b.getBoundingClientRect();
           return r.width === 0 || r.left < p.left - 0.5 || r.right > p.right + 0.5 || r.bottom > p.bottom;
         }).map((b) => b.dataset.command || b.className);
         out.push({ pane: pane.dataset.pane, cut, overflow: bar.scrollWidth - bar.clientWidth, buttons: bar.querySelectorAll('button').length });
       }
       return out`,
    )
    for (const pane of report) {
      assert.ok(pane.buttons > 0, JSON.stringify(report))
      assert.deepEqual(pane.cut, [], `pane ${pane.pane}: ${JSON.stringify(report)}`)
      assert.ok(pane.overflow <= 0, `pane ${pane.pane} overflows: ${JSON.stringify(report)}`)
    }
    await shot('panes-split-1280')
    await driver.actions().keyDown(Key.CONTROL).sendKeys('m').keyUp(Key.CONTROL).perform()
    await waitGone(driver, SEL.inspector)
  }],

  ['a long chapter comes back scrolled where it was left, after another tab and after reopening', async () => {
    needs('moved')
    await click(driver, SEL.tab('a', ctx.long))
    await waitInPage(
      driver,
      'the long chapter to lay out',
      `const el = document.querySelector(arguments[0]); return !!el && el.scrollHeight - el.clientHeight > arguments[1]`,
      { args: [SEL.scrollOf(ctx.long), SCROLLED] },
    )
    await inPage(driver, `document.querySelector(arguments[0]).scrollTop = arguments[1]; return true`, SEL.scrollOf(ctx.long), SCROLLED)
    // Another tab in the same pane, then back.
    await dragOnto(driver, SEL.tab('b', ctx.short), SEL.strip('a'))
    await waitFor(driver, SEL.tab('a', ctx.short))
    await waitInPage(
      driver,
      'the short chapter shown in pane a',
      `const el = document.querySelector(arguments[0]); return !!el && el.offsetParent !== null`,
      { args: [SEL.editorIn('a', ctx.short)] },
    )
    await click(driver, SEL.tab('a', ctx.long))
    await waitScrolledBack(ctx.long, 'after switching tabs')
    // The window keeps its tabs a moment after the last change; leave once they are kept.
    await waitInPage(
      driver,
      'the tab session to keep the scrolled chapter',
      `const saved = JSON.parse(localStorage.getItem('vantrel.tabSession:' + arguments[0]) || '{}');
       const tab = saved.paneA?.openTabs?.find((t) => t.ulid === arguments[1]);
       return saved.paneA?.activeKey === 'document:' + arguments[1] && Math.abs((tab?.scrollTop ?? 0) - arguments[2]) <= 2`,
      { args: [root, ctx.long, SCROLLED] },
    )

    await click(driver, SEL.back)
    await waitFor(driver, SEL.newProject)
    await inPage(driver, `await window.__router.push({ name: 'project', params: { id: arguments[0] } }); return true`, root)
    await waitFor(driver, SEL.editorIn('a', ctx.long))
    await waitScrolledBack(ctx.long, 'after opening the project again')
    assert.ok(Math.abs((await scrollTopOf(ctx.long)) - SCROLLED) <= 2)
    await shot('panes-reopened')
    ctx.reopened = true
  }],

  ['the tooltip of a writing mark gives way to the menu opened on it', async () => {
    needs('reopened')
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.settings)
    await click(driver, '[data-category="analysis"]')
    const box = await waitUsable(driver, '#setting-repetitionEnabled')
    if (!(await box.isSelected())) await box.click()
    await waitInPage(driver, 'repetition marks on', `return document.querySelector('#setting-repetitionEnabled').checked`)
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.settings)

    await click(driver, SEL.tab('a', ctx.short))
    await typeAtEnd(driver, SEL.editorIn('a', ctx.short), ' The storm came. The storm passed.')
    const mark = await waitUsable(driver, `${SEL.editorIn('a', ctx.short)} .repetition-mark`)
    await driver.actions().move({ origin: mark }).perform()
    await waitFor(driver, SEL.analysisTooltip)
    await driver.actions().contextClick(mark).perform()
    await waitFor(driver, SEL.menu)
    await waitInPage(
      driver,
      "the mark's tooltip hidden under the open menu",
      `const tip = document.querySelector(arguments[0]);
       return !tip || getComputedStyle(tip).display === 'none'`,
      { args: [SEL.analysisTooltip] },
    )
    await shot('panes-mark-menu')
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.menu)
  }],
]

await runSuite(tests, join(results, 'e2e-panes.json'), {
  start: async () => ({ driver } = await startApplication(binary, iso.env)),
  onFailure: (_name, n) => shot(`panes-failure-${n}`),
  cleanup: () => iso.cleanup(),
})
