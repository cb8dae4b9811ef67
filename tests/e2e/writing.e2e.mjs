// End-to-end tests of writing in the real window: a writer creates a project from the home view,
// adds a chapter, types, finds the text on disk, reopens the project, meets changes made outside
// the editor, reorders the corkboard and reads a folder as one continuous text. The steps build on
// each other in one application run; screenshots of the main views go to the results folder.
//   node writing.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, unlinkSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  Skip,
  answerDialogs,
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
  until,
  settled,
  sleep,
  waitFor,
  waitGone,
  waitInPage,
  waitUsable,
  suiteArguments,
} from './helpers.mjs'

const { results, binary } = suiteArguments('writing.e2e.mjs')

// Where the views put what the steps look for. The components keep these hooks stable.
const SEL = {
  newProject: tid('home-new-project'),
  nameInput: tid('name-prompt-input'),
  nameCreate: tid('name-prompt-create'),
  nameNote: tid('name-prompt-note'),
  projectCard: tid('home-project-card'),
  back: '[data-action="back"]',
  newDocument: '[data-action="new-document"]',
  newFolder: '[data-action="new-folder"]',
  binderTree: '[data-tree-scope="manuscript"]',
  binderRow: (ulid) => `[data-tree-scope="manuscript"] [data-ulid="${ulid}"]`,
  renameInput: '[data-tree-scope="manuscript"] .tree-rename',
  menuItem: '.context-menu [role="menuitem"]',
  editorFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror`,
  titleFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] [data-testid="document-title"]`,
  saveState: '.document-editor .save-state',
  conflictDialog: '.conflict-dialog',
  mode: (mode) => `[data-mode="${mode}"]`,
  card: '.corkboard .card[data-ulid]',
  cardFor: (ulid) => `.corkboard .card[data-ulid="${ulid}"]`,
  outliner: '.outliner-table',
  continuous: '.continuous .ProseMirror',
  settings: tid('settings-screen'),
}

// Tests that wait for a part of the window still being built: name → what they wait for.
// Remove an entry once its part is in place.
const WAITING = new Map([])

const iso = isolatedEnvironment('vantrel-e2e-writing-')
const books = join(iso.dir, 'books')
mkdirSync(join(books, 'Taken.vantrel'), { recursive: true })
writeFileSync(join(books, 'Taken.vantrel', 'notes.txt'), 'not a project\n')
const PROJECT = 'Winter Tale'
const root = join(books, `${PROJECT}.vantrel`)
const shot = (name) => screenshot(driver, results, `e2e-${name}`)

let driver
// What the steps learn and later steps use.
const ctx = {}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

/** The manuscript nodes as the native side lists them. */
async function binderNodes() {
  const r = await invokeInPage(driver, 'list_binder')
  assert.ok('ok' in r, JSON.stringify(r))
  return r.ok.filter((n) => n.scope === 'manuscript' && !n.trashed)
}

async function nodeTitled(title, timeout = 10000) {
  return waitInPage(
    driver,
    `a binder node titled ${title}`,
    `const r = await window.__VANTREL__.invoke('list_binder', {});
     return r.find((n) => n.title === arguments[0] && !n.trashed) || null`,
    { timeout, args: [title] },
  )
}

const fileOf = async (ulid) => {
  const node = (await binderNodes()).find((n) => n.ulid === ulid)
  assert.ok(node, `node ${ulid} is listed`)
  return join(root, node.disk_path)
}

/** Waits until the file of `ulid` on disk (looked up anew each time) satisfies `test`; answers its text. */
async function waitForFile(ulid, what, test) {
  let text = ''
  return until(`the file of ${ulid} to ${what}`, async () => {
    const file = await fileOf(ulid)
    text = existsSync(file) ? readFileSync(file, 'utf8') : ''
    return test(text) ? text : null
  }).catch((e) => {
    throw new Error(`${e.message}; it holds:\n${text}`)
  })
}

