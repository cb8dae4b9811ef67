// End-to-end tests of spelling in the real window: misspelled words of an English and a Spanish
// document are underlined, a right click offers the checker's suggestions and "add to
// dictionary", and the language packs list the downloadable dictionaries; a German dictionary
// installs from a server on 127.0.0.1 serving the catalog's own files.
//   node spelling.e2e.mjs <results folder> <path to the vantrel executable>
import { createServer } from 'node:http'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import {
  Key,
  Skip,
  answerDialogs,
  click,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  runSuite,
  screenshot,
  startApplication,
  tid,
  typeAtEnd,
  typeInto,
  settled,
  waitFor,
  waitForFileText,
  waitGone,
  waitInPage,
  waitUsable,
  suiteArguments,
  newDocument as createDocument,
} from './helpers.mjs'

const { results, binary } = suiteArguments('spelling.e2e.mjs')

const SEL = {
  newProject: tid('home-new-project'),
  nameInput: tid('name-prompt-input'),
  nameCreate: tid('name-prompt-create'),
  newDocument: '[data-action="new-document"]',
  renameInput: '[data-tree-scope="manuscript"] .tree-rename',
  editorFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror`,
  marksIn: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror .spell-error`,
  menu: '.context-menu[role="menu"]',
  menuItem: '.context-menu [role="menuitem"]',
  settings: tid('settings-screen'),
  card: (code) => `[data-testid="dictionary-card"][data-code="${code}"]`,
}

// The npm package of the German dictionary holds the catalog's files (scripts/deps installs it).
const here = dirname(fileURLToPath(import.meta.url))
const german = join(here, '../../libs/spellcheck/tests/fixtures/node_modules/dictionary-de')

// A dictionary source on 127.0.0.1: /de/index.aff and /de/index.dic from the package.
const server = createServer((req, res) => {
  const m = /^\/de\/(index\.(aff|dic))$/.exec(req.url ?? '')
  if (!m || !existsSync(join(german, m[1]))) {
    res.writeHead(404).end('404: Not Found')
    return
  }
  res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(readFileSync(join(german, m[1])))
})
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))

const iso = isolatedEnvironment('vantrel-e2e-spelling-')
iso.env.VANTREL_DICTIONARY_SOURCE = `http://127.0.0.1:${server.address().port}/`
const books = join(iso.dir, 'books')
mkdirSync(books, { recursive: true })
const root = join(books, 'Spelling Test.vantrel')
const shot = (name) => screenshot(driver, results, `e2e-${name}`)

let driver
const ctx = {}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

const newDocument = (title) => createDocument(driver, title)

/** Waits until the marked words of the document are exactly `words`; answers them. */
const waitForMarks = (ulid, words, timeout = 20000) =>
  waitInPage(
    driver,
    `the marks ${JSON.stringify(words)}`,
    `const got = [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);
     return JSON.stringify(got) === arguments[1] ? got : null`,
    { timeout, args: [SEL.marksIn(ulid), JSON.stringify(words)] },
  )

/** Right-clicks the mark of `word` and answers the menu's item texts. */
async function openMenuOn(ulid, word) {
  const target = await waitUsable(driver, SEL.marksIn(ulid), { text: word })
  await driver.actions().contextClick(target).perform()
  await waitFor(driver, SEL.menu)
  return inPage(driver, `return [...document.querySelectorAll(arguments[0])].map((b) => b.textContent.trim())`, SEL.menuItem)
}

/** Clicks the item `label` of the open menu. */
const chooseItem = (label) => click(driver, SEL.menuItem, { text: label })

