// End-to-end tests of searching in the real window: the project search panel (View › Search Project)
// with ranked hits, marked snippets and its filters, a hit opening its document at the match,
// find and replace in the open document (Ctrl+F, Ctrl+H) with its case and whole-word options,
// and the small keys around them (Escape, the palette's key names). The steps build on each
// other in one application run; screenshots in English and Spanish go to the results folder.
//   node search.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  click,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  navigate,
  runSuite,
  screenshot,
  startApplication,
  suiteArguments,
  tid,
  typeInto,
  waitFor,
  waitGone,
  waitInPage,
} from './helpers.mjs'

const { results, binary } = suiteArguments('search.e2e.mjs')

const SEL = {
  panel: tid('search-panel'),
  input: tid('search-input'),
  folder: tid('search-folder'),
  status: tid('search-status'),
  count: tid('search-count'),
  empty: tid('search-empty'),
  hit: `${tid('search-panel')} .search-hit`,
  hitFor: (ulid) => `${tid('search-panel')} .search-hit[data-ulid="${ulid}"]`,
  editorFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror`,
  findBar: tid('find-bar'),
  findInput: tid('find-input'),
  findCount: tid('find-count'),
  findCase: tid('find-case'),
  findWord: tid('find-word'),
  replaceInput: tid('replace-input'),
  replaceAll: tid('replace-all'),
  palette: '.palette',
}

const iso = isolatedEnvironment('vantrel-e2e-search-')
const root = join(iso.dir, 'books', 'Harbour.vantrel')
const shot = (name) => screenshot(driver, results, `e2e-${name}`)

let driver
const ctx = {}

const DOCS = [
  { title: 'Arrival', folder: null, status: 'Draft', body: 'The keeper of the lighthouse counted the ships.\n\nNobody came.\n' },
  { title: 'The Storm', folder: 'Part Two', status: 'Revised', body: 'Rain hit the lighthouse. The Keeper slept.\n\nThe keepers’ log was wet.\n' },
  { title: 'Calm', folder: 'Part Two', status: 'Draft', body: 'A quiet morning on the harbour.\n' },
]

/** Creates the project with its documents (bodies and status written through the document save). */
async function makeProject() {
  const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Harbour' })
  assert.ok('ok' in made, JSON.stringify(made))
  const folder = await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'folder', title: 'Part Two' } })
  assert.ok('ok' in folder, JSON.stringify(folder))
  ctx.folder = folder.ok.ulid
  ctx.docs = {}
  for (const d of DOCS) {
    const node = await invokeInPage(driver, 'create_node', {
      args: { parent_ulid: d.folder ? ctx.folder : null, kind: 'document', title: d.title },
    })
    assert.ok('ok' in node, JSON.stringify(node))
    const written = await inPage(
      driver,
      `const [path, body, status] = arguments;
       const doc = await window.__VANTREL__.invoke('read_document_cmd', { path });
       const meta = { id: doc.ulid, title: doc.title, synopsis: doc.synopsis, label: doc.label, status,
                      language: doc.language, target: doc.target, deadline: doc.deadline, extra: doc.extra ?? {} };
       return await window.__VANTREL__.invoke('write_document_cmd',
         { args: { path, meta, body, expected_hash: doc.content_hash } });`,
      node.ok.disk_path,
      d.body,
      d.status,
    )
    assert.equal(typeof written, 'string', JSON.stringify(written))
    ctx.docs[d.title] = node.ok
  }
}

const screenGrab = join(dirname(binary), 'vantrel-screen-grab')
/** A grab of the whole screen, the native menu included. */
const screenShot = (name) =>
  execFileSync(screenGrab, [join(results, `e2e-${name}.png`)], { env: process.env, stdio: 'inherit', timeout: 10000 })

/** Real key presses (and pointer moves) on the X display. */
const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 10000 })

/** Puts the pointer over the window: without a window manager the keyboard goes to the window under it. */
async function pointerOver() {
  const r = await driver.manage().window().getRect()
  xdo('mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), 'sleep', '0.2')
}

const pressKeys = (...keys) => driver.actions().keyDown(Key.CONTROL).sendKeys(...keys).keyUp(Key.CONTROL).perform()

const hitTitles = () =>
  inPage(driver, `return [...document.querySelectorAll(arguments[0])].map((h) => h.querySelector('.hit-title').textContent)`, SEL.hit)

async function waitHits(what, test) {
  return waitInPage(
    driver,
    what,
    `const hits = [...document.querySelectorAll(arguments[0])].map((h) => h.querySelector('.hit-title').textContent);
     return (${test})(hits) ? hits : null`,
    { args: [SEL.hit] },
  )
}

// The text selected in the editor of `ulid`, as the editor holds it.
const selectionText = (ulid) =>
  inPage(
    driver,
    `const ed = document.querySelector(arguments[0]).editor;
     const { from, to } = ed.state.selection;
     return ed.state.doc.textBetween(from, to)`,
    SEL.editorFor(ulid),
  )

const tests = [
  ['the project opens with three documents in the index', async () => {
    await driver.get('vantrel://app/index.html')
    // The home view is up (and done with its own start-up) before anything is asked of it.
    await waitFor(driver, tid('home-new-project'), { timeout: 20000 })
    await makeProject()
    await navigate(driver, `/project/${encodeURIComponent(root)}`)
    await waitFor(driver, '[data-tree-scope="manuscript"]', { timeout: 20000 })
    ctx.project = true
  }],

  ['View › Search Project opens the search panel; hits come ranked with the words marked', async () => {
    assert.ok(ctx.project)
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    // The menu bar by the keyboard: the first menu opens with nothing chosen; three menus to the
    // right is View, whose second item is Search Project.
    await pointerOver()
    for (const key of ['F10', 'Right', 'Right', 'Right', 'Down', 'Down']) xdo('key', key, 'sleep', '0.3')
    screenShot('search-view-menu')
    xdo('key', 'Return')
    await waitFor(driver, SEL.input)
    assert.equal(await inPage(driver, `return document.activeElement === document.querySelector(arguments[0])`, SEL.input), true)
    await typeInto(driver, SEL.input, 'keeper lighthouse')
    const hits = await waitHits('two hits for "keeper lighthouse"', `(h) => h.length === 2`)
    assert.deepEqual([...hits].sort(), ['Arrival', 'The Storm'])
    const marks = await inPage(
      driver,
      `return [...document.querySelectorAll(arguments[0] + ' .hit-snippet mark')].map((m) => m.textContent.toLowerCase())`,
      SEL.hit,
    )
    assert.ok(marks.includes('keeper') && marks.includes('lighthouse'), `marked words: ${JSON.stringify(marks)}`)
    assert.match(await inPage(driver, `return document.querySelector(arguments[0]).textContent`, SEL.count), /^2 results$/)
    await shot('search-panel')
    // A word in no document.
    await typeInto(driver, SEL.input, 'zeppelin', { clear: true })
    await waitFor(driver, SEL.empty)
    await typeInto(driver, SEL.input, 'keeper', { clear: true })
    await waitHits('hits for "keeper"', `(h) => h.length === 2`)
    ctx.panel = true
  }],

  ['the folder and status filters narrow the hits', async () => {
    assert.ok(ctx.panel)
    const choose = (selector, value) =>
      inPage(
        driver,
        `const s = document.querySelector(arguments[0]); s.value = arguments[1]; s.dispatchEvent(new Event('change')); return true`,
        selector,
        value,
      )
    await choose(SEL.folder, ctx.folder)
    assert.deepEqual(await waitHits('only Part Two', `(h) => h.length === 1`), ['The Storm'])
    await choose(SEL.folder, '')
    await waitInPage(
      driver,
      'the statuses offered',
      `return [...document.querySelector(arguments[0]).options].map((o) => o.value).join(',') === ',Draft,Revised'`,
      { args: [SEL.status] },
    )
    await choose(SEL.status, 'Draft')
    assert.deepEqual(await waitHits('only drafts', `(h) => h.length === 1`), ['Arrival'])
    await choose(SEL.status, '')
    await waitHits('both again', `(h) => h.length === 2`)
  }],

  ['choosing a hit opens its document with the match selected', async () => {
    assert.ok(ctx.panel)
    const storm = ctx.docs['The Storm']
    await click(driver, SEL.hitFor(storm.ulid))
    await waitGone(driver, SEL.panel)
    await waitFor(driver, SEL.editorFor(storm.ulid))
    await waitInPage(
      driver,
      'the match selected',
      `const ed = document.querySelector(arguments[0]).editor;
       const { from, to } = ed.state.selection;
       return ed.state.doc.textBetween(from, to) === 'Keeper'`,
      { args: [SEL.editorFor(storm.ulid)] },
    )
    await shot('search-opened-hit')
    ctx.storm = storm
  }],

  ['Ctrl+F finds in the document, with case and whole-word options', async () => {
    assert.ok(ctx.storm)
    // The selection ("Keeper") is what find starts with.
    await pressKeys('f')
    await waitFor(driver, SEL.findBar)
    const countIs = (what, text) =>
      waitInPage(driver, what, `return document.querySelector(arguments[0]).textContent.trim() === arguments[1]`, {
        args: [SEL.findCount, text],
      })
    await countIs('two matches of keeper', '1 of 2')
    assert.equal(
      await inPage(driver, `return document.querySelectorAll(arguments[0] + ' mark.find-match').length`, SEL.editorFor(ctx.storm.ulid)),
      2,
    )
    await typeInto(driver, SEL.findInput, Key.ENTER)
    await countIs('the second match', '2 of 2')
    assert.equal(await selectionText(ctx.storm.ulid), 'keeper')
    await click(driver, SEL.findCase)
    await countIs('one match with case', '1 of 1')
    await click(driver, SEL.findCase)
    await countIs('both again without case', '1 of 2')
    // "keepers’" is not the whole word.
    await click(driver, SEL.findWord)
    await countIs('one whole word', '1 of 1')
    assert.equal(await selectionText(ctx.storm.ulid), 'Keeper')
    await shot('find-bar')
    await typeInto(driver, SEL.findInput, Key.ESCAPE)
    await waitGone(driver, SEL.findBar)
    ctx.find = true
  }],

  ['Ctrl+H replaces every whole-word match in one step', async () => {
    assert.ok(ctx.find)
    const editor = SEL.editorFor(ctx.storm.ulid)
    await click(driver, editor)
    await pressKeys('h')
    await waitFor(driver, SEL.replaceInput)
    await typeInto(driver, SEL.findInput, 'keeper', { clear: true })
    // Whole word is still on from before: "keepers’" stays.
    await waitInPage(driver, 'one whole-word match', `return document.querySelector(arguments[0]).textContent.trim() === '1 of 1'`, {
      args: [SEL.findCount],
    })
    await typeInto(driver, SEL.replaceInput, 'warden', { clear: true })
    await click(driver, SEL.replaceAll)
    await waitInPage(
      driver,
      'the replaced text',
      `const t = document.querySelector(arguments[0]).innerText; return t.includes('The warden slept.') && t.includes('keepers’ log')`,
      { args: [editor] },
    )
    await shot('find-replace')
    await typeInto(driver, SEL.replaceInput, Key.ESCAPE)
    await waitGone(driver, SEL.findBar)
  }],

  ['the palette names keys as they are pressed, and Escape closes it', async () => {
    await pressKeys('p')
    await waitFor(driver, SEL.palette)
    const keys = await inPage(driver, `return [...document.querySelectorAll('.palette-keys')].map((k) => k.textContent.trim())`)
    assert.ok(keys.includes('Ctrl+P'), `palette keys: ${JSON.stringify(keys)}`)
    assert.ok(keys.includes('Ctrl+Shift+F'), `palette keys: ${JSON.stringify(keys)}`)
    assert.ok(!keys.some((k) => k.includes('Mod')), `no "Mod" shown: ${JSON.stringify(keys)}`)
    // Ctrl+Shift+F is the focus mode's; the search panel has no key.
    const keyOf = await inPage(
      driver,
      `return Object.fromEntries([...document.querySelectorAll('.palette-list li')].map((li) =>
         [li.querySelector('.palette-title').textContent.trim(), li.querySelector('.palette-keys')?.textContent.trim() ?? '']))`,
    )
    assert.deepEqual([keyOf['Cycle focus mode'], keyOf['Search project']], ['Ctrl+Shift+F', ''], JSON.stringify(keyOf))
    await shot('palette')
    // The two rows in view, for the screenshot.
    await inPage(
      driver,
      `[...document.querySelectorAll('.palette-list li')].find((li) => li.textContent.includes('Search project')).scrollIntoView({ block: 'start' }); return true`,
    )
    await waitInPage(
      driver,
      'both rows in view',
      `const list = document.querySelector('.palette-list').getBoundingClientRect();
       return [...document.querySelectorAll('.palette-list li')]
         .filter((li) => /Search project|Cycle focus mode/.test(li.textContent))
         .every((li) => { const r = li.getBoundingClientRect(); return r.top >= list.top - 1 && r.bottom <= list.bottom + 1 })`,
    )
    await shot('palette-focus-key')
    // Escape is the palette input's own key: it must hold the focus before the key is sent.
    await waitInPage(driver, 'the palette input to hold the focus', `return document.activeElement === document.querySelector('.palette-input')`)
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.palette)
  }],

  ['in Spanish the panel and the find bar speak Spanish', async () => {
    assert.ok(ctx.panel)
    const set = await invokeInPage(driver, 'plugin:store|set', { path: 'settings.json', key: 'locale', value: 'es' })
    assert.ok('ok' in set, JSON.stringify(set))
    await invokeInPage(driver, 'plugin:store|save', { path: 'settings.json' })
    await driver.navigate().refresh()
    await waitInPage(driver, 'the page in Spanish', `return document.documentElement.lang === 'es'`, { timeout: 20000 })
    await navigate(driver, `/project/${encodeURIComponent(root)}`)
    await waitFor(driver, '[data-tree-scope="manuscript"]', { timeout: 20000 })
    await inPage(driver, `window.dispatchEvent(new Event('vantrel:open-search')); return true`)
    await typeInto(driver, SEL.input, 'lighthouse')
    await waitHits('hits in Spanish', `(h) => h.length === 2`)
    assert.match(await inPage(driver, `return document.querySelector(arguments[0]).textContent`, SEL.count), /^2 resultados$/)
    assert.match(await inPage(driver, `return document.querySelector('#search-panel-title').textContent`), /^Buscar en el proyecto$/)
    await shot('search-panel-es')
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.panel)
  }],
]

await runSuite(tests, join(results, 'e2e-search.json'), {
  start: async () => {
    const app = await startApplication(binary, iso.env)
    driver = app.driver
    return app
  },
  onFailure: async (_name, n) => {
    await screenshot(driver, results, `e2e-search-failure-${n}`)
  },
  cleanup: () => iso.cleanup(),
})