async function waitForEditorText(selector, what, test, timeout = 10000) {
  return waitInPage(
    driver,
    `the editor to ${what}`,
    `const el = document.querySelector(arguments[0]);
     return el && (${test})(el.innerText) ? el.innerText : null`,
    { timeout, args: [selector] },
  )
}

/** Creates a binder node through the binder's own button and names it. */
async function createInBinder(kind, title) {
  const before = new Set((await binderNodes()).map((n) => n.ulid))
  await click(driver, kind === 'folder' ? SEL.newFolder : SEL.newDocument)
  await typeInto(driver, SEL.renameInput, [title, Key.ENTER], { clear: true })
  await waitGone(driver, SEL.renameInput)
  const node = await nodeTitled(title)
  assert.ok(!before.has(node.ulid), `${title} is a new node`)
  await waitInPage(
    driver,
    `the binder row of ${title}`,
    `const el = document.querySelector(arguments[0]); return !!el && el.textContent.includes(arguments[1])`,
    { args: [SEL.binderRow(node.ulid), title] },
  )
  return node
}

/** Replaces `from` with `to` in the body of a document's file, the way another program would. */
function editOnDisk(file, from, to) {
  const text = readFileSync(file, 'utf8')
  assert.ok(text.includes(from), `the file holds ${JSON.stringify(from)}:\n${text}`)
  writeFileSync(file, text.replace(from, to))
}

const TEXT = 'It was a cold morning in the valley.'

const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 20000 })

/** Puts the caret at the end of the editor matching `selector` and types `text` with real key presses. */
async function pressKeysAtEnd(selector, text) {
  const el = await waitUsable(driver, selector)
  await el.click()
  await driver.executeScript(
    `const el = arguments[0];
     el.focus();
     const range = document.createRange();
     range.selectNodeContents(el);
     range.collapse(false);
     const sel = window.getSelection();
     sel.removeAllRanges();
     sel.addRange(range);`,
    el,
  )
  xdo('type', '--delay', '40', text)
}

