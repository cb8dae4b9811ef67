// End-to-end tests of importing in the real window: a DOCX and an EPUB book, made by pandoc from
// Markdown with three chapters and a picture, are imported through the import dialog (from the
// home view and from the command palette); each new project opens with its chapters in the
// binder in order. A destination that already holds files and a file that is no book are refused
// with a clear message. Screenshots of the dialog and the imported projects go to the results
// folder.
//   node import.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { deflateSync } from 'node:zlib'
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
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
  textOf,
  tid,
  typeInto,
  settled,
  waitFor,
  waitGone,
  waitInPage,
  suiteArguments,
} from './helpers.mjs'

const { results, binary } = suiteArguments('import.e2e.mjs')

const SEL = {
  homeImport: tid('home-import-project'),
  dialog: tid('import-dialog'),
  chooseFile: tid('import-choose-file'),
  source: tid('import-source'),
  chooseDestination: tid('import-choose-destination'),
  format: tid('import-format'),
  willCreate: tid('import-will-create'),
  unsupported: tid('import-unsupported'),
  name: tid('import-name'),
  target: tid('import-target'),
  run: tid('import-run'),
  error: tid('import-error'),
  close: tid('import-close'),
  binderTree: '[data-tree-scope="manuscript"]',
}

const iso = isolatedEnvironment('vantrel-e2e-import-')
const sources = join(iso.dir, 'sources')
const books = join(iso.dir, 'books')
mkdirSync(sources, { recursive: true })
mkdirSync(join(books, 'Taken.vantrel'), { recursive: true })
writeFileSync(join(books, 'Taken.vantrel', 'notes.txt'), 'kept as it is\n')
const shot = (name) => screenshot(driver, results, `e2e-${name}`)

// The book: three chapters, the first with a picture.
const CHAPTERS = [
  { title: 'The Harbour', text: 'Mara counted the boats before the tide turned.' },
  { title: 'The Crossing', text: 'Halfway over, the wind changed its mind.' },
  { title: 'The Far Shore', text: 'They landed where no map had promised land.' },
]

/** A small PNG picture (solid colour), written without any image library. */
function png(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (buf) => {
    let c = 0xffffffff
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(4)
    head.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data])
    const tail = Buffer.alloc(4)
    tail.writeUInt32BE(crc(body))
    return Buffer.concat([head, body, tail])
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8)
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b]).flat())])
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(Array(height).fill(row)))),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

/** Writes the book as Markdown and has pandoc make `book.docx` and `book.epub` of it. */
function makeBooks() {
  writeFileSync(join(sources, 'lamp.png'), png(16, 12, [200, 120, 40]))
  const md = [
    '---',
    'title: The Salt Road',
    '---',
    '',
    ...CHAPTERS.flatMap(({ title, text }, i) => [`# ${title}`, '', text, '', ...(i === 0 ? ['![The lamp](lamp.png)', ''] : [])]),
  ].join('\n')
  writeFileSync(join(sources, 'The Salt Road.md'), md)
  for (const ext of ['docx', 'epub'])
    execFileSync('pandoc', ['The Salt Road.md', '-o', `The Salt Road.${ext}`], { cwd: sources, stdio: 'pipe' })
  // Something that only looks like a book.
  writeFileSync(join(sources, 'Broken.epub'), 'this is not an archive\n')
}

let driver
const ctx = {}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

const shownProject = () =>
  inPage(driver, `return location.pathname.startsWith('/project/') ? decodeURIComponent(location.pathname.slice(9)) : null`)

/** Chooses `file` as the source and waits for the dialog to recognise it (or not). */
async function chooseSource(file) {
  await answerDialogs(driver, [file])
  await click(driver, SEL.chooseFile)
  // What the dialog says about a source before this one stays until this file is shown.
  return waitInPage(
    driver,
    `${file} to be read`,
    `if (document.querySelector(arguments[3])?.getAttribute('title') !== arguments[4]) return null;
     const ok = document.querySelector(arguments[0]);
     const bad = document.querySelector(arguments[1]);
     if (ok) return { format: ok.textContent.trim(), willCreate: document.querySelector(arguments[2])?.textContent.trim() };
     if (bad) return { unsupported: bad.textContent.trim() };
     return null`,
    { args: [SEL.format, SEL.unsupported, SEL.willCreate, SEL.source, file], timeout: 20000 },
  )
}