const tests = [
  ['a new project opens from the home view', async () => {
    await driver.get('vantrel://app/index.html')
    await settled(driver, '/')
    await waitFor(driver, SEL.newProject)
    await answerDialogs(driver, [books])
    await click(driver, SEL.newProject)
    await typeInto(driver, SEL.nameInput, 'Spelling Test', { clear: true })
    await click(driver, SEL.nameCreate)
    await waitInPage(driver, 'the project view', `return location.pathname.startsWith('/project/')`)
    await waitFor(driver, SEL.newDocument)
    ctx.project = root
  }],

  ['misspelled words of an English document are underlined', async () => {
    needs('project')
    const node = await newDocument('Chapter One')
    await typeAtEnd(driver, SEL.editorFor(node.ulid), 'The wizrd walked acros the valley with Zarnoth.')
    await waitForMarks(node.ulid, ['wizrd', 'acros', 'Zarnoth'])
    const look = await inPage(
      driver,
      `const cs = getComputedStyle(document.querySelector(arguments[0]));
       return [cs.textDecorationLine, cs.textDecorationStyle]`,
      SEL.marksIn(node.ulid),
    )
    assert.deepEqual(look, ['underline', 'wavy'], 'the marks are drawn as wavy underlines')
    await shot('spelling-english')
    ctx.english = node.ulid
  }],

  ['a suggestion replaces the misspelled word', async () => {
    needs('english')
    const items = await openMenuOn(ctx.english, 'wizrd')
    assert.ok(items.includes('wizard'), `the menu offers wizard: ${JSON.stringify(items)}`)
    assert.ok(items.includes('Add to dictionary'), JSON.stringify(items))
    await shot('spelling-menu')
    await chooseItem('wizard')
    await waitGone(driver, SEL.menu)
    await waitForMarks(ctx.english, ['acros', 'Zarnoth'])
    const text = await inPage(driver, `return document.querySelector(arguments[0]).innerText`, SEL.editorFor(ctx.english))
    assert.ok(text.includes('The wizard walked'), text)
  }],

  ['"Add to dictionary" keeps a name in the project dictionary', async () => {
    needs('english')
    await openMenuOn(ctx.english, 'Zarnoth')
    await chooseItem('Add to dictionary')
    await waitForMarks(ctx.english, ['acros'])
    const listed = await invokeInPage(driver, 'list_dictionary')
    assert.deepEqual(listed.ok, ['Zarnoth'])
    assert.equal(readFileSync(join(root, '.vantrel', 'custom-dictionary.dic'), 'utf8'), 'Zarnoth\n')
  }],

  ['a Spanish document is checked in Spanish', async () => {
    needs('english')
    const node = await newDocument('Capitulo dos')
    // The document's language comes from its front matter; set it as another program would.
    const list = await invokeInPage(driver, 'list_binder')
    const file = join(root, list.ok.find((n) => n.ulid === node.ulid).disk_path)
    const text = await waitForFileText(file, 'exist', () => true)
    assert.ok(text.startsWith('---\n'), text)
    writeFileSync(file, text.replace('---\n', '---\nlanguage: es\n').replace(/\n---\n[\s\S]*$/, '\n---\n\nEl niño comió una manzána con Zarnoth en la playa.\n'))
    await waitForMarks(node.ulid, ['manzána'])
    await shot('spelling-spanish')
    const items = await openMenuOn(node.ulid, 'manzána')
    assert.ok(items.includes('manzana'), `the Spanish checker suggests: ${JSON.stringify(items)}`)
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.menu)
  }],

  ['the language packs install a German dictionary from the catalog', async () => {
    needs('project')
    if (!existsSync(join(german, 'index.dic'))) throw new Skip(`the npm fixture is not installed at ${german}`)
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.settings)
    await click(driver, '[data-category="packs"]')
    await waitFor(driver, SEL.card('de'))
    await waitInPage(
      driver,
      'the German card offering an install',
      `const card = document.querySelector(arguments[0]);
       return !!card && [...card.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Install')`,
      { args: [SEL.card('de')] },
    )
    await shot('spelling-packs')
    await click(driver, `${SEL.card('de')} button`, { text: 'Install' })
    await waitInPage(
      driver,
      'the German dictionary installed',
      `const card = document.querySelector(arguments[0]);
       return !!card && card.querySelector('.pack-badge').textContent.trim() === 'Installed'`,
      { args: [SEL.card('de')], timeout: 30000 },
    )
    await shot('spelling-packs-installed')
    const check = await invokeInPage(driver, 'check_text', { text: 'Der Hund läuft über die Wiese zum Hauz.', lang: 'de' })
    assert.deepEqual(check.ok?.map((m) => m.word), ['Hauz'], JSON.stringify(check))

    // In Spanish the dictionaries are named in Spanish, and the filter finds them by that name,
    // accents or not.
    await click(driver, '[data-category="general"]')
    await (await waitUsable(driver, '#setting-locale')).sendKeys('Español')
    await waitInPage(driver, 'the interface in Spanish', `return document.querySelector('[data-category="packs"]').textContent.includes('Idiomas y paquetes de IA')`)
    await click(driver, '[data-category="packs"]')
    await waitInPage(
      driver,
      'the German dictionary named in Spanish',
      `const card = document.querySelector(arguments[0]);
       return !!card && card.querySelector('.pack-name').textContent.trim().toLocaleLowerCase('es') === 'alemán'`,
      { args: [SEL.card('de')] },
    )
    await (await waitUsable(driver, '.packs-filter')).sendKeys('portugues')
    await waitInPage(
      driver,
      'the filter finding the Portuguese dictionaries by their Spanish name',
      `const names = [...document.querySelectorAll('[data-testid="dictionary-card"] .pack-name')].map((n) => n.textContent.trim());
       return names.length > 0 && names.every((n) => n.toLocaleLowerCase('es').startsWith('portugués'))`,
    )
    await shot('spelling-packs-es')
    await click(driver, '[data-category="general"]')
    await (await waitUsable(driver, '#setting-locale')).sendKeys('English')
    await waitInPage(driver, 'the interface in English again', `return document.querySelector('[data-category="packs"]').textContent.includes('Language & AI Packs')`)
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.settings)
  }],
]

await runSuite(tests, join(results, 'e2e-spelling.json'), {
  start: async () => ({ driver } = await startApplication(binary, iso.env)),
  onFailure: (_name, n) => shot(`spelling-failure-${n}`),
  cleanup: () => {
    server.close()
    iso.cleanup()
  },
})