const tests = [
  ['the home view creates a project through "New project"', async () => {
    await driver.get('vantrel://app/index.html')
    await settled(driver, '/')
    await waitFor(driver, SEL.newProject)
    await answerDialogs(driver, [books])
    await click(driver, SEL.newProject)
    // A folder that is already there is refused before anything is written into it.
    await typeInto(driver, SEL.nameInput, 'Taken', { clear: true })
    await click(driver, SEL.nameCreate)
    await waitInPage(
      driver,
      'the refusal of an existing folder',
      `const el = document.querySelector(arguments[0]); return !!el && el.textContent.includes('already exists')`,
      { args: [SEL.nameNote] },
    )
    assert.deepEqual(readdirSync(join(books, 'Taken.vantrel')), ['notes.txt'])
    await typeInto(driver, SEL.nameInput, PROJECT, { clear: true })
    await click(driver, SEL.nameCreate)
    const path = await waitInPage(
      driver,
      'the project view',
      `return location.pathname.startsWith('/project/') ? decodeURIComponent(location.pathname.slice(9)) : null`,
    )
    assert.equal(path, root)
    assert.ok(existsSync(join(root, 'settings.json')), 'the project folder holds its settings')
    const settings = JSON.parse(readFileSync(join(root, 'settings.json'), 'utf8'))
    assert.equal(settings.name, PROJECT)
    const recent = await invokeInPage(driver, 'plugin:store|get', { path: 'recent-projects.json', key: 'projects' })
    assert.equal(recent.ok?.[0]?.path, root)
    ctx.project = root
  }],

  ['a chapter created in the binder gets its own file', async () => {
    needs('project')
    await waitFor(driver, SEL.newDocument)
    const node = await createInBinder('document', 'Chapter One')
    assert.equal(node.kind, 'document')
    await waitForFile(node.ulid, 'exist', (text) => text !== '')
    ctx.chapter = node.ulid
    // The new chapter opens in the editor, under the name it was just given.
    await waitInPage(
      driver,
      'the editor to show the chapter title',
      `const el = document.querySelector(arguments[0]); return !!el && el.value === 'Chapter One'`,
      { args: [SEL.titleFor(node.ulid)], timeout: 5000 },
    )
  }],

  ['what is typed in the editor reaches the Markdown file after the autosave', async () => {
    needs('chapter')
    const editor = SEL.editorFor(ctx.chapter)
    await waitFor(driver, editor)
    await typeAtEnd(driver, editor, TEXT)
    await waitForEditorText(editor, 'show the typed text', `(t) => t.includes(${JSON.stringify(TEXT)})`)
    const text = await waitForFile(ctx.chapter, 'hold the typed text', (t) => t.includes(TEXT))
    assert.ok(text.endsWith('\n'), 'the body ends with a line break')
    await waitInPage(
      driver,
      'the saved state',
      `const el = document.querySelector(arguments[0]); return el && el.dataset.state === 'saved'`,
      { args: [SEL.saveState] },
    )
    await shot('project-editor')
    // The save keeps the name the chapter was given in the binder.
    assert.equal((await binderNodes()).find((n) => n.ulid === ctx.chapter)?.title, 'Chapter One')
    ctx.typed = true
  }],

  ['closing and reopening the project brings the text back', async () => {
    needs('typed')
    await click(driver, SEL.back)
    await waitFor(driver, SEL.projectCard)
    await shot('home')
    await click(driver, `${SEL.projectCard} button`)
    await waitInPage(driver, 'the project view', `return location.pathname.startsWith('/project/')`)
    await waitFor(driver, SEL.binderRow(ctx.chapter))
    // The open tabs come back with the project; open the chapter if they did not.
    const restored = await inPage(driver, `return !!document.querySelector(arguments[0])`, SEL.editorFor(ctx.chapter))
    if (!restored) {
      const row = await waitFor(driver, SEL.binderRow(ctx.chapter))
      await driver.actions().doubleClick(row).perform()
    }
    await waitForEditorText(SEL.editorFor(ctx.chapter), 'show the saved text', `(t) => t.includes(${JSON.stringify(TEXT)})`)
    ctx.reopened = true
  }],

  ['the editor follows a change made on disk while it holds no edits', async () => {
    needs('reopened')
    const file = await fileOf(ctx.chapter)
    editOnDisk(file, 'cold morning', 'grey morning')
    await waitForEditorText(
      SEL.editorFor(ctx.chapter),
      'follow the file',
      `(t) => t.includes('It was a grey morning in the valley.')`,
    )
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, SEL.conflictDialog), false)
    ctx.followed = true
  }],

  ['a change made on disk to an edited document opens the conflict dialog', async () => {
    needs('reopened')
    const editor = SEL.editorFor(ctx.chapter)
    const file = await fileOf(ctx.chapter)
    // Both sides change the same sentence: ours in the editor, theirs on disk before the autosave.
    await typeAtEnd(driver, editor, ' She waited.')
    const before = readFileSync(file, 'utf8')
    assert.match(before, /^It was a .*$/m)
    writeFileSync(file, before.replace(/^It was a .*$/m, 'It was a bright evening by the sea.'))
    await waitFor(driver, SEL.conflictDialog)
    await shot('conflict-dialog')
    // Keys pressed now go to the question, not into the text under it, and Escape picks no side.
    xdo('type', '--delay', '40', 'zq')
    xdo('key', 'Escape')
    await sleep(400)
    const after = await inPage(
      driver,
      `const dialog = document.querySelector(arguments[0]);
       return { open: !!dialog, focused: !!dialog && dialog.contains(document.activeElement),
                text: document.querySelector(arguments[1]).textContent }`,
      SEL.conflictDialog,
      editor,
    )
    assert.deepEqual({ open: after.open, focused: after.focused }, { open: true, focused: true })
    assert.ok(!after.text.includes('zq'), after.text)
    // Keep our version, passage by passage when the dialog offers passages.
    await inPage(
      driver,
      `document.querySelectorAll(arguments[0] + ' input[type="radio"][value="mine"]').forEach((r) => r.click());
       return true`,
      SEL.conflictDialog,
    )
    await click(driver, `${SEL.conflictDialog} button.primary`)
    await waitGone(driver, SEL.conflictDialog)
    const text = await waitForFile(ctx.chapter, 'hold our version', (t) => t.includes('She waited.'))
    assert.ok(!text.includes('bright evening'), text)
    assert.ok(!/^(<{7}|={7}|>{7})/m.test(text), 'no conflict markers are left')
    // Keeping our text keeps the chapter's name as the writer gave it.
    const node = (await binderNodes()).find((n) => n.ulid === ctx.chapter)
    assert.equal(node?.title, 'Chapter One')
  }],

  ['restoring a snapshot of the open document shows its text as saved, and typing on saves it', async () => {
    needs('reopened')
    const editor = SEL.editorFor(ctx.chapter)
    const saved = `const el = document.querySelector(arguments[0]); return el && el.dataset.state === 'saved'`
    await waitInPage(driver, 'the saved state before the snapshot', saved, { args: [SEL.saveState] })
    const taken = await invokeInPage(driver, 'create_snapshot_cmd', { ulid: ctx.chapter, label: 'Before the storm' })
    assert.ok('ok' in taken, JSON.stringify(taken))
    await typeAtEnd(driver, editor, ' The storm came.')
    await waitForFile(ctx.chapter, 'hold the words typed after the snapshot', (t) => t.includes('The storm came.'))
    await waitInPage(driver, 'the saved state after typing', saved, { args: [SEL.saveState] })

    const restored = await invokeInPage(driver, 'restore_snapshot_cmd', { snapshotId: taken.ok.id, ulid: ctx.chapter })
    assert.ok('ok' in restored, JSON.stringify(restored))
    await waitForEditorText(editor, 'show the restored text', `(t) => !t.includes('The storm came.')`)
    await waitInPage(driver, 'the saved state after the restore', saved, { args: [SEL.saveState] })
    await shot('snapshot-restored')

    // The editor holds the restored file's version: the next keystroke saves, with no conflict.
    await typeAtEnd(driver, editor, ' Snow fell.')
    const text = await waitForFile(ctx.chapter, 'hold the words typed after the restore', (t) => t.includes('Snow fell.'))
    assert.ok(!text.includes('The storm came.'), text)
    await waitInPage(driver, 'the saved state after typing on', saved, { args: [SEL.saveState] })
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, SEL.conflictDialog), false)
  }],

  ['a chapter renamed by another program stays in its tab, and what is typed next goes into the renamed file', async () => {
    needs('reopened')
    const editor = SEL.editorFor(ctx.chapter)
    const saved = `const el = document.querySelector(arguments[0]); return el && el.dataset.state === 'saved'`
    await waitInPage(driver, 'the saved state before the rename', saved, { args: [SEL.saveState] })
    const before = await fileOf(ctx.chapter)
    const after = join(dirname(before), 'Renamed by another program.md')
    renameSync(before, after)
    await until('the binder to list the chapter at its new file', async () => ((await fileOf(ctx.chapter)) === after ? after : null))
    await pressKeysAtEnd(editor, ' The thaw began.')
    await waitForFile(ctx.chapter, 'hold the words typed after the rename', (t) => t.includes('The thaw began.'))
    await waitInPage(driver, 'the saved state after typing', saved, { args: [SEL.saveState] })
    assert.equal(existsSync(before), false, 'the old file name is not written again')
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, SEL.conflictDialog), false)
    assert.equal((await binderNodes()).filter((n) => n.ulid === ctx.chapter).length, 1)
  }],

  ['reordering two cards on the corkboard changes the binder order', async () => {
    needs('chapter')
    await click(driver, SEL.mode('tabs'))
    const two = await createInBinder('document', 'Chapter Two')
    ctx.chapterTwo = two.ulid
    await click(driver, SEL.binderRow(ctx.chapter))
    await click(driver, SEL.mode('corkboard'))
    await waitFor(driver, SEL.cardFor(two.ulid))
    const cardOrder = () =>
      inPage(driver, `return [...document.querySelectorAll(arguments[0])].map((c) => c.dataset.ulid)`, SEL.card)
    assert.deepEqual(await cardOrder(), [ctx.chapter, two.ulid])
    await shot('corkboard')
    await dragOnto(driver, SEL.cardFor(two.ulid), SEL.cardFor(ctx.chapter))
    await waitInPage(
      driver,
      'the cards to swap',
      `const order = [...document.querySelectorAll(arguments[0])].map((c) => c.dataset.ulid);
       return order[0] === arguments[1]`,
      { args: [SEL.card, two.ulid] },
    )
    // The cards move at once; the binder's own order follows when the move is stored.
    const byOrder = await waitInPage(
      driver,
      'the binder to store the new order',
      `const r = await window.__VANTREL__.invoke('list_binder', {});
       const order = r.filter((n) => n.scope === 'manuscript' && !n.trashed && n.parent_ulid === null)
         .sort((a, b) => a.order - b.order).map((n) => n.ulid);
       return order[0] === arguments[0] ? order : null`,
      { args: [two.ulid] },
    )
    assert.deepEqual(byOrder, [two.ulid, ctx.chapter])
    const rows = await inPage(
      driver,
      `return [...document.querySelectorAll(arguments[0] + ' [data-ulid]')].map((r) => r.dataset.ulid)`,
      SEL.binderTree,
    )
    assert.deepEqual(rows.filter((u) => u === two.ulid || u === ctx.chapter), [two.ulid, ctx.chapter])
    ctx.reordered = true
  }],

  ['the outliner lists the documents in binder order', async () => {
    needs('reordered')
    // Without a selection the outliner lists every document of the binder.
    const selected = await waitFor(driver, `${SEL.binderTree} [aria-selected="true"]`)
    await driver.actions().keyDown(Key.CONTROL).click(selected).keyUp(Key.CONTROL).perform()
    await waitGone(driver, `${SEL.binderTree} [aria-selected="true"]`)
    await click(driver, SEL.mode('outliner'))
    await waitFor(driver, SEL.outliner)
    const rows = await waitInPage(
      driver,
      'the outliner rows',
      `const rows = [...document.querySelectorAll(arguments[0] + ' tbody tr[data-ulid]')].map((r) => r.dataset.ulid);
       return rows.length >= 2 ? rows : null`,
      { args: [SEL.outliner] },
    )
    assert.deepEqual(rows, [ctx.chapterTwo, ctx.chapter])
    await shot('outliner')
  }],

  ['the continuous view of a folder shows its documents in order', async () => {
    needs('project')
    await click(driver, SEL.mode('tabs'))
    const folder = await createInBinder('folder', 'Part One')
    await click(driver, SEL.binderRow(folder.ulid))
    const a = await createInBinder('document', 'Scene A')
    await click(driver, SEL.binderRow(folder.ulid))
    const b = await createInBinder('document', 'Scene B')
    const nodes = await binderNodes()
    for (const n of [a, b]) assert.equal(nodes.find((x) => x.ulid === n.ulid)?.parent_ulid, folder.ulid)
    // Their text comes from elsewhere; the open editors follow it.
    for (const [n, text] of [[a, 'The first scene.'], [b, 'The second scene.']]) {
      const file = await fileOf(n.ulid)
      writeFileSync(file, readFileSync(file, 'utf8').replace(/\n*$/, `\n${text}\n`))
      await waitForFile(n.ulid, `hold ${text}`, (t) => t.includes(text))
    }
    const row = await waitFor(driver, SEL.binderRow(folder.ulid))
    await row.click()
    await driver.actions().contextClick(row).perform()
    await waitFor(driver, SEL.menuItem)
    const chosen = await inPage(
      driver,
      `const item = [...document.querySelectorAll(arguments[0])].find((b) => /continuous/i.test(b.textContent));
       if (!item) return [...document.querySelectorAll(arguments[0])].map((b) => b.textContent.trim());
       item.click();
       return true`,
      SEL.menuItem,
    )
    assert.equal(chosen, true, `the binder offers the continuous view: ${JSON.stringify(chosen)}`)
    const text = await waitForEditorText(
      SEL.continuous,
      'show both scenes',
      `(t) => t.includes('The first scene.') && t.includes('The second scene.')`,
    )
    assert.ok(text.indexOf('The first scene.') < text.indexOf('The second scene.'), text)
    // Each document starts at a divider that carries it.
    const dividers = await inPage(
      driver,
      `return [...document.querySelectorAll(arguments[0] + ' [data-continuous-divider]')].map((d) => d.dataset.ulid)`,
      SEL.continuous,
    )
    assert.deepEqual(dividers, [a.ulid, b.ulid])
  }],

  ['a document deleted by another program is marked missing in the binder, and comes back with its file', async () => {
    needs('project')
    // A title without capitals: WebDriver's typing into the rename field drops them here now and then.
    const node = await createInBinder('document', 'doomed page')
    const file = await fileOf(node.ulid)
    await until('the new document to have its file', async () => (existsSync(file) ? file : null))
    const kept = readFileSync(file, 'utf8')
    unlinkSync(file)
    const row = SEL.binderRow(node.ulid)
    await waitInPage(
      driver,
      'the row to say its file is missing',
      `const el = document.querySelector(arguments[0]);
       return !!el && !!el.querySelector('.tree-missing') && el.querySelector('.tree-missing').textContent.trim() === 'missing'`,
      { args: [row] },
    )
    await shot('binder-missing')
    writeFileSync(file, kept)
    await waitInPage(
      driver,
      'the row to lose its mark once the file is back',
      `const el = document.querySelector(arguments[0]); return !!el && !el.querySelector('.tree-missing')`,
      { args: [row] },
    )
  }],

  ['a new top-level document, made after the project is opened again, goes after the "Part One" folder: last in the binder and in project.json', async () => {
    needs('project', 'chapter')
    const part = await nodeTitled('Part One')
    // Opened afresh, the binder's order comes from the project's files.
    await click(driver, SEL.back)
    await waitFor(driver, SEL.projectCard)
    await click(driver, `${SEL.projectCard} button`)
    await waitFor(driver, SEL.binderRow(part.ulid))
    // A top-level chapter selected: the new document goes beside it, at the top level.
    await click(driver, SEL.binderRow(ctx.chapter))
    // A title without capitals, for the reason given above.
    const node = await createInBinder('document', 'epilogue')
    assert.equal(node.parent_ulid, null)
    const top = (await binderNodes()).filter((n) => n.parent_ulid === null).sort((a, b) => a.order - b.order)
    assert.deepEqual(top.slice(-2).map((n) => n.title), ['Part One', 'epilogue'])
    // The binder shows it last, below the folder and everything in it.
    const rows = await inPage(
      driver,
      `return [...document.querySelectorAll(arguments[0] + ' [data-ulid]')].map((r) => r.dataset.ulid)`,
      SEL.binderTree,
    )
    assert.equal(rows.at(-1), node.ulid, JSON.stringify(rows))
    assert.ok(rows.indexOf(part.ulid) < rows.indexOf(node.ulid), JSON.stringify(rows))
    // And so does the project file the compile reads its contents from.
    await until('project.json to list the new document last', () => {
      const layout = JSON.parse(readFileSync(join(root, 'project.json'), 'utf8'))
      return layout.nodes.at(-1)?.ulid === node.ulid
    })
    await shot('binder-new-document-last')
  }],

  ['the settings screen opens from its shortcut', async () => {
    needs('project')
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.settings)
    await shot('settings')
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.settings)
  }],
]

const waiting = tests.map(([name, fn]) => [
  name,
  WAITING.has(name)
    ? async () => {
        throw new Skip(WAITING.get(name))
      }
    : fn,
])
await runSuite(waiting, join(results, 'e2e-writing.json'), {
  start: async () => ({ driver } = await startApplication(binary, iso.env)),
  // What the window showed when a step failed.
  onFailure: (_name, n) => shot(`writing-failure-${n}`),
  cleanup: () => iso.cleanup(),
})