async function chooseDestination(folder) {
  await answerDialogs(driver, [folder])
  await click(driver, SEL.chooseDestination)
  await waitInPage(
    driver,
    'the destination to show',
    `return (document.querySelector(arguments[0])?.textContent ?? '').includes(arguments[1])`,
    { args: [SEL.target, folder] },
  )
}

/** Runs the import and waits for the project view of `root`. */
async function importAndOpen(root) {
  await click(driver, SEL.run)
  const outcome = await waitInPage(
    driver,
    'the imported project to open',
    `const err = document.querySelector(arguments[0]);
     if (err) return { error: err.textContent };
     return location.pathname.startsWith('/project/') && !document.querySelector(arguments[1])
       ? { root: decodeURIComponent(location.pathname.slice(9)) } : null`,
    { args: [SEL.error, SEL.dialog], timeout: 60000 },
  )
  assert.ok(!outcome.error, `the import failed: ${outcome.error}`)
  assert.equal(outcome.root, root)
}

/**
 * Checks the opened project: its top-level documents, in binder order both as the native side
 * lists them and as the binder shows them, end with the three chapters; each chapter's file holds
 * its text. Answers the titles in order.
 */
async function checkChapters(root) {
  const nodes = await waitInPage(
    driver,
    'the binder of the imported project',
    `const r = await window.__VANTREL__.invoke('list_binder', {});
     const top = r.filter((n) => n.scope === 'manuscript' && !n.trashed && n.parent_ulid === null);
     return top.length >= arguments[0] ? top : null`,
    { args: [CHAPTERS.length], timeout: 15000 },
  )
  const ordered = nodes.sort((a, b) => a.order - b.order)
  const titles = ordered.map((n) => n.title)
  const chapterTitles = CHAPTERS.map((c) => c.title)
  assert.deepEqual(titles.slice(-CHAPTERS.length), chapterTitles, `binder order: ${JSON.stringify(titles)}`)
  // What the binder shows, row by row.
  const rows = await waitInPage(
    driver,
    'the binder rows',
    `const rows = [...document.querySelectorAll(arguments[0] + ' [data-ulid]')].map((r) => r.dataset.ulid);
     return arguments[1].every((u) => rows.includes(u)) ? rows : null`,
    { args: [SEL.binderTree, ordered.map((n) => n.ulid)] },
  )
  assert.deepEqual(
    rows.filter((u) => ordered.some((n) => n.ulid === u)),
    ordered.map((n) => n.ulid),
  )
  for (const chapter of CHAPTERS) {
    const node = ordered.find((n) => n.title === chapter.title)
    const text = readFileSync(join(root, node.disk_path), 'utf8')
    assert.ok(text.includes(chapter.text), `${node.disk_path} holds its chapter's text:\n${text}`)
    for (const other of CHAPTERS) if (other !== chapter) assert.ok(!text.includes(other.text), `${node.disk_path} holds only its chapter`)
  }
  const settings = JSON.parse(readFileSync(join(root, 'settings.json'), 'utf8'))
  return { titles, settings }
}

