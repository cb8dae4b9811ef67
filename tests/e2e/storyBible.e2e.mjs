// End-to-end tests of the story bible in the real window: a writer creates two entries from the
// story-bible panel, relates one to the other and sees the relationship from both sides, then
// draws on a relationship map that is still there after the window reloads. A chapter typed with
// real keys links to entries (from `[[`, from `[[Title]]` in full and from a selection's menu),
// and the entries list the chapter among their backlinks.
//   node storyBible.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  Skip,
  click,
  editorFor,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  navigate,
  newDocument,
  reload,
  runSuite,
  screenshot,
  startApplication,
  tid,
  typeInto,
  waitFor,
  waitGone,
  waitForFileText,
  waitInPage,
  waitUsable,
  suiteArguments,
} from './helpers.mjs'

const { results, binary } = suiteArguments('storyBible.e2e.mjs')

const SEL = {
  newEntry: '[data-action="new-entry"]',
  entryType: (type) => `.bible-tools [data-type="${type}"]`,
  newCanvas: '[data-action="new-canvas"]',
  canvasKind: (kind) => `.bible-tools [data-kind="${kind}"]`,
  createTitle: '.bible-tools .create-form input',
  bibleRow: (ulid) => `[data-tree-scope="bible"] [data-ulid="${ulid}"]`,
  editor: tid('entry-editor'),
  visibleEditor: '.pane-view:not([style*="display: none"]) [data-testid="entry-editor"]',
  addRelationship: '.pane-view:not([style*="display: none"]) [data-action="add-relationship"]',
  relTarget: '.pane-view:not([style*="display: none"]) .rel-form input[name="target"]',
  relLabel: '.pane-view:not([style*="display: none"]) .rel-form input[name="label"]',
  relSave: '.pane-view:not([style*="display: none"]) [data-action="save-relationship"]',
  relRows: '.pane-view:not([style*="display: none"]) [data-testid="relationships"] .rel-row',
  // A canvas by its node, and what lies inside it: each step works in the canvas it made.
  canvas: (ulid) => `.pane-view:not([style*="display: none"]) [data-testid="bible-canvas"][data-ulid="${ulid}"]`,
  addSticky: (ulid) => `${SEL.canvas(ulid)} [data-add="sticky"]`,
  stickyNode: (ulid) => `${SEL.canvas(ulid)} .vue-flow__node-sticky`,
  relMatch: '.pane-view:not([style*="display: none"]) .rel-form .matches [role="option"]',
  wizardOpen: '.bible-tools button[aria-label="Writing methods"]',
  wizard: tid('methodology-wizard'),
  methodology: (id) => `[data-testid="methodology-wizard"] [data-methodology="${id}"]`,
  wizardNext: '[data-testid="methodology-wizard"] footer button:last-child',
  wizardHeading: '[data-testid="methodology-wizard"] .screen h3',
  wizardApply: '[data-action="apply-methodology"]',
  filterButton: '.bible-tools button[aria-label="Filter"]',
  typeChip: '[data-testid="tag-filter"] .chip',
  bibleRows: '[data-tree-scope="bible"] [role="treeitem"]',
  clearFilter: tid('clear-filter'),
  linkMenu: tid('wiki-link-menu'),
  linkOption: '[data-testid="wiki-link-menu"] [role="option"]',
  backlinks: '.pane-view:not([style*="display: none"]) [data-testid="entry-editor"] .links li',
  menuItem: '.context-menu [role="menuitem"]',
  addEntry: (ulid) => `${SEL.canvas(ulid)} [data-add="entry"]`,
  pickerItem: (ulid) => `${SEL.canvas(ulid)} .entry-picker li button`,
  sceneCard: (ulid) => `${SEL.canvas(ulid)} .vue-flow__node-sceneCard .card`,
  retypeForm: tid('retype-form'),
}

const iso = isolatedEnvironment('vantrel-e2e-bible-')
const root = join(iso.dir, 'books', 'Harbour.vantrel')
const shot = (name) => screenshot(driver, results, `e2e-${name}`)
let driver
const ctx = {}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

