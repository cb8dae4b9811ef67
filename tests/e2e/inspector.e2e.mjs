// End-to-end tests of the inspector and of backups in the real window: a writer opens the
// inspector beside a chapter, fills in its synopsis, comments on a passage (reply, resolve, an
// orphaned comment, delete), takes a labelled snapshot, compares it with later text and restores
// it, then backs the project up from the command palette and restores a backup into a new folder
// and over the project, and saves the project as an archive and opens it again. Screenshots of each view, in English and Spanish, go to the results folder.
//   node inspector.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { Origin } from 'selenium-webdriver'
import {
  Key,
  Skip,
  answerDialogs,
  click,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  runFromPalette,
  runSuite,
  screenshot,
  startApplication,
  tid,
  typeAtEnd as typeAtEndOf,
  typeInto,
  until,
  waitFor,
  waitGone,
  waitForFileText,
  waitInPage,
  suiteArguments,
} from './helpers.mjs'

const { results, binary } = suiteArguments('inspector.e2e.mjs')

const SEL = {
  newDocument: '[data-action="new-document"]',
  renameInput: '[data-tree-scope="manuscript"] .tree-rename',
  binderRow: (ulid) => `[data-tree-scope="manuscript"] [data-ulid="${ulid}"]`,
  editorFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror`,
  saveStateFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] [data-testid="save-state"]`,
  editorCountFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .count-words .count-value`,
  headerCount: '.count .count-text',
  conflictDialog: '.conflict-dialog',
  inspector: tid('inspector'),
  tab: (id) => tid(`inspector-tab-${id}`),
  synopsis: tid('inspector-synopsis'),
  draft: tid('comment-draft'),
  draftText: tid('comment-draft-text'),
  draftSave: tid('comment-draft-save'),
  thread: tid('comment-thread'),
  replyText: tid('comment-reply-text'),
  replySend: tid('comment-reply-send'),
  resolve: tid('comment-resolve'),
  orphaned: tid('comment-orphaned'),
  deleteComment: tid('comment-delete'),
  commentsEmpty: tid('comments-empty'),
  snapshotLabel: tid('snapshot-label'),
  snapshotTake: tid('snapshot-take'),
  snapshotRow: tid('snapshot-row'),
  snapshotDiff: tid('snapshot-diff'),
  snapshotNotice: tid('snapshot-notice'),
  settings: tid('settings-screen'),
  backupList: tid('backup-list'),
  backupNow: tid('backup-now'),
  backupRow: tid('backup-row'),
  backupRestore: tid('backup-restore'),
  restoreChoice: tid('backup-restore-choice'),
  restoreNew: tid('backup-restore-new'),
  restoreOver: tid('backup-restore-over'),
  backupNotice: tid('backup-notice'),
  setAside: tid('set-aside-notice'),
}

const iso = isolatedEnvironment('vantrel-e2e-inspector-')
const root = join(iso.dir, 'books', 'Lighthouse.vantrel')
const restoredDir = join(iso.dir, 'restored')
mkdirSync(restoredDir, { recursive: true })
const archive = join(iso.dir, 'Lighthouse.vanl')
const extracted = join(iso.dir, 'from-archive')
mkdirSync(extracted, { recursive: true })
const shot = (name) => screenshot(driver, results, `e2e-${name}`)

const FIRST = 'The keeper climbed the stairs before dawn.'
const LATER = ' A storm rose over the bay.'

let driver
const ctx = {}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

async function chapterFile() {
  const r = await invokeInPage(driver, 'list_binder')
  assert.ok('ok' in r, JSON.stringify(r))
  const node = r.ok.find((n) => n.ulid === ctx.chapter)
  assert.ok(node, 'the chapter is listed')
  return join(root, node.disk_path)
}

/** Waits until the chapter's file satisfies `test`; answers its text. */
const waitForFile = async (what, test) => waitForFileText(await chapterFile(), what, test)

const waitSaved = () =>
  waitInPage(
    driver,
    'the chapter to read "Saved"',
    `const el = document.querySelector(arguments[0]); return !!el && el.dataset.state === 'saved'`,
    { args: [SEL.saveStateFor(ctx.chapter)] },
  )

/**
 * Waits until the chapter reads "Saved" and the header's manuscript total (one chapter: its
 * count) is the editor's word count; fails naming both counts.
 */
async function headerCountsAsEditor() {
  const read = `const [headerSel, editorSel, stateSel] = arguments;
    const digits = (sel) => ((document.querySelector(sel)?.textContent ?? '').match(/\\d[\\d,.\\s]*/) ?? [''])[0].replace(/\\D/g, '');
    return { header: digits(headerSel), editor: digits(editorSel), state: document.querySelector(stateSel)?.dataset.state }`
  const args = [SEL.headerCount, SEL.editorCountFor(ctx.chapter), SEL.saveStateFor(ctx.chapter)]
  try {
    await waitInPage(
      driver,
      'the header to count the words the editor counts',
      `const c = (() => { ${read} })(); return c.state === 'saved' && c.header !== '' && c.header === c.editor`,
      { args },
    )
  } catch (err) {
    const now = await inPage(driver, read, ...args)
    assert.fail(`the header counts ${now.header} words, the editor ${now.editor} (${now.state}): ${err.message}`)
  }
}

const editorText = () =>
  inPage(driver, `const el = document.querySelector(arguments[0]); return el ? el.innerText : null`, SEL.editorFor(ctx.chapter))

/** Puts the caret at the end of the chapter's text and types `text`. */
const typeAtEnd = (text) => typeAtEndOf(driver, SEL.editorFor(ctx.chapter), text)

/** Selects `phrase` in the chapter's editor, as a writer dragging over it would. */
async function selectInEditor(phrase) {
  await inPage(
    driver,
    `const [selector, phrase] = arguments;
     const el = document.querySelector(selector);
     el.focus();
     const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
     for (let n = walker.nextNode(); n; n = walker.nextNode()) {
       const at = n.data.indexOf(phrase);
       if (at < 0) continue;
       const range = document.createRange();
       range.setStart(n, at);
       range.setEnd(n, at + phrase.length);
       const sel = window.getSelection();
       sel.removeAllRanges();
       sel.addRange(range);
       return true;
     }
     throw new Error('the editor does not hold ' + phrase)`,
    SEL.editorFor(ctx.chapter),
    phrase,
  )
  // The editor has taken the selection once it reads it back.
  await waitInPage(driver, 'the editor to take the selection', `return String(window.getSelection()) === arguments[0]`, {
    args: [phrase],
  })
}

const keys = (...mods) => ({
  press: async (key) => {
    let chain = driver.actions()
    for (const m of mods) chain = chain.keyDown(m)
    chain = chain.sendKeys(key)
    for (const m of [...mods].reverse()) chain = chain.keyUp(m)
    await chain.perform()
  },
})

/** Real key presses (and pointer moves) on the X display. */
const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 10000 })

/** Puts the pointer over the window: without a window manager the keyboard goes to the window under it. */
async function pointerOver() {
  const r = await driver.manage().window().getRect()
  xdo('mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), 'sleep', '0.2')
}

async function commentsListed() {
  const r = await invokeInPage(driver, 'list_comments_cmd', { nodeUlid: ctx.chapter })
  assert.ok('ok' in r, JSON.stringify(r))
  return r.ok
}

async function setLocale(value) {
  await keys(Key.CONTROL).press(',')
  await waitFor(driver, SEL.settings)
  await click(driver, `${SEL.settings} [data-category="general"]`)
  await waitFor(driver, '#setting-locale')
  await inPage(
    driver,
    `const s = document.querySelector('#setting-locale'); s.value = arguments[0]; s.dispatchEvent(new Event('change')); return true`,
    value,
  )
  await waitInPage(driver, `the page in ${value}`, `return document.documentElement.lang === arguments[0]`, { args: [value] })
  await inPage(driver, `document.querySelector('.settings-close').click(); return true`)
  await waitGone(driver, SEL.settings)
}

const tests = [
  ['a project with a chapter is open', async () => {
    await driver.get('vantrel://app/index.html')
    await waitFor(driver, tid('home-new-project'))
    const created = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Lighthouse', language: 'en' })
    assert.ok('ok' in created, JSON.stringify(created))
    await inPage(driver, `await window.__router.push({ name: 'project', params: { id: arguments[0] } }); return true`, root)
    await click(driver, SEL.newDocument)
    await typeInto(driver, SEL.renameInput, ['Chapter One', Key.ENTER], { clear: true })
    await waitGone(driver, SEL.renameInput)
    const node = await waitInPage(
      driver,
      'the chapter in the binder',
      `const r = await window.__VANTREL__.invoke('list_binder', {});
       return r.find((n) => n.title === 'Chapter One' && !n.trashed) || null`,
    )
    ctx.chapter = node.ulid
    await waitFor(driver, SEL.editorFor(ctx.chapter))
    await typeAtEnd(FIRST)
    await waitForFile('hold the first sentence', (t) => t.includes(FIRST))
    await waitSaved()
  }],

  ['Ctrl+M shows the inspector; the synopsis typed there reaches the file', async () => {
    needs('chapter')
    await keys(Key.CONTROL).press('m')
    await waitFor(driver, SEL.inspector)
    await click(driver, SEL.tab('document'))
    await typeInto(driver, SEL.synopsis, 'The keeper meets the storm.')
    await waitForFile('hold the synopsis', (t) => /^synopsis: .*The keeper meets the storm\./m.test(t))
    // The body is left as it was.
    assert.ok((await waitForFile('keep the body', (t) => t.includes(FIRST))).includes(FIRST))
    await waitSaved()
    await shot('inspector-document')
    ctx.inspector = true
  }],

  ['dragging the edge of the inspector widens it, and the width is kept', async () => {
    needs('inspector')
    const width = () => inPage(driver, `return Math.round(document.querySelector('.project-inspector').getBoundingClientRect().width)`)
    const before = await width()
    const edge = await waitFor(driver, tid('inspector-resizer'))
    await driver.actions().move({ origin: edge }).press().move({ origin: Origin.POINTER, x: -80, y: 0 }).release().perform()
    const after = await until('the inspector to widen', async () => {
      const w = await width()
      return w >= before + 70 ? w : null
    })
    const kept = await inPage(driver, `return Number(localStorage.getItem('vantrel.inspectorWidth'))`)
    assert.equal(kept, after)
  }],

  ['a comment added on a selection is anchored in the text and answered, resolved and reopened', async () => {
    needs('inspector')
    await selectInEditor('climbed the stairs')
    await keys(Key.CONTROL, Key.SHIFT).press('m')
    await waitFor(driver, SEL.draft)
    const quote = await inPage(driver, `return document.querySelector(arguments[0] + ' .quote').textContent`, SEL.draft)
    assert.equal(quote, 'climbed the stairs')
    await typeInto(driver, SEL.draftText, 'Which stairs? The lighthouse has two.')
    await click(driver, SEL.draftSave)
    await waitGone(driver, SEL.draft)
    await waitFor(driver, SEL.thread)
    const [comment] = await commentsListed()
    assert.equal(comment.quote, 'climbed the stairs')
    assert.deepEqual(comment.thread.map((e) => [e.author, e.text]), [['You', 'Which stairs? The lighthouse has two.']])
    const body = await waitForFile('hold the comment range', (t) => t.includes(`<!--c:${comment.id}-->`))
    assert.ok(body.includes(`<!--c:${comment.id}-->climbed the stairs<!--/c:${comment.id}-->`), body)

    await typeInto(driver, SEL.replyText, 'The spiral one.')
    await click(driver, SEL.replySend)
    await waitInPage(driver, 'the reply in the thread', `return document.querySelectorAll(arguments[0] + ' .entry').length === 2`, {
      args: [SEL.thread],
    })
    await click(driver, SEL.resolve)
    await waitInPage(driver, 'the thread resolved', `return !!document.querySelector(arguments[0] + '.resolved')`, {
      args: [SEL.thread],
    })
    let [stored] = await commentsListed()
    assert.deepEqual([stored.resolved, stored.thread.length], [true, 2])
    await shot('inspector-comments')
    await click(driver, SEL.resolve)
    await waitInPage(driver, 'the thread open again', `return !document.querySelector(arguments[0] + '.resolved')`, {
      args: [SEL.thread],
    })
    ;[stored] = await commentsListed()
    assert.equal(stored.resolved, false)
    ctx.comment = comment.id
  }],

  ['deleting the commented words leaves the comment orphaned; Delete removes it after the dialog', async () => {
    needs('comment')
    await selectInEditor('climbed the stairs')
    await driver.actions().sendKeys(Key.BACK_SPACE).perform()
    await waitForFile('lose the commented words', (t) => !t.includes('climbed the stairs'))
    await waitFor(driver, SEL.orphaned)
    const [stored] = await commentsListed()
    assert.equal(stored.orphaned, true)
    await shot('inspector-comment-orphaned')
    await answerDialogs(driver, [true])
    await click(driver, SEL.deleteComment)
    await waitFor(driver, SEL.commentsEmpty)
    assert.deepEqual(await commentsListed(), [])
    // Put the sentence back whole for the snapshots.
    await typeAtEnd(' climbed the stairs')
    await waitSaved()
  }],

  ['a labelled snapshot is listed, compared with later text and restored after the dialog', async () => {
    needs('chapter')
    await click(driver, SEL.tab('snapshots'))
    await typeInto(driver, SEL.snapshotLabel, 'Before the storm')
    await click(driver, SEL.snapshotTake)
    await waitInPage(
      driver,
      'the labelled snapshot in the list',
      `const row = document.querySelector(arguments[0]); return !!row && row.textContent.includes('Before the storm') && row.dataset.kind === 'manual'`,
      { args: [SEL.snapshotRow] },
    )
    const atSnapshot = await waitForFile('hold the text', () => true)
    const snapshotBody = atSnapshot.slice(atSnapshot.indexOf('---', 3) + 3)

    await typeAtEnd(LATER)
    await waitForFile('hold the later sentence', (t) => t.includes(LATER.trim()))
    await waitSaved()
    await click(driver, `${SEL.snapshotRow} ${tid('snapshot-compare')}`)
    await waitFor(driver, SEL.snapshotDiff)
    const inserted = await waitInPage(
      driver,
      'the comparison to mark the new words',
      `const d = document.querySelector(arguments[0]); const ins = d && [...d.querySelectorAll('ins')].map((e) => e.textContent).join('');
       return ins && ins.includes('storm') ? ins.replace(/\\s+/g, ' ') : null`,
      { args: [SEL.snapshotDiff] },
    )
    assert.match(inserted, /storm rose over the bay/)
    // Only the text is compared: nothing of the file's front matter shows.
    const shown = await inPage(driver, `return document.querySelector(arguments[0]).textContent`, SEL.snapshotDiff)
    assert.ok(!/rev:|synopsis:|---/.test(shown), shown)
    await shot('inspector-snapshot-compare')

    await answerDialogs(driver, [true])
    await click(driver, `${SEL.snapshotRow}[data-kind="manual"] ${tid('snapshot-restore')}`)
    await waitFor(driver, SEL.snapshotNotice)
    // The file and the editor hold the snapshot's text again, and the editor reads "Saved".
    const restored = await waitForFile('lose the later sentence', (t) => !t.includes('storm rose'))
    assert.equal(restored.slice(restored.indexOf('---', 3) + 3), snapshotBody)
    await waitInPage(driver, 'the editor to show the restored text', `const el = document.querySelector(arguments[0]); return !!el && !el.innerText.includes('storm rose')`, {
      args: [SEL.editorFor(ctx.chapter)],
    })
    await waitSaved()
    // The header counts the restored text as the editor does, with no save after the restore.
    await headerCountsAsEditor()
    // The text it replaced was kept first.
    await waitInPage(driver, 'the snapshot taken before the restore', `return !!document.querySelector(arguments[0] + '[data-kind="pre-rollback"]')`, {
      args: [SEL.snapshotRow],
    })
    const listed = await invokeInPage(driver, 'list_snapshots_cmd', { ulid: ctx.chapter })
    // (Saves also take automatic snapshots now and then.)
    assert.deepEqual(listed.ok.map((s) => s.kind).filter((k) => k !== 'auto').sort(), ['manual', 'pre-rollback'])
    // Its label is said in the interface's words with the writer's date, not the stored form.
    const shownLabel = await inPage(
      driver,
      `return document.querySelector(arguments[0] + '[data-kind="pre-rollback"] .snapshot-label').textContent.trim()`,
      SEL.snapshotRow,
    )
    assert.match(shownLabel, /^Before restoring the snapshot of /, shownLabel)
    assert.doesNotMatch(shownLabel, /\d{4}-\d\d-\d\dT/, shownLabel)
    await shot('inspector-snapshots')

    // Typing on goes into the restored text without a conflict.
    await typeAtEnd(' Calm again.')
    await waitForFile('hold the new words', (t) => t.includes('Calm again.'))
    await waitSaved()
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, SEL.conflictDialog), false)
    assert.ok((await editorText()).includes('Calm again.'))
    await headerCountsAsEditor()
    ctx.snapshots = true
  }],

  ['a snapshot is deleted after the dialog', async () => {
    needs('snapshots')
    const before = (await invokeInPage(driver, 'list_snapshots_cmd', { ulid: ctx.chapter })).ok.length
    await answerDialogs(driver, [true])
    await click(driver, `${SEL.snapshotRow}[data-kind="pre-rollback"] ${tid('snapshot-delete')}`)
    await waitInPage(
      driver,
      'one snapshot fewer',
      `const r = await window.__VANTREL__.invoke('list_snapshots_cmd', { ulid: arguments[0] }); return r.length === arguments[1]`,
      { args: [ctx.chapter, before - 1] },
    )
    await waitGone(driver, `${SEL.snapshotRow}[data-kind="pre-rollback"]`)
  }],

  ['with the find bar open, the snapshot list shows whole beside it: no part of the list lies under the bar', async () => {
    needs('snapshots')
    await click(driver, SEL.editorFor(ctx.chapter))
    await pointerOver()
    xdo('key', 'ctrl+f')
    await waitFor(driver, tid('find-input'))
    xdo('type', '--delay', '60', 'keeper')
    await waitInPage(driver, 'the find field typed in', `return document.querySelector(arguments[0]).value === 'keeper'`, {
      args: [tid('find-input')],
    })
    await click(driver, SEL.tab('snapshots'))
    await waitFor(driver, SEL.snapshotRow)
    // The bar stays open, and whatever of the list is in view is the list's own, row by row.
    const layout = await inPage(
      driver,
      `const [barSel, inspectorSel, listSel, rowSel] = arguments;
       const bar = document.querySelector(barSel).getBoundingClientRect();
       const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
       const owner = (x, y) => {
         const el = document.elementFromPoint(x, y);
         return el?.closest(barSel) ? 'bar' : el?.closest(listSel) ? 'list' : 'other';
       };
       const rows = [...document.querySelectorAll(rowSel)]
         .map((row) => row.getBoundingClientRect())
         .filter((r) => r.bottom <= window.innerHeight)
         .map((r) => [[r.left + 4, r.top + 4], [r.left + r.width / 2, r.top + r.height / 2], [r.right - 4, r.bottom - 4]].map(([x, y]) => owner(x, y)));
       return {
         barShown: bar.width > 0 && bar.height > 0,
         apartFromInspector: apart(bar, document.querySelector(inspectorSel).getBoundingClientRect()),
         rows,
       }`,
      tid('find-bar'),
      SEL.inspector,
      tid('inspector-snapshots'),
      SEL.snapshotRow,
    )
    assert.equal(layout.barShown, true, 'the find bar is still open')
    assert.equal(layout.apartFromInspector, true, 'the find bar lies beside the inspector')
    assert.ok(layout.rows.length > 0, 'a snapshot row in view')
    for (const row of layout.rows) assert.deepEqual(row, ['list', 'list', 'list'], JSON.stringify(layout.rows))
    await shot('inspector-snapshots-beside-find-bar')
    // The find bar closes from its field as before.
    await click(driver, tid('find-input'))
    xdo('key', 'Escape')
    await waitGone(driver, tid('find-bar'))
  }],

  ['a comparison shows the chapter as the editor does: a heading and bold drawn, no markers, the changed word marked', async () => {
    needs('chapter')
    await typeAtEnd(`${Key.ENTER}## Night watch${Key.ENTER}She would **never** leave the light.`)
    await waitForFile('hold the heading and the bold word', (t) => t.includes('## Night watch') && t.includes('**never**'))
    await selectInEditor('the light')
    await keys(Key.CONTROL, Key.SHIFT).press('m')
    await waitFor(driver, SEL.draft)
    await typeInto(driver, SEL.draftText, 'Which light?')
    await click(driver, SEL.draftSave)
    await waitGone(driver, SEL.draft)
    await waitForFile('hold the comment markers', (t) => /<!--c:\w+-->the light<!--\/c:\w+-->/.test(t))
    await waitSaved()
    await click(driver, SEL.tab('snapshots'))
    await typeInto(driver, SEL.snapshotLabel, 'Night watch')
    await click(driver, SEL.snapshotTake)
    await waitInPage(driver, 'the snapshot in the list', `return [...document.querySelectorAll(arguments[0])].some((r) => r.textContent.includes('Night watch'))`, {
      args: [SEL.snapshotRow],
    })
    // The bold word becomes another, still bold.
    await selectInEditor('never')
    await driver.actions().sendKeys('always').perform()
    await waitForFile('hold the new word', (t) => t.includes('**always**'))
    await waitSaved()
    await inPage(
      driver,
      `const row = [...document.querySelectorAll(arguments[0])].find((r) => r.textContent.includes('Night watch'));
       row.querySelector('[data-testid="snapshot-compare"]').click(); return true`,
      SEL.snapshotRow,
    )
    const shown = await waitInPage(
      driver,
      'the comparison to show the changed word',
      `const d = document.querySelector(arguments[0]);
       if (!d || !d.querySelector('ins')) return null;
       return {
         text: d.textContent,
         heading: [...d.querySelectorAll('h2')].map((h) => h.textContent),
         deleted: [...d.querySelectorAll('del strong')].map((e) => e.textContent),
         inserted: [...d.querySelectorAll('ins strong')].map((e) => e.textContent),
       }`,
      { args: [SEL.snapshotDiff] },
    )
    assert.deepEqual(shown.heading, ['Night watch'])
    assert.deepEqual([shown.deleted, shown.inserted], [['never'], ['always']])
    assert.ok(shown.text.includes('She would never always leave the light.'), shown.text)
    assert.ok(!/##|\*\*|<!--|-->/.test(shown.text), shown.text)
    await shot('inspector-snapshot-compare-formatted')
    await click(driver, tid('snapshot-comparison-close'))
    // The comment goes again, as the steps that follow expect none.
    await click(driver, SEL.tab('comments'))
    await answerDialogs(driver, [true])
    await click(driver, SEL.deleteComment)
    await waitFor(driver, SEL.commentsEmpty)
  }],

  ['"Back up now" from the palette makes a backup listed with its time, label and size', async () => {
    needs('chapter')
    await waitSaved()
    const body = (text) => text.slice(text.indexOf('---', 3) + 3)
    ctx.backedUpBody = body(await waitForFile('be readable', () => true))
    await runFromPalette(driver, 'Back up now')
    await waitFor(driver, SEL.backupList)
    await waitInPage(driver, 'the backup in the list', `return document.querySelectorAll(arguments[0]).length === 1`, {
      args: [SEL.backupRow],
    })
    const cells = await inPage(driver, `return [...document.querySelectorAll(arguments[0] + ' td')].map((td) => td.textContent.trim())`, SEL.backupRow)
    assert.match(cells[0], /\d{4}|\d:\d\d/)
    assert.equal(cells[1], 'Manual')
    assert.match(cells[2], /^\d+(\.\d)? (B|KB|MB)$/)
    await shot('backups-list')
    ctx.backup = true
  }],

  ['a backup restored into a new folder leaves the project as it is', async () => {
    needs('backup')
    await click(driver, SEL.backupRestore)
    await waitFor(driver, SEL.restoreChoice)
    await shot('backups-restore-choice')
    await answerDialogs(driver, [restoredDir])
    await click(driver, SEL.restoreNew)
    await waitFor(driver, SEL.backupNotice)
    assert.ok(existsSync(join(restoredDir, 'settings.json')), `the folder holds the project: ${readdirSync(restoredDir)}`)
    const listed = (await invokeInPage(driver, 'list_backups')).ok
    assert.deepEqual(listed.map((b) => b.label), ['Manual'])
  }],

  ['a backup restored over the project brings its text back after a "Before restore" backup', async () => {
    needs('backup')
    await inPage(driver, `document.querySelector('.settings-close').click(); return true`)
    await waitGone(driver, SEL.settings)
    await typeAtEnd(' Words after the backup.')
    await waitForFile('hold the words after the backup', (t) => t.includes('Words after the backup.'))
    await waitSaved()
    await keys(Key.CONTROL).press(',')
    await click(driver, `${SEL.settings} [data-category="snapshots"]`)
    await click(driver, `${SEL.backupRow}:last-child ${tid('backup-restore')}`)
    await answerDialogs(driver, [true])
    await click(driver, SEL.restoreOver)
    await waitFor(driver, SEL.backupNotice)
    const restored = await waitForFile('lose the words after the backup', (t) => !t.includes('Words after the backup.'))
    assert.equal(restored.slice(restored.indexOf('---', 3) + 3), ctx.backedUpBody)
    const labels = (await invokeInPage(driver, 'list_backups')).ok.map((b) => b.label)
    assert.deepEqual(labels.sort(), ['Before restore', 'Manual'])
    // The project is shown again from its restored files.
    await waitInPage(driver, 'the project view', `return location.pathname.startsWith('/project/')`)
    await inPage(driver, `document.querySelector('.settings-close').click(); return true`)
    await waitGone(driver, SEL.settings)
    await waitFor(driver, SEL.binderRow(ctx.chapter))
  }],

  ['in Spanish the inspector and the backups speak Spanish', async () => {
    needs('chapter')
    await setLocale('es')
    const row = await waitFor(driver, SEL.binderRow(ctx.chapter))
    await driver.actions().doubleClick(row).perform()
    await waitFor(driver, SEL.editorFor(ctx.chapter))
    if (!(await inPage(driver, `return !!document.querySelector(arguments[0])`, SEL.inspector))) await keys(Key.CONTROL).press('m')
    await click(driver, SEL.tab('snapshots'))
    await waitInPage(driver, 'Spanish snapshot texts', `return document.querySelector(arguments[0]).textContent.includes('Tomar instantánea')`, {
      args: [SEL.inspector],
    })
    await shot('inspector-snapshots-es')
    await click(driver, SEL.tab('comments'))
    await waitInPage(driver, 'Spanish comment texts', `return document.querySelector(arguments[0]).textContent.includes('comentarios')`, {
      args: [SEL.inspector],
    })
    await keys(Key.CONTROL).press(',')
    await click(driver, `${SEL.settings} [data-category="snapshots"]`)
    await waitInPage(driver, 'Spanish backup texts', `return document.querySelector(arguments[0]).textContent.includes('Hacer copia de seguridad ahora')`, {
      args: [SEL.backupList],
    })
    await shot('backups-list-es')
    await inPage(driver, `document.querySelector('.settings-close').click(); return true`)
    await waitGone(driver, SEL.settings)
    await setLocale('en')
  }],

  ['the project saved as an archive from the palette opens again from it in an empty folder', async () => {
    needs('chapter')
    await answerDialogs(driver, [archive])
    await runFromPalette(driver, 'Save project as archive')
    await until('the archive to be written', () => existsSync(archive) && statSync(archive).size > 0)
    await answerDialogs(driver, [archive, extracted])
    await runFromPalette(driver, 'Open project archive')
    await waitInPage(driver, 'the project from the archive', `return decodeURIComponent(location.pathname).includes(arguments[0])`, {
      args: [extracted],
    })
    assert.ok(existsSync(join(extracted, 'settings.json')), `the archive was extracted: ${readdirSync(extracted)}`)
    // Its chapter is the one saved, words and all.
    const r = await invokeInPage(driver, 'list_binder')
    const node = r.ok.find((n) => n.title === 'Chapter One' && !n.trashed)
    assert.ok(node, JSON.stringify(r))
    assert.ok(readFileSync(join(extracted, node.disk_path), 'utf8').includes('Calm again.'))
    await waitFor(driver, SEL.binderRow(node.ulid))
    ctx.archived = true
  }],

  ['a second start with the archive hands it to this window and ends', async () => {
    needs('archived')
    const second = join(iso.dir, 'from-second-start')
    await answerDialogs(driver, [second])
    // The same data folder, no automation: an ordinary second start, as from a file manager.
    const { VANTREL_ALLOW_AUTOMATION: _, ...env } = iso.env
    const started = spawnSync(binary, [archive], { env, timeout: 30000, encoding: 'utf8' })
    assert.equal(started.status, 0, `the second start ended with ${started.status}: ${started.stderr}`)
    await waitInPage(driver, 'the project opened from the handed archive', `return decodeURIComponent(location.pathname).includes(arguments[0])`, {
      args: [second],
    })
    assert.ok(existsSync(join(second, 'settings.json')), 'the archive was extracted where the writer chose')
    await shot('inspector-second-start')
  }],

  ['a damaged project opens from the home, its damaged files kept aside and named in a notice', async () => {
    // Its settings cut short, its binder file empty, its snapshot list cut short: a disk or a sync
    // tool that damaged them.
    const damaged = join(iso.dir, 'books', 'Harbour.vantrel')
    const chapter = '01JDAMAGED00000000000000001'.slice(0, 26)
    const text = `---\nid: ${chapter}\ntitle: Harbour Lights\n---\nThe lamp burned all night.\n`
    mkdirSync(join(damaged, '.vantrel', 'snapshots'), { recursive: true })
    writeFileSync(join(damaged, 'settings.json'), '{"name": "Harbour", "author"')
    writeFileSync(join(damaged, 'project.json'), '')
    writeFileSync(join(damaged, 'Harbour Lights.md'), text)
    writeFileSync(join(damaged, '.vantrel', 'snapshots', 'manifest.json'), '{"entries": [')
    writeFileSync(join(damaged, '.vantrel', 'snapshots', '2026-01-02T03-04-05-01HVLEGACY0000000000000001.md'), text)

    await inPage(driver, `await window.__router.push({ name: 'home' }); return true`)
    await waitFor(driver, tid('home-open-project'))
    await answerDialogs(driver, [damaged])
    await click(driver, tid('home-open-project'))
    await waitFor(driver, SEL.setAside)
    const items = await inPage(
      driver,
      `return [...document.querySelectorAll(arguments[0] + ' li')].map((li) => li.textContent)`,
      SEL.setAside,
    )
    assert.equal(items.length, 3, JSON.stringify(items))
    const kept = (folder, name) => readdirSync(folder).filter((f) => f.startsWith(`${name}.unreadable-`)).map((f) => join(folder, f))
    const [settingsCopy] = kept(damaged, 'settings.json')
    const [binderCopy] = kept(damaged, 'project.json')
    const [listCopy] = kept(join(damaged, '.vantrel', 'snapshots'), 'manifest.json')
    assert.ok(items[0].includes('default settings') && items[0].includes(settingsCopy), items[0])
    assert.ok(items[1].includes('custom order was lost') && items[1].includes(binderCopy), items[1])
    assert.ok(items[2].includes('snapshot files') && items[2].includes(listCopy), items[2])
    assert.equal(readFileSync(settingsCopy, 'utf8'), '{"name": "Harbour", "author"')
    // The book is open: its chapter in the binder, its snapshot listed again.
    await waitFor(driver, SEL.binderRow(chapter))
    const snapshots = await invokeInPage(driver, 'list_snapshots_cmd', { ulid: chapter })
    assert.equal(snapshots.ok?.length, 1, JSON.stringify(snapshots))
    await shot('inspector-set-aside-notice')
    await click(driver, `${SEL.setAside} .set-aside-close`)
    await waitGone(driver, SEL.setAside)
  }],
]

await runSuite(tests, join(results, 'e2e-inspector.json'), {
  start: async () => ({ driver } = await startApplication(binary, iso.env)),
  onFailure: (_name, n) => shot(`inspector-failure-${n}`),
  cleanup: () => iso.cleanup(),
})
