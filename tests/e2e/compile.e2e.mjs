// End-to-end tests of the compile dialog in the real window: a project with two chapters is
// compiled to DOCX, EPUB and PDF files chosen in the save dialog, and each file is opened and
// read to see that it holds both chapters, titled and in binder order. Screenshots of the dialog
// go to the results folder.
//   node compile.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { basename, dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  Skip,
  answerDialogs,
  click,
  editorFor,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  runSuite,
  screenshot,
  startApplication,
  tid,
  typeInto,
  settled,
  waitFor,
  waitForFileText,
  waitGone,
  waitInPage,
  suiteArguments,
} from './helpers.mjs'

const { results, binary } = suiteArguments('compile.e2e.mjs')

const SEL = {
  newDocument: '[data-action="new-document"]',
  renameInput: '[data-tree-scope="manuscript"] .tree-rename',
  binderRow: (ulid) => `[data-tree-scope="manuscript"] [data-ulid="${ulid}"]`,
  dialog: tid('compile-dialog'),
  format: tid('compile-format'),
  preview: tid('compile-preview'),
  kind: (kind) => `${tid('compile-dialog')} input[name="compile-kind"][value="${kind}"]`,
  exportButton: tid('compile-export'),
  success: tid('compile-success'),
  error: `${tid('compile-dialog')} .error`,
  findBar: tid('find-bar'),
  findInput: tid('find-input'),
}

const iso = isolatedEnvironment('vantrel-e2e-compile-')
const root = join(iso.dir, 'books', 'Lighthouse.vantrel')
const out = join(iso.dir, 'out')
mkdirSync(out, { recursive: true })
const shot = (name) => screenshot(driver, results, `e2e-${name}`)
// Grabs the whole display, the native menu with it.
const screenGrab = join(dirname(binary), 'vantrel-screen-grab')
const screenShot = (name) =>
  execFileSync(screenGrab, [join(results, `e2e-${name}.png`)], { env: process.env, stdio: 'inherit', timeout: 10000 })

/** Real key presses (and pointer moves) on the X display. */
const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 10000 })