const tests = [
  ['the home view imports a DOCX book as a new project that opens', async () => {
    makeBooks()
    await driver.get('vantrel://app/index.html')
    await settled(driver, '/')
    await waitFor(driver, SEL.homeImport)
    await shot('import-home')
    await click(driver, SEL.homeImport)
    await waitFor(driver, SEL.dialog)
    assert.equal(await inPage(driver, `return document.querySelector(arguments[0]).disabled`, SEL.run), true)
    await shot('import-dialog-empty')
    const seen = await chooseSource(join(sources, 'The Salt Road.docx'))
    assert.ok(seen.format, `the DOCX is recognised: ${JSON.stringify(seen)}`)
    assert.match(seen.format, /DOCX/)
    assert.match(seen.willCreate, /\b4\b/, 'the title and three chapters')
    // The suggested name fills the empty name field.
    assert.equal(await inPage(driver, `return document.querySelector(arguments[0]).value`, SEL.name), 'The Salt Road')
    await typeInto(driver, SEL.name, 'Salt Road', { clear: true })
    await chooseDestination(books)
    await shot('import-dialog-ready')
    const root = join(books, 'Salt Road.vantrel')
    await importAndOpen(root)
    const { settings } = await checkChapters(root)
    assert.equal(settings.name, 'Salt Road')
    const recent = await invokeInPage(driver, 'plugin:store|get', { path: 'recent-projects.json', key: 'projects' })
    assert.equal(recent.ok?.[0]?.path, root)
    await shot('import-docx-project')
    ctx.docx = root
  }],

  ['the command palette imports an EPUB book while a project is open', async () => {
    needs('docx')
    await runFromPalette(driver, 'Import')
    await waitFor(driver, SEL.dialog)
    // The dialog starts afresh after the last import.
    assert.equal(await inPage(driver, `return document.querySelector(arguments[0]).value`, SEL.name), '')
    const seen = await chooseSource(join(sources, 'The Salt Road.epub'))
    assert.match(seen.format ?? '', /EPUB/, JSON.stringify(seen))
    await typeInto(driver, SEL.name, 'Salt Road EPUB', { clear: true })
    await chooseDestination(books)
    const root = join(books, 'Salt Road EPUB.vantrel')
    await importAndOpen(root)
    const { titles } = await checkChapters(root)
    // The title page comes first, then the chapters.
    assert.equal(titles.length, CHAPTERS.length + 1, JSON.stringify(titles))
    await shot('import-epub-project')
    ctx.epub = root
  }],

  ['a destination that already holds files is refused and left as it was', async () => {
    needs('docx')
    const before = await shownProject()
    await runFromPalette(driver, 'Import')
    await waitFor(driver, SEL.dialog)
    await chooseSource(join(sources, 'The Salt Road.docx'))
    await typeInto(driver, SEL.name, 'Taken', { clear: true })
    await chooseDestination(books)
    await click(driver, SEL.run)
    await waitFor(driver, SEL.error, { timeout: 30000 })
    const message = (await textOf(driver, SEL.error)).trim()
    assert.ok(message.length > 0)
    assert.match(message, /Taken\.vantrel/, `the message names the folder: ${message}`)
    assert.match(message, /empty|exists|contains|holds/i, `the message says why: ${message}`)
    await shot('import-refused')
    // Nothing was written there, the dialog is still open and the project shown is the same.
    assert.deepEqual(readdirSync(join(books, 'Taken.vantrel')), ['notes.txt'])
    assert.equal(readFileSync(join(books, 'Taken.vantrel', 'notes.txt'), 'utf8'), 'kept as it is\n')
    assert.equal(await shownProject(), before)
    ctx.dialogOpen = true
  }],

  ['a file that is no book is refused when chosen, and Escape closes the dialog', async () => {
    needs('dialogOpen')
    const seen = await chooseSource(join(sources, 'Broken.epub'))
    assert.ok(seen.unsupported, `the broken file is refused: ${JSON.stringify(seen)}`)
    assert.match(seen.unsupported, /cannot be imported/)
    assert.equal(await inPage(driver, `return document.querySelector(arguments[0]).disabled`, SEL.run), true)
    await shot('import-unsupported')
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.dialog)
    assert.ok(!existsSync(join(books, 'Broken.vantrel')))
  }],
]

await runSuite(tests, join(results, 'e2e-import.json'), {
  start: async () => ({ driver } = await startApplication(binary, iso.env)),
  onFailure: (_name, n) => shot(`import-failure-${n}`),
  cleanup: () => iso.cleanup(),
})