async function bibleNodeTitled(title, kind = 'document') {
  return waitInPage(
    driver,
    `a story-bible node titled ${title}`,
    `const r = await window.__VANTREL__.invoke('list_binder', {});
     return r.find((n) => n.title === arguments[0] && n.kind === arguments[1] && n.scope === 'bible' && !n.trashed) || null`,
    { args: [title, kind] },
  )
}

async function createEntry(title) {
  await click(driver, SEL.newEntry)
  await click(driver, SEL.entryType('Character'))
  await typeInto(driver, SEL.createTitle, [title, Key.ENTER], { clear: true })
  const node = await bibleNodeTitled(title)
  await waitInPage(
    driver,
    `the editor of ${title}`,
    `const el = document.querySelector(arguments[0] + ' .entry-title'); return !!el && el.value === arguments[1]`,
    { args: [SEL.visibleEditor, title] },
  )
  return node
}

async function relationshipRows() {
  return inPage(driver, `return [...document.querySelectorAll(arguments[0])].map((r) => r.textContent.replace(/\\s+/g, ' ').trim())`, SEL.relRows)
}

/** Real key presses on the X display: the page sees them as a writer's typing. */
const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 20000 })

/** Puts the pointer over the window: without a window manager the keyboard goes to the window under it. */
async function pointerOver() {
  const r = await driver.manage().window().getRect()
  xdo('mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), 'sleep', '0.2')
}

const typeKeys = (text) => xdo('type', '--delay', '50', text)

/** The titles the open link list offers, the highlighted one marked with a star. */
const linkOptions = () =>
  inPage(
    driver,
    `return [...document.querySelectorAll(arguments[0])].map((o) =>
       (o.getAttribute('aria-selected') === 'true' ? '*' : '') + o.querySelector('.wiki-link-title').textContent)`,
    SEL.linkOption,
  )

/** Opens the entry and waits until its backlinks name `chapter` `times` times (two links, two rows). */
async function backlinksOf(ulid, title, chapter, times) {
  await openRow(ulid)
  return waitInPage(
    driver,
    `${chapter} ${times} times among the backlinks of ${title}`,
    `const el = document.querySelector(arguments[0] + ' .entry-title');
     if (!el || el.value !== arguments[1]) return null;
     const rows = [...document.querySelectorAll(arguments[2])].map((li) => li.textContent.trim());
     return rows.filter((r) => r === arguments[3]).length === arguments[4] ? rows : null`,
    { args: [SEL.visibleEditor, title, SEL.backlinks, chapter, times] },
  )
}

async function openRow(ulid) {
  const row = await waitFor(driver, SEL.bibleRow(ulid))
  await driver.actions().doubleClick(row).perform()
}

const tests = [
  ['a project opens on the project view', async () => {
    const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Harbour' })
    assert.ok('ok' in made, JSON.stringify(made))
    await navigate(driver, `/project/${encodeURIComponent(made.ok.root)}`)
    await waitFor(driver, SEL.newEntry, { timeout: 20000 })
    ctx.project = made.ok.root
  }],

  ['two entries are created from the story-bible panel', async () => {
    needs('project')
    ctx.ada = await createEntry('Ada')
    ctx.bob = await createEntry('Bob')
    assert.ok(existsSync(join(root, ctx.bob.disk_path)), `${ctx.bob.disk_path} is on disk`)
    await shot('bible-entry')
  }],

  ['a relationship shows on both entries', async () => {
    needs('ada', 'bob')
    // Bob's editor is the one in front.
    await click(driver, SEL.addRelationship)
    await typeInto(driver, SEL.relTarget, ['Ada'], { clear: true })
    // Enter takes the first match: wait until the list offers Ada.
    await waitInPage(
      driver,
      'Ada among the matches',
      `const first = document.querySelector(arguments[0]); return !!first && first.textContent.includes('Ada')`,
      { args: [SEL.relMatch] },
    )
    await typeInto(driver, SEL.relTarget, [Key.ENTER])
    await typeInto(driver, SEL.relLabel, ['sister of'], { clear: true })
    await click(driver, SEL.relSave)
    await waitInPage(
      driver,
      'the relationship in Bob’s list',
      `return [...document.querySelectorAll(arguments[0])].some((r) => r.textContent.includes('Ada'))`,
      { args: [SEL.relRows] },
    )
    // The list may show the relationship before the save ends: the file is waited for.
    await waitForFileText(join(root, ctx.bob.disk_path), 'hold the relationship', (text) =>
      new RegExp(`target: "?${ctx.ada.ulid}`).test(text),
    )
    await openRow(ctx.ada.ulid)
    await waitInPage(
      driver,
      'the relationship in Ada’s list',
      `return [...document.querySelectorAll(arguments[0])].some((r) => r.textContent.includes('Bob'))`,
      { args: [SEL.relRows] },
    )
    const rows = await relationshipRows()
    assert.ok(rows.some((r) => r.includes('Bob')), JSON.stringify(rows))
    await shot('bible-relationship')
  }],

  ['an entry tab opened earlier offers an entry made since in its relationship picker', async () => {
    needs('ada')
    // Ada's tab was opened before Mara existed.
    ctx.mara = await createEntry('Mara Voss')
    await openRow(ctx.ada.ulid)
    await waitInPage(
      driver,
      'Ada’s editor in front',
      `const el = document.querySelector(arguments[0] + ' .entry-title'); return !!el && el.value === 'Ada'`,
      { args: [SEL.visibleEditor] },
    )
    await click(driver, SEL.addRelationship)
    await typeInto(driver, SEL.relTarget, ['Mara'], { clear: true })
    await waitInPage(
      driver,
      'Mara Voss among the matches',
      `return [...document.querySelectorAll(arguments[0])].some((o) => o.textContent.includes('Mara Voss'))`,
      { args: [SEL.relMatch] },
    )
    await shot('bible-picker-new-entry')
    await typeInto(driver, SEL.relTarget, [Key.ESCAPE])
  }],

  ['a relationship map keeps what was drawn after a reload', async () => {
    needs('project')
    await click(driver, SEL.newCanvas)
    await click(driver, SEL.canvasKind('relationship-map'))
    await typeInto(driver, SEL.createTitle, ['Map', Key.ENTER], { clear: true })
    const node = await bibleNodeTitled('Map', 'canvas')
    await click(driver, SEL.addSticky(node.ulid))
    await waitFor(driver, SEL.stickyNode(node.ulid))
    // The canvas saves itself half a second after a change.
    const file = join(root, node.disk_path)
    await waitForFileText(file, 'hold the sticky note', (text) => text.includes('"sticky"'))
    await shot('bible-canvas')
    await reload(driver)
    await navigate(driver, `/project/${encodeURIComponent(ctx.project)}`)
    // The open tabs come back with the project; the canvas shows what was saved.
    const sticky = await waitUsable(driver, SEL.stickyNode(node.ulid), { timeout: 30000 })
    await shot('bible-canvas-reloaded')
    // A selected sticky note shows its handle; dragging it makes the note larger, and that is saved.
    await sticky.click()
    const handle = await waitUsable(driver, `${SEL.stickyNode(node.ulid)} .resize-handle`)
    await shot('bible-canvas-selected')
    await driver.actions().move({ origin: handle }).press().move({ origin: handle, x: 80, y: 50 }).release().perform()
    await waitForFileText(file, 'hold the larger sticky note', (text) => {
      const sticky = JSON.parse(text).nodes.find((n) => n.type === 'sticky')
      return (sticky?.width ?? 0) > 160
    })
  }],

  ['a corkboard card shows its scene’s point of view and status', async () => {
    needs('project')
    const made = await invokeInPage(driver, 'create_story_entry_cmd', { args: { entryType: 'Scene', title: 'Storm', parentPath: null } })
    assert.ok('ok' in made, JSON.stringify(made))
    const read = await invokeInPage(driver, 'read_story_entry_cmd', { path: made.ok.relPath })
    const saved = await invokeInPage(driver, 'write_document_cmd', {
      args: {
        path: made.ok.relPath,
        meta: { id: made.ok.ulid, title: 'Storm', status: 'Draft', extra: { ...read.ok.extra, pov: 'first person' } },
        body: 'Rain on the harbour.\n',
        expected_hash: read.ok.content_hash,
      },
    })
    assert.ok('ok' in saved, JSON.stringify(saved))
    await click(driver, SEL.newCanvas)
    await click(driver, SEL.canvasKind('corkboard'))
    await typeInto(driver, SEL.createTitle, ['Board', Key.ENTER], { clear: true })
    const board = await bibleNodeTitled('Board', 'canvas')
    // The new board comes to the front: its own button, not the one of the map before it.
    await click(driver, SEL.addEntry(board.ulid))
    const storm = await waitInPage(
      driver,
      'the scene in the entry picker',
      `const i = [...document.querySelectorAll(arguments[0])].findIndex((b) => b.textContent.includes('Storm'));
       return i < 0 ? null : i + 1`,
      { args: [SEL.pickerItem(board.ulid)] },
    )
    await click(driver, `${SEL.canvas(board.ulid)} .entry-picker li:nth-child(${storm}) button`)
    const card = await waitInPage(
      driver,
      'the scene card with its badges',
      `const c = document.querySelector(arguments[0]);
       return c && c.textContent.includes('first person') && c.textContent.includes('Draft')
         ? getComputedStyle(c).borderTopColor : null`,
      { args: [SEL.sceneCard(board.ulid)] },
    )
    assert.equal(card, 'rgb(74, 144, 226)')
    await shot('bible-corkboard')
  }],

  ['a writing method adds its scaffold and opens its first entry', async () => {
    needs('project')
    await click(driver, SEL.wizardOpen)
    await waitFor(driver, SEL.wizard)
    await shot('bible-wizard')
    await click(driver, SEL.methodology('three-act'))
    // Two screens, then the scaffold preview with the button that applies it.
    for (let i = 0; i < 2; i++) {
      const heading = await waitInPage(driver, 'a screen of the wizard', `return document.querySelector(arguments[0])?.textContent || null`, {
        args: [SEL.wizardHeading],
      })
      await click(driver, SEL.wizardNext)
      await waitInPage(
        driver,
        `the screen after “${heading}”`,
        `const h = document.querySelector(arguments[0])?.textContent; return !!h && h !== arguments[1]`,
        { args: [SEL.wizardHeading, heading] },
      )
    }
    await waitFor(driver, SEL.wizardApply)
    await shot('bible-wizard-preview')
    await click(driver, SEL.wizardApply)
    await waitInPage(
      driver,
      'the editor of the first beat',
      `const el = document.querySelector(arguments[0] + ' .entry-title'); return !!el && el.value === 'Setup'`,
      { args: [SEL.visibleEditor], timeout: 20000 },
    )
    const applied = await invokeInPage(driver, 'get_applied_methodologies_cmd')
    assert.deepEqual(applied.ok, [{ family: 'plot', methodologyId: 'three-act' }])
  }],

  ['the tree’s context menu changes an entry’s type', async () => {
    needs('bob')
    const row = await waitUsable(driver, SEL.bibleRow(ctx.bob.ulid))
    await row.click()
    await driver.actions().contextClick(row).perform()
    await waitFor(driver, SEL.menuItem)
    await shot('bible-context-menu')
    const chosen = await inPage(
      driver,
      `const item = [...document.querySelectorAll(arguments[0])].find((b) => /Change type/.test(b.textContent));
       if (!item) return [...document.querySelectorAll(arguments[0])].map((b) => b.textContent.trim());
       item.click();
       return true`,
      SEL.menuItem,
    )
    assert.equal(chosen, true, `the story-bible tree offers a type change: ${JSON.stringify(chosen)}`)
    await waitFor(driver, SEL.retypeForm)
    await inPage(
      driver,
      `const s = document.querySelector(arguments[0] + ' select'); s.value = 'Location'; s.dispatchEvent(new Event('change')); return true`,
      SEL.retypeForm,
    )
    await shot('bible-retype')
    await click(driver, `${SEL.retypeForm} button[type="submit"]`)
    await waitForFileText(join(root, ctx.bob.disk_path), 'name the new type', (text) => /\ntype: "?Location/.test(text))
  }],

  ['the filter keeps the entries of a chosen type', async () => {
    needs('ada', 'bob')
    await click(driver, SEL.filterButton)
    await waitInPage(
      driver,
      'a type chip for the characters',
      `return [...document.querySelectorAll(arguments[0])].some((c) => /Character/.test(c.textContent))`,
      { args: [SEL.typeChip] },
    )
    await inPage(
      driver,
      `[...document.querySelectorAll(arguments[0])].find((c) => /Character/.test(c.textContent)).click(); return true`,
      SEL.typeChip,
    )
    // The story-bible tree itself narrows to the chosen entries and the folders above them.
    const rowTitles = `return [...document.querySelectorAll(arguments[0])].map((r) => r.getAttribute('title'))`
    const titles = await waitInPage(
      driver,
      'the tree narrowed to the characters',
      `const t = (() => { ${rowTitles} })(); return t.includes('Ada') && !t.includes('Bob') ? t : null`,
      { args: [SEL.bibleRows] },
    )
    assert.ok(!titles.includes('Setup'), JSON.stringify(titles))
    await shot('bible-filter')
    await click(driver, SEL.clearFilter)
    // Cleared, the tree shows what it showed before the filter, more than the characters alone.
    await waitInPage(
      driver,
      'the whole tree again',
      `const t = (() => { ${rowTitles} })(); return t.length > arguments[1] ? t : null`,
      { args: [SEL.bibleRows, titles.length] },
    )
  }],

  ['a chapter typed with [[ links to an entry, and the entry lists the chapter among its backlinks', async () => {
    needs('mara', 'ada')
    // Last of the suite: its real key presses of the X server come after every step that types
    // with WebDriver.
    // Before any link the entry says so.
    await openRow(ctx.mara.ulid)
    await waitInPage(
      driver,
      'Mara Voss without backlinks',
      `const el = document.querySelector(arguments[0] + ' .entry-title');
       return !!el && el.value === 'Mara Voss' && document.querySelector(arguments[0] + ' .links').textContent.includes(arguments[1])`,
      { args: [SEL.visibleEditor, 'No document links to this entry yet.'] },
    )
    const chapter = await newDocument(driver, 'Harbour Night')
    const editor = editorFor(chapter.ulid)
    await click(driver, editor)
    await pointerOver()
    typeKeys('She saw [[Ma')
    // Once the keys are all in, the list holds only what the typed letters name.
    await waitInPage(driver, 'the typed letters in the chapter', `return document.querySelector(arguments[0]).textContent.endsWith('[[Ma')`, {
      args: [editor],
    })
    const offered = await waitInPage(
      driver,
      'the list offering Mara Voss',
      `const o = [...document.querySelectorAll(arguments[0] + ' .wiki-link-title')].map((e) => e.textContent);
       return o.includes('Mara Voss') ? o : null`,
      { args: [SEL.linkOption] },
    )
    assert.ok(offered.every((t) => /ma/i.test(t)), `the list narrows to what was typed: ${JSON.stringify(offered)}`)
    await shot('wiki-link-offered')
    const titles = await linkOptions()
    const at = titles.findIndex((t) => t.replace('*', '') === 'Mara Voss')
    for (let i = 0; i < at; i++) xdo('key', 'Down')
    assert.equal((await linkOptions())[at], '*Mara Voss', JSON.stringify(await linkOptions()))
    xdo('key', 'Return')
    await waitGone(driver, SEL.linkMenu)
    // Escape closes the list and leaves what was typed.
    typeKeys(' near [[Bo')
    await waitFor(driver, SEL.linkMenu)
    xdo('key', 'Escape')
    await waitGone(driver, SEL.linkMenu)
    typeKeys('at. Later [[Mara Voss]] met Ada.')
    const file = join(root, chapter.disk_path)
    const marker = `<!--wl:${ctx.mara.ulid}|Mara Voss-->`
    const body = await waitForFileText(file, 'hold both links to Mara Voss', (text) =>
      text.includes(`She saw ${marker} near [[Boat. Later ${marker} met Ada.`),
    )
    assert.ok(body.includes('[[Boat'), body)
    const chips = await inPage(driver, `return [...document.querySelectorAll(arguments[0] + ' .wiki-link')].map((c) => c.textContent)`, editor)
    assert.deepEqual(chips, ['Mara Voss', 'Mara Voss'])
    await shot('wiki-link-typed')

    // A selected word linked from its menu keeps the writer's word as the link's text. The editor
    // takes a selection made from the page a moment later than the page shows it, and a menu
    // opened before then offers no link: the writer would simply ask again, and so does the step.
    const selectAda = () =>
      inPage(
        driver,
        `const root = document.querySelector(arguments[0]);
         const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
         for (let n = walker.nextNode(); n; n = walker.nextNode()) {
           const i = n.data.indexOf('Ada');
           if (i < 0) continue;
           const range = document.createRange();
           range.setStart(n, i);
           range.setEnd(n, i + 3);
           const sel = window.getSelection();
           sel.removeAllRanges();
           sel.addRange(range);
           const r = range.getBoundingClientRect();
           return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
         }
         return null`,
        editor,
      )
    let linked = false
    for (let attempt = 1; attempt <= 3 && !linked; attempt++) {
      const box = await selectAda()
      assert.ok(box, 'the word Ada is in the chapter')
      await waitInPage(driver, 'the editor holding the selection', `return window.getSelection().toString() === 'Ada'`)
      await driver.actions().move({ x: Math.round(box.x), y: Math.round(box.y) }).contextClick().perform()
      try {
        await click(driver, SEL.menuItem, { text: 'Link to story bible entry…', timeout: 5000 })
        await waitInPage(driver, 'Ada first in the list', `return document.querySelector(arguments[0])?.textContent.includes('Ada') || null`, {
          args: [`${SEL.linkOption}[aria-selected="true"]`],
          timeout: 5000,
        })
        linked = true
      } catch (e) {
        if (attempt === 3) throw e
        xdo('key', 'Escape')
        await waitGone(driver, SEL.menuItem).catch(() => {})
      }
    }
    await shot('wiki-link-selection')
    xdo('key', 'Return')
    await waitGone(driver, SEL.linkMenu)
    await waitForFileText(file, 'hold the link to Ada', (text) => text.includes(`met <!--wl:${ctx.ada.ulid}|Ada-->.`))

    // Both entries list the chapter, and a backlink opens it.
    // The chapter is named by the title the binder holds for it.
    const named = (await invokeInPage(driver, 'list_binder')).ok.find((n) => n.ulid === chapter.ulid).title
    const rows = await backlinksOf(ctx.mara.ulid, 'Mara Voss', named, 2)
    assert.deepEqual(rows, [named, named])
    await shot('wiki-link-backlinks')
    await backlinksOf(ctx.ada.ulid, 'Ada', named, 1)
    await click(driver, `${SEL.backlinks} button`, { text: named })
    await waitUsable(driver, editor)
  }],
]

await runSuite(tests, join(results, 'e2e-storyBible.json'), {
  start: async () => ({ driver } = await startApplication(binary, iso.env)),
  onFailure: (_name, n) => shot(`bible-failure-${n}`),
  cleanup: () => iso.cleanup(),
})