/** Puts the pointer over the window: without a window manager the keyboard goes to the window under it. */
async function pointerOver() {
  const r = await driver.manage().window().getRect()
  xdo('mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), 'sleep', '0.2')
}

/** Whether the focus is inside the compile dialog. */
const focusInDialog = () =>
  waitInPage(driver, 'the focus inside the compile dialog', `return !!document.activeElement?.closest(arguments[0])`, {
    args: [SEL.dialog],
  })

// The manuscript: two chapters, each with a sentence of its own.
const CHAPTERS = [
  { title: 'The Keeper', text: 'The keeper climbed the stairs before dawn.' },
  { title: 'The Storm', text: 'By nightfall the sea had swallowed the pier.' },
]

let driver
const ctx = {}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

async function binderNodes() {
  const r = await invokeInPage(driver, 'list_binder')
  assert.ok('ok' in r, JSON.stringify(r))
  return r.ok.filter((n) => n.scope === 'manuscript' && !n.trashed)
}

/** Creates a document through the binder's own button and names it. */
async function createChapter(title) {
  const before = new Set((await binderNodes()).map((n) => n.ulid))
  await click(driver, SEL.newDocument)
  await typeInto(driver, SEL.renameInput, [title, Key.ENTER], { clear: true })
  await waitGone(driver, SEL.renameInput)
  const node = await waitInPage(
    driver,
    `a binder node titled ${title}`,
    `const r = await window.__VANTREL__.invoke('list_binder', {});
     return r.find((n) => n.title === arguments[0] && !n.trashed && !arguments[1].includes(n.ulid)) || null`,
    { args: [title, [...before]] },
  )
  await waitFor(driver, SEL.binderRow(node.ulid))
  return node
}

/** The entries of a ZIP file: name → text (read with Python's zipfile, which checks the CRCs). */
function readZip(file) {
  const script = `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad: raise SystemExit('bad entry ' + bad)
    print(json.dumps({'order': z.namelist(), 'texts': {i.filename: z.read(i).decode('utf-8', 'replace') for i in z.infolist()}}))
`
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8', maxBuffer: 64 << 20 }))
}

/** The text of an XML document without its markup, runs of white space made one space. */
const xmlText = (xml) =>
  xml
    .replace(/<[^>]*>/g, ' ')
    .replace(/&apos;|&#39;|&#x27;/g, "'")
    .replace(/&amp;/g, '&')
    .replace(/\s+/g, ' ')

/** Asserts that `text` holds every chapter title and sentence, in binder order. */
function assertChaptersInOrder(text, what) {
  let at = -1
  for (const { title, text: sentence } of CHAPTERS) {
    for (const piece of [title, sentence]) {
      const found = text.indexOf(piece, at + 1)
      assert.ok(found > at, `${what} holds ${JSON.stringify(piece)} after what came before:\n${text.slice(0, 2000)}`)
      at = found
    }
  }
}

/** Chooses `kind`, answers the save dialog with `file`, exports and waits for the outcome. */
async function exportAs(kind, file) {
  await click(driver, SEL.kind(kind))
  await waitInPage(driver, `${kind} to be chosen`, `return document.querySelector(arguments[0])?.checked === true`, {
    args: [SEL.kind(kind)],
  })
  await answerDialogs(driver, [file])
  await click(driver, SEL.exportButton)
  // The outcome of the export before stays up until the file is chosen: wait for the one that names this file.
  const outcome = await waitInPage(
    driver,
    `the ${kind} export to finish`,
    `const ok = document.querySelector(arguments[0]);
     const bad = document.querySelector(arguments[1]);
     if (ok && ok.textContent.includes(arguments[2])) return { ok: ok.textContent };
     if (bad && bad.textContent.trim()) return { error: bad.textContent };
     return null`,
    { args: [SEL.success, SEL.error, basename(file)], timeout: 60000 },
  )
  assert.ok(outcome.ok, `the ${kind} export failed: ${outcome.error}`)
  assert.ok(existsSync(file), `${file} was written`)
  assert.ok(statSync(file).size > 0, `${file} is not empty`)
  // The result names the number of documents compiled.
  assert.match(outcome.ok, /\b2\b/, outcome.ok)
  return outcome.ok
}

const tests = [
  ['a project with two chapters is open', async () => {
    await driver.get('vantrel://app/index.html')
    await settled(driver, '/')
    await waitFor(driver, tid('home-new-project'))
    const created = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Lighthouse', language: 'en' })
    assert.ok('ok' in created, JSON.stringify(created))
    await inPage(driver, `await window.__router.push({ name: 'project', params: { id: arguments[0] } }); return true`, root)
    await waitFor(driver, SEL.newDocument)
    const nodes = []
    for (const chapter of CHAPTERS) {
      const node = await createChapter(chapter.title)
      const file = join(root, node.disk_path)
      // The chapter's words come from outside the editor, as a file written by another program
      // that names the chapter in its front matter too.
      const before = await waitForFileText(file, 'exist', () => true)
      assert.match(before, /^title: .*$/m, before)
      writeFileSync(
        file,
        before.replace(/^title: .*$/m, `title: ${JSON.stringify(chapter.title)}`).replace(/\n*$/, `\n\n${chapter.text}\n`),
      )
      nodes.push(node)
    }
    const order = (await binderNodes()).sort((a, b) => a.order - b.order).map((n) => n.title)
    assert.deepEqual(order, CHAPTERS.map((c) => c.title))
    ctx.project = root
    ctx.nodes = nodes
  }],

  ['the compile dialog opens from its shortcut and previews both chapters', async () => {
    needs('project')
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('e').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.dialog)
    // A format that shows the chapter titles, so the output can be checked for them.
    await waitInPage(
      driver,
      'the built-in formats',
      `return !!document.querySelector(arguments[0] + ' option[value="builtin:document-titles"]')`,
      { args: [SEL.format] },
    )
    await inPage(
      driver,
      `const select = document.querySelector(arguments[0]);
       select.value = 'builtin:document-titles';
       select.dispatchEvent(new Event('change'));
       return true`,
      SEL.format,
    )
    const preview = await waitInPage(
      driver,
      'the preview to show both chapters with their titles',
      `const text = document.querySelector(arguments[0])?.textContent ?? '';
       return arguments[1].every((s) => text.includes(s)) ? text : null`,
      { args: [SEL.preview, CHAPTERS.flatMap((c) => [c.title, c.text])], timeout: 15000 },
    )
    assertChaptersInOrder(preview, 'the preview')
    await shot('compile-dialog')
    ctx.dialog = true
  }],

  ['compiling to DOCX writes a Word document with both chapters in order', async () => {
    needs('dialog')
    const file = join(out, 'Lighthouse.docx')
    await exportAs('docx', file)
    const zip = readZip(file)
    assert.ok(zip.texts['[Content_Types].xml'], 'the package lists its content types')
    const body = zip.texts['word/document.xml']
    assert.ok(body, `the package holds word/document.xml: ${zip.order.join(', ')}`)
    assertChaptersInOrder(xmlText(body), 'word/document.xml')
    await shot('compile-docx-done')
    // The chosen path is remembered for the next export.
    await waitInPage(
      driver,
      'the project to keep the last output path',
      `const meta = await window.__VANTREL__.invoke('get_project_meta', {});
       return meta && meta.compile_options && meta.compile_options.last_output_path === arguments[0]`,
      { args: [file] },
    )
  }],

  ['compiling to EPUB writes an e-book whose reading order holds both chapters', async () => {
    needs('dialog')
    const file = join(out, 'Lighthouse.epub')
    await exportAs('epub', file)
    const zip = readZip(file)
    assert.equal(zip.order[0], 'mimetype', 'the mimetype entry comes first')
    assert.equal(zip.texts.mimetype, 'application/epub+zip')
    const container = zip.texts['META-INF/container.xml']
    assert.ok(container, 'the book has its container file')
    const opfPath = /full-path="([^"]+)"/.exec(container)?.[1]
    assert.ok(opfPath && zip.texts[opfPath], `the package file ${opfPath} is in the book`)
    const opf = zip.texts[opfPath]
    const base = opfPath.includes('/') ? opfPath.slice(0, opfPath.lastIndexOf('/') + 1) : ''
    const hrefs = new Map([...opf.matchAll(/<item\b[^>]*>/g)].map(([tag]) => [/\bid="([^"]+)"/.exec(tag)?.[1], /\bhref="([^"]+)"/.exec(tag)?.[1]]))
    const spine = [...opf.matchAll(/<itemref\b[^>]*\bidref="([^"]+)"/g)].map(([, id]) => base + hrefs.get(id))
    assert.ok(spine.length > 0, 'the book has a reading order')
    for (const entry of spine) assert.ok(zip.texts[entry] !== undefined, `${entry} of the reading order is in the book`)
    assertChaptersInOrder(spine.map((entry) => xmlText(zip.texts[entry])).join(' '), 'the EPUB reading order')
  }],

  ['compiling to PDF writes a PDF whose text holds both chapters in order', async () => {
    needs('dialog')
    const file = join(out, 'Lighthouse.pdf')
    await exportAs('pdf', file)
    assert.equal(readFileSync(file).subarray(0, 5).toString('latin1'), '%PDF-')
    const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' }).replace(/\s+/g, ' ')
    assertChaptersInOrder(text, 'the PDF text')
    await shot('compile-pdf-done')
  }],

  ['the find bar stays under the compile dialog, which closes on Escape with the focus given back', async () => {
    needs('nodes')
    await click(driver, `${tid('compile-dialog')} button.close`)
    await waitGone(driver, SEL.dialog)
    // The last chapter made is the one open in the editor.
    const chapter = ctx.nodes[ctx.nodes.length - 1]
    await click(driver, editorFor(chapter.ulid))
    await pointerOver()
    xdo('key', 'ctrl+f')
    await waitFor(driver, SEL.findInput)
    xdo('type', '--delay', '60', 'sea')
    await waitInPage(driver, 'the find field typed in', `return document.querySelector(arguments[0]).value === 'sea'`, {
      args: [SEL.findInput],
    })
    xdo('key', 'ctrl+shift+e')
    await waitFor(driver, SEL.dialog)
    await focusInDialog()
    // Whatever lies where the find bar is, is the dialog's (its backdrop or the dialog itself).
    const covered = await inPage(
      driver,
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       const points = [[r.left + 4, r.top + 4], [r.left + r.width / 2, r.top + r.height / 2], [r.right - 4, r.bottom - 4]];
       return points.map(([x, y]) => document.elementFromPoint(x, y)?.closest('.modal-backdrop') ? 'dialog' : 'bar')`,
      SEL.findBar,
    )
    assert.deepEqual(covered, ['dialog', 'dialog', 'dialog'])
    await shot('compile-over-find-bar')
    xdo('key', 'Escape')
    await waitGone(driver, SEL.dialog)
    // The focus goes back to the find field, which Escape then closes.
    await waitInPage(driver, 'the focus back in the find field', `return document.activeElement === document.querySelector(arguments[0])`, {
      args: [SEL.findInput],
    })
    xdo('key', 'Escape')
    await waitGone(driver, SEL.findBar)
    ctx.editing = true
  }],

  ['File › Compile… opens the dialog with the focus in it, and Escape closes it', async () => {
    needs('editing')
    await pointerOver()
    // The menu bar by the keyboard: the File menu opens with nothing chosen; Up goes round to its
    // last item (Quit), then up past Close Project to Compile….
    for (const key of ['F10', 'Right', 'Up', 'Up', 'Up']) xdo('key', key, 'sleep', '0.3')
    screenShot('compile-file-menu')
    xdo('key', 'Return')
    await waitFor(driver, SEL.dialog)
    await focusInDialog()
    await shot('compile-from-menu')
    xdo('key', 'Escape')
    await waitGone(driver, SEL.dialog)
  }],

  ['the preview shows the text as the editor does: titles and headings drawn, bold shown, no marks or markers', async () => {
    needs('editing')
    const [first] = ctx.nodes
    const file = join(root, first.disk_path)
    const id = '01JC0MMENT0000000000000001'
    writeFileSync(
      file,
      readFileSync(file, 'utf8').replace(/\n*$/, `\n\n## Night watch\n\nShe would **never** leave <!--c:${id}-->the light<!--/c:${id}-->.\n`),
    )
    await pointerOver()
    xdo('key', 'ctrl+shift+e')
    await waitFor(driver, SEL.dialog)
    const shown = await waitInPage(
      driver,
      'the preview to show the new paragraph',
      `const p = document.querySelector(arguments[0]);
       if (!p || !p.textContent.includes('leave the light')) return null;
       return {
         text: p.textContent,
         headings: [...p.querySelectorAll('h1, h2, h3')].map((h) => [h.tagName, h.textContent]),
         bold: [...p.querySelectorAll('strong')].map((e) => e.textContent),
       }`,
      { args: [SEL.preview], timeout: 15000 },
    )
    assert.deepEqual(shown.bold, ['never'])
    for (const title of [...CHAPTERS.map((c) => c.title), 'Night watch']) {
      assert.ok(shown.headings.some(([, text]) => text === title), `${title} is drawn as a heading: ${JSON.stringify(shown.headings)}`)
    }
    assert.ok(!/#|\*\*|<!--|-->/.test(shown.text), shown.text)
    assertChaptersInOrder(shown.text, 'the preview')
    await shot('compile-preview-formatted')
    xdo('key', 'Escape')
    await waitGone(driver, SEL.dialog)
  }],
]

await runSuite(tests, join(results, 'e2e-compile.json'), {
  start: async () => ({ driver } = await startApplication(binary, iso.env)),
  onFailure: (_name, n) => shot(`compile-failure-${n}`),
  cleanup: () => iso.cleanup(),
})
