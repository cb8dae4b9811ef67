// End-to-end tests of writing analysis in the real window: the Writing Analysis settings in
// English and Spanish, repetition, multiple-space and filter-word marks over a document with
// their tooltips, a long chapter's marks drawn where the writer is, a switch and the Tools
// command taking marks away, and typographic quotes, dashes and ellipses as the writer types
// (angle quotes in a Spanish document), and the marks
// and menu that need the language engines: LanguageTool (its stand-in, served from 127.0.0.1
// and run on the machine's Java) for grammar, the English rhyme pack and thesaurus the build
// makes (installed offline from the Packs settings), and Spanish rhymes by rule.
//   node analysis.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { dirname, join } from 'node:path'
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
  settled,
  startApplication,
  suiteArguments,
  tid,
  typeAtEnd,
  typeInto,
  waitFor,
  waitForFileText,
  waitGone,
  waitInPage,
  waitUsable,
  newDocument as createDocument,
} from './helpers.mjs'

const { results, binary } = suiteArguments('analysis.e2e.mjs')

const SEL = {
  newProject: tid('home-new-project'),
  nameInput: tid('name-prompt-input'),
  nameCreate: tid('name-prompt-create'),
  newDocument: '[data-action="new-document"]',
  renameInput: '[data-tree-scope="manuscript"] .tree-rename',
  editorFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror`,
  settings: tid('settings-screen'),
  analysisPanel: tid('analysis-settings'),
  tooltip: tid('analysis-tooltip'),
}

const iso = isolatedEnvironment('vantrel-e2e-analysis-')
const books = join(iso.dir, 'books')
mkdirSync(books, { recursive: true })
const root = join(books, 'Analysis Test.vantrel')
const shot = (name) => screenshot(driver, results, `e2e-${name}`)

let driver
const ctx = {}

// LanguageTool for this run: the tests' stand-in server (a jar the build makes for the engine's
// own tests) packed as the release archive is, served from 127.0.0.1 with its real digest and
// named to the application through the engines' descriptors file.
const standinJar = join(dirname(binary), '..', 'lt-standin', 'languagetool-server.jar')
let ltServer = null
if (existsSync(standinJar)) {
  const pack = join(iso.dir, 'lt-pack')
  mkdirSync(join(pack, 'LanguageTool-6.6'), { recursive: true })
  copyFileSync(standinJar, join(pack, 'LanguageTool-6.6', 'languagetool-server.jar'))
  execFileSync('zip', ['-q', '-r', 'LanguageTool-6.6.zip', 'LanguageTool-6.6'], { cwd: pack })
  const archive = readFileSync(join(pack, 'LanguageTool-6.6.zip'))
  ltServer = createServer((req, res) => {
    if (req.url === '/LanguageTool-6.6.zip') {
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': archive.length })
      res.end(archive)
    } else {
      res.writeHead(404)
      res.end()
    }
  })
  await new Promise((r) => ltServer.listen(0, '127.0.0.1', r))
  const descriptors = join(iso.dir, 'engines.json')
  writeFileSync(
    descriptors,
    JSON.stringify({
      languagetool: {
        url: `http://127.0.0.1:${ltServer.address().port}/LanguageTool-6.6.zip`,
        sha256: createHash('sha256').update(archive).digest('hex'),
        startup_timeout_secs: 60,
      },
      jre: { url: '' },
    }),
  )
  iso.env.VANTREL_ENGINE_DESCRIPTORS = descriptors
}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

const newDocument = (title) => createDocument(driver, title)

/** Waits until the texts of the marks of `cls` in the document are exactly `texts`. */
const waitForMarks = (ulid, cls, texts, timeout = 20000) =>
  waitInPage(
    driver,
    `the ${cls} marks ${JSON.stringify(texts)}`,
    `const got = [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);
     return JSON.stringify(got) === arguments[1] ? got : null`,
    { timeout, args: [`${SEL.editorFor(ulid)} .${cls}`, JSON.stringify(texts)] },
  )

async function openAnalysisSettings() {
  await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
  await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
  await waitFor(driver, SEL.settings)
  await click(driver, '[data-category="analysis"]')
  await waitFor(driver, SEL.analysisPanel)
}

async function closeSettings() {
  await driver.actions().sendKeys(Key.ESCAPE).perform()
  await waitGone(driver, SEL.settings)
}

/** Sets a switch of the open Writing Analysis settings to `on`. */
async function setSwitch(key, on) {
  const box = await waitUsable(driver, `#setting-${key}`)
  if ((await box.isSelected()) !== on) await box.click()
  await waitInPage(driver, `${key} ${on ? 'on' : 'off'}`, `return document.querySelector(arguments[0]).checked === arguments[1]`, {
    args: [`#setting-${key}`, on],
  })
}

const card = (id) => `[data-testid="module-card"][data-module="${id}"]`

/** Presses a module card's button `label` and waits for the card's badge to read `kind`. */
async function cardAction(id, label, kind, timeout = 90000) {
  const button = await waitUsable(driver, `${card(id)} .pack-actions button`, { text: label })
  await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' })`, button)
  await button.click()
  await waitInPage(driver, `${id} ${kind}`, `return document.querySelector(arguments[0]).dataset.kind === arguments[1]`, {
    timeout,
    args: [`${card(id)} .pack-badge`, kind],
  })
}

async function openPacks() {
  await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
  await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
  await waitFor(driver, SEL.settings)
  await click(driver, '[data-category="packs"]')
  await waitFor(driver, card('languagetool'))
}

/** Opens the word menu over the first element of `selector` that holds `text`. */
async function wordMenu(selector, text) {
  const target = await waitUsable(driver, selector, { text })
  await driver.actions().contextClick(target).perform()
  await waitFor(driver, '.context-menu[role="menu"]')
}

const switchDisabled = (key) => inPage(driver, `return document.querySelector(arguments[0]).disabled`, `#setting-${key}`)

// Chooses the option shown as `label` in the list field `selector`, as picking it from the list
// does: typing its name into the closed list lost letters now and then here (WebDriver's typing).
async function chooseOption(selector, label) {
  const field = await waitUsable(driver, selector)
  const chosen = await driver.executeScript(
    `const el = arguments[0];
     const option = [...el.options].find((o) => o.textContent.trim() === arguments[1]);
     if (!option) return false;
     el.value = option.value;
     el.dispatchEvent(new Event('input', { bubbles: true }));
     el.dispatchEvent(new Event('change', { bubbles: true }));
     return true`,
    field,
    label,
  )
  assert.ok(chosen, `${selector} offers ${label}`)
}

const tests = [
  ['a new project opens from the home view', async () => {
    await driver.get('vantrel://app/index.html')
    await settled(driver, '/')
    await waitFor(driver, SEL.newProject)
    await answerDialogs(driver, [books])
    await click(driver, SEL.newProject)
    await typeInto(driver, SEL.nameInput, 'Analysis Test', { clear: true })
    await click(driver, SEL.nameCreate)
    await waitInPage(driver, 'the project view', `return location.pathname.startsWith('/project/')`)
    await waitFor(driver, SEL.newDocument)
    ctx.project = root
  }],

  ['the Writing Analysis settings switch marks on; switches without an engine are greyed', async () => {
    needs('project')
    await openAnalysisSettings()
    const heading = await inPage(driver, `return document.querySelector('#settings-heading').textContent.trim()`)
    assert.equal(heading, 'Writing Analysis')
    for (const key of ['repetitionEnabled', 'multipleSpacesEnabled', 'structureFilterWordsEnabled']) await setSwitch(key, true)
    // A switch that needs the rhyme engine is usable exactly when that engine answers.
    const rhymeAnswers = (await invokeInPage(driver, 'rhyme_get_status', { lang: 'en' })).ok !== undefined
    assert.equal(await switchDisabled('rhymeEnabled'), !rhymeAnswers)
    assert.equal(await switchDisabled('smartTypographyEnabled'), false)
    await shot('analysis-settings-en')
    await closeSettings()
    ctx.switched = true
  }],

  ['an English document shows repetition, multiple-space and filter-word marks with tooltips', async () => {
    needs('switched')
    const node = await newDocument('Chapter One')
    await typeAtEnd(driver, SEL.editorFor(node.ulid), 'The storm  came. The storm passed. She felt the cold.')
    await waitForMarks(node.ulid, 'repetition-mark', ['storm', 'storm'])
    await waitForMarks(node.ulid, 'multispace-mark', ['  '])
    await waitForMarks(node.ulid, 'structure-filter-word-mark', ['She felt the cold'])
    const mark = await waitUsable(driver, `${SEL.editorFor(node.ulid)} .repetition-mark`)
    await driver.actions().move({ origin: mark }).perform()
    const tip = await waitFor(driver, SEL.tooltip)
    const text = await tip.getText()
    assert.match(text, /^Repeated word/)
    assert.match(text, /“storm” appears 2 times close together/)
    const lit = await inPage(driver, `return document.querySelectorAll('.analysis-cohighlight').length`)
    assert.equal(lit, 2, 'both marks of the repeated word light up together')
    await shot('analysis-english-marks')
    // The document itself holds no trace of the marks.
    const list = await invokeInPage(driver, 'list_binder')
    const file = join(root, list.ok.find((n) => n.ulid === node.ulid).disk_path)
    const saved = await waitForFileText(file, 'the typed text saved', (t) => t.includes('She felt the cold.'))
    assert.ok(!saved.includes('repetition'), saved)
    ctx.english = node.ulid
  }],

  ['overlapping marks keep their colours at rest, and the tooltip names every mark under the pointer', async () => {
    needs('english')
    const node = await newDocument('Overlaps')
    await typeAtEnd(driver, SEL.editorFor(node.ulid), 'She felt the cold. She felt it.')
    await waitForMarks(node.ulid, 'repetition-mark', ['felt', 'felt'])
    await waitInPage(
      driver,
      'the filter-word marks over both sentences',
      `return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent).join('').includes('She felt the cold')`,
      { args: [`${SEL.editorFor(node.ulid)} .structure-filter-word-mark`] },
    )
    // At rest (the pointer away from the text) each mark has its own tint.
    await driver.actions().move({ x: 5, y: 5 }).perform()
    await waitGone(driver, SEL.tooltip)
    const tints = await inPage(
      driver,
      `const ed = document.querySelector(arguments[0]);
       const tint = (sel) => getComputedStyle(ed.querySelector(sel)).backgroundColor;
       return { repetition: tint('.repetition-mark'), structure: tint('.structure-filter-word-mark:not(.repetition-mark)') }`,
      SEL.editorFor(node.ulid),
    )
    for (const [kind, colour] of Object.entries(tints)) {
      const alpha = Number((/rgba?\(([^)]*)\)/.exec(colour)?.[1].split(',')[3] ?? '1').trim())
      assert.ok(colour !== 'rgba(0, 0, 0, 0)' && alpha >= 0.2, `the ${kind} mark is tinted at rest: ${colour}`)
    }
    assert.notEqual(tints.repetition, tints.structure)
    await shot('analysis-marks-at-rest')
    const felt = await waitUsable(driver, `${SEL.editorFor(node.ulid)} .repetition-mark.structure-filter-word-mark`)
    await driver.actions().move({ origin: felt }).perform()
    await waitFor(driver, SEL.tooltip)
    const items = await waitInPage(
      driver,
      'the tooltip to name both marks',
      `const items = [...document.querySelectorAll(arguments[0] + ' [data-testid="analysis-tooltip-item"]')];
       return items.length === 2 ? items.map((e) => [e.dataset.analysisKind, e.innerText]) : null`,
      { args: [SEL.tooltip] },
    )
    assert.deepEqual(items.map(([kind]) => kind), ['filterWords', 'repetition'])
    assert.match(items[1][1], /“felt” appears 2 times close together/)
    await shot('analysis-overlapping-tooltip')
    await driver.actions().move({ x: 5, y: 5 }).perform()
    // Back to the English chapter for the steps that follow.
    const row = await waitUsable(driver, `[data-tree-scope="manuscript"] [data-ulid="${ctx.english}"]`)
    await driver.actions().doubleClick(row).perform()
    await waitUsable(driver, SEL.editorFor(ctx.english))
  }],

  ['a long chapter draws its marks where the writer is, after Ctrl+End too, and keeps them all', async () => {
    needs('english')
    const node = await newDocument('Long Chapter')
    const list = await invokeInPage(driver, 'list_binder')
    const file = join(root, list.ok.find((n) => n.ulid === node.ulid).disk_path)
    const text = await waitForFileText(file, 'exist', () => true)
    const paras = Array.from({ length: 600 }, (_, i) => `Scene ${i + 1}: the storm came over the hills, and the storm went on.`)
    writeFileSync(file, text.replace(/\n---\n[\s\S]*$/, `\n---\n\n${paras.join('\n\n')}\n`))
    const ed = SEL.editorFor(node.ulid)
    // Repetition marks in the first and last paragraphs: on the page, and in the editor's state.
    const marks = `const el = document.querySelector(arguments[0]);
      const ps = el.querySelectorAll('p');
      if (ps.length < 600) return null;
      const st = el.editor.state;
      const kept = st['writingAnalysis$'].decorations;
      const repeated = (s) => s.check === 'repetition';
      const last = st.doc.content.size - st.doc.lastChild.nodeSize;
      return {
        shown: [ps[0], ps[ps.length - 1]].map((p) => p.querySelectorAll('.repetition-mark').length),
        kept: [kept.find(0, st.doc.firstChild.nodeSize, repeated).length, kept.find(last, st.doc.content.size, repeated).length],
      }`
    const before = await waitInPage(driver, 'the top marked and the end kept', `const m = (() => { ${marks} })(); return m && m.shown[0] > 0 && m.kept[1] > 0 ? m : null`, {
      args: [ed],
      timeout: 60000,
    })
    assert.equal(before.shown[1], 0, 'the end of the chapter, far below the view, holds no mark elements')
    const first = await waitUsable(driver, `${ed} p`)
    await driver.actions().move({ origin: first }).click().perform()
    await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).perform()
    const after = await waitInPage(driver, 'the end marked after Ctrl+End', `const m = (() => { ${marks} })(); return m && m.shown[1] > 0 && m.shown[0] === 0 ? m : null`, {
      args: [ed],
      timeout: 20000,
    })
    assert.ok(after.kept[0] > 0, 'the top keeps its marks in the state')
    const mark = await waitUsable(driver, `${ed} p:last-child .repetition-mark`)
    await driver.actions().move({ origin: mark }).perform()
    const tip = await waitFor(driver, SEL.tooltip)
    assert.match(await tip.getText(), /^Repeated word/)
    await shot('analysis-long-chapter-end')
    await driver.actions().move({ x: 5, y: 5 }).perform()
    // Closed, so that the steps that follow check no long chapter besides their own.
    const tab = `.strip-tab[data-key="document:${node.ulid}"]`
    await click(driver, `${tab} .strip-close`)
    await waitGone(driver, tab)
    const row = await waitUsable(driver, `[data-tree-scope="manuscript"] [data-ulid="${ctx.english}"]`)
    await driver.actions().doubleClick(row).perform()
    await waitUsable(driver, SEL.editorFor(ctx.english))
  }],

  ['the Tools command and the settings switch take marks away', async () => {
    needs('english')
    await driver.actions().move({ x: 5, y: 5 }).perform()
    await runFromPalette(driver, 'Highlight repetitions')
    await waitForMarks(ctx.english, 'repetition-mark', [])
    await waitForMarks(ctx.english, 'multispace-mark', ['  '])
    await openAnalysisSettings()
    assert.equal(await inPage(driver, `return document.querySelector('#setting-repetitionEnabled').checked`), false)
    await setSwitch('multipleSpacesEnabled', false)
    await closeSettings()
    await waitForMarks(ctx.english, 'multispace-mark', [])
    await waitForMarks(ctx.english, 'structure-filter-word-mark', ['She felt the cold'])
  }],

  ['typing gives typographic quotes, dashes and ellipses', async () => {
    needs('english')
    await typeAtEnd(driver, SEL.editorFor(ctx.english), ' He said "go" -- and left...')
    await waitInPage(
      driver,
      'the typed punctuation replaced',
      `return document.querySelector(arguments[0]).textContent.endsWith('He said “go” — and left…')`,
      { args: [SEL.editorFor(ctx.english)] },
    )
  }],

  ['a Spanish document gets angle quotes', async () => {
    needs('english')
    const node = await newDocument('Capitulo dos')
    const list = await invokeInPage(driver, 'list_binder')
    const file = join(root, list.ok.find((n) => n.ulid === node.ulid).disk_path)
    const text = await waitForFileText(file, 'exist', () => true)
    writeFileSync(file, text.replace('---\n', '---\nlanguage: es\n').replace(/\n---\n[\s\S]*$/, '\n---\n\nElla dijo\n'))
    await waitInPage(driver, 'the Spanish text shown', `return document.querySelector(arguments[0]).textContent === 'Ella dijo'`, {
      args: [SEL.editorFor(node.ulid)],
    })
    await typeAtEnd(driver, SEL.editorFor(node.ulid), ' "vamos" y se fue.')
    await waitInPage(
      driver,
      'Spanish angle quotes',
      `return document.querySelector(arguments[0]).textContent === 'Ella dijo «vamos» y se fue.'`,
      { args: [SEL.editorFor(node.ulid)] },
    )
    await shot('analysis-spanish-quotes')
    ctx.spanish = node.ulid
  }],

  ['the word menu ignores a repetition for the session', async () => {
    needs('spanish')
    await driver.actions().move({ x: 5, y: 5 }).perform()
    await openAnalysisSettings()
    await setSwitch('repetitionEnabled', true)
    await closeSettings()
    await typeAtEnd(driver, SEL.editorFor(ctx.spanish), ' El viento sopla. El viento cae.')
    await waitForMarks(ctx.spanish, 'repetition-mark', ['viento', 'viento'])
    const mark = await waitUsable(driver, `${SEL.editorFor(ctx.spanish)} .repetition-mark`, { text: 'viento' })
    await driver.actions().contextClick(mark).perform()
    await waitFor(driver, '.context-menu[role="menu"]')
    await waitGone(driver, SEL.tooltip)
    await shot('analysis-word-menu')
    await click(driver, '.context-menu [role="menuitem"]', { text: 'Ignore this repetition' })
    await waitGone(driver, '.context-menu[role="menu"]')
    await waitForMarks(ctx.spanish, 'repetition-mark', [])
  }],

  ['the packs list a card per language module, each offering only what works', async () => {
    needs('project')
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.settings)
    await click(driver, '[data-category="packs"]')
    await waitFor(driver, card('languagetool'))
    // Every card settles on a state; a module this build lacks offers no button.
    const cards = await waitInPage(
      driver,
      'every module card settled',
      `const cards = [...document.querySelectorAll('[data-testid="module-card"]')];
       if (cards.length !== 9 || cards.some((c) => c.querySelector('.pack-badge').dataset.kind === 'checking')) return null;
       return cards.map((c) => [c.dataset.module, c.querySelector('.pack-badge').dataset.kind, c.querySelectorAll('button').length])`,
    )
    for (const [id, kind, buttons] of cards) {
      const [engine, lang] = id.split(':')
      const command = engine === 'languagetool' ? 'lt_get_status' : `${engine}_get_status`
      const answer = await invokeInPage(driver, command, lang ? { lang } : {})
      if (answer.ok === undefined) assert.deepEqual([id, kind, buttons], [id, 'unavailable', 0])
      else assert.notEqual(kind, 'unavailable', id)
    }
    await driver.executeScript(`document.querySelector(arguments[0]).scrollIntoView()`, card('languagetool'))
    await shot('analysis-modules')
    await closeSettings()
  }],

  ['LanguageTool installs from its address and starts; the thesaurus and the rhyme pack install offline', async () => {
    needs('project')
    if (!ltServer) throw new Skip(`no LanguageTool stand-in at ${standinJar}`)
    await openPacks()
    await cardAction('languagetool', 'Install', 'stopped')
    await cardAction('languagetool', 'Start', 'ready')
    // The packs the build makes from packaged data, installed from their files.
    await cardAction('thesaurus:en', 'Install', 'ready')
    await cardAction('thesaurus:es', 'Install', 'ready')
    await cardAction('rhyme:en', 'Install', 'ready')
    await driver.executeScript(`document.querySelector(arguments[0]).scrollIntoView()`, card('languagetool'))
    await shot('analysis-engines-installed')
    // They answer real words.
    for (const [word, lang, expected] of [['happy', 'en', 'glad'], ['nation', 'en', 'country'], ['feliz', 'es', 'contento']]) {
      const answer = await invokeInPage(driver, 'thesaurus_lookup', { word, lang })
      const synonyms = (answer.ok?.senses ?? []).flatMap((sense) => sense.synonyms)
      assert.ok(synonyms.includes(expected), `${word}: ${JSON.stringify(answer)}`)
    }
    await closeSettings()
    ctx.engines = true
  }],

  ['grammar marks come from LanguageTool, and its suggestion mends the text', async () => {
    needs('engines')
    await openAnalysisSettings()
    await setSwitch('grammarEnabled', true)
    await closeSettings()
    const node = await newDocument('Harbour')
    await typeAtEnd(driver, SEL.editorFor(node.ulid), 'we walked walked along the pier.')
    // One problem, whatever other marks cut its element into pieces.
    const grammarWords = (want) =>
      waitInPage(
        driver,
        `the grammar marks ${JSON.stringify(want)}`,
        `const got = [...new Set([...document.querySelectorAll(arguments[0])].map((e) => e.dataset.word))];
         return JSON.stringify(got) === arguments[1]`,
        { timeout: 30000, args: [`${SEL.editorFor(node.ulid)} .grammar-error`, JSON.stringify(want)] },
      )
    await grammarWords(['walked walked'])
    const mark = await waitUsable(driver, `${SEL.editorFor(node.ulid)} .grammar-error`)
    await driver.actions().move({ origin: mark }).perform()
    await waitFor(driver, SEL.tooltip)
    await shot('analysis-grammar-mark')
    await driver.actions().contextClick(mark).perform()
    await waitFor(driver, '.context-menu[role="menu"]')
    await shot('analysis-grammar-menu')
    await click(driver, '.context-menu [role="menuitem"]', { text: 'Replace with “walked”' })
    await waitInPage(driver, 'the suggestion applied', `return document.querySelector(arguments[0]).textContent === 'we walked along the pier.'`, {
      args: [SEL.editorFor(node.ulid)],
    })
    await grammarWords([])
    ctx.harbour = node.ulid
  }],

  ['the rhyme pack marks rhymes in English, and Spanish rhymes by rule', async () => {
    needs('engines', 'spanish')
    await openAnalysisSettings()
    await setSwitch('rhymeEnabled', true)
    await closeSettings()
    const node = await newDocument('Rhymes')
    await typeAtEnd(driver, SEL.editorFor(node.ulid), 'a stranger walked into the harbour with danger in his eyes.')
    await waitForMarks(node.ulid, 'rhyme-mark', ['stranger', 'danger'], 30000)
    await shot('analysis-rhyme-marks')
    await click(driver, `.strip-tab[data-key="document:${ctx.spanish}"]`)
    await typeAtEnd(driver, SEL.editorFor(ctx.spanish), ' tomaba el camino hacia su destino.')
    await waitForMarks(ctx.spanish, 'rhyme-mark', ['camino', 'destino'], 30000)
    await shot('analysis-spanish-rhymes')
  }],

  ['the thesaurus in the word menu replaces a word', async () => {
    needs('engines', 'harbour')
    await click(driver, `.strip-tab[data-key="document:${ctx.harbour}"]`)
    await typeAtEnd(driver, SEL.editorFor(ctx.harbour), ' she was happy there.')
    await waitInPage(driver, 'the typed words', `return document.querySelector(arguments[0]).textContent.endsWith('she was happy there.')`, {
      args: [SEL.editorFor(ctx.harbour)],
    })
    // The word under the pointer: a span of its own for the right click to land on.
    await inPage(
      driver,
      `const root = document.querySelector(arguments[0]);
       const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
       for (let n = walker.nextNode(); n; n = walker.nextNode()) {
         const i = n.data.indexOf('happy');
         if (i < 0) continue;
         const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 5);
         const box = r.getBoundingClientRect();
         n.parentElement.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.x + box.width / 2, clientY: box.y + box.height / 2 }));
         return true
       }
       return false`,
      SEL.editorFor(ctx.harbour),
    )
    await waitFor(driver, '.context-menu[role="menu"]')
    const labels = await waitInPage(
      driver,
      'the senses of happy',
      `const items = [...document.querySelectorAll('.context-menu [role="menuitem"]')];
       return items.some((b) => !b.disabled) ? items.map((b) => [b.textContent.trim(), b.disabled]) : null`,
    )
    assert.ok(labels.some(([label, off]) => off && /adj/.test(label)), JSON.stringify(labels))
    await shot('analysis-thesaurus-menu')
    await click(driver, '.context-menu [role="menuitem"]', { text: 'glad' })
    await waitInPage(driver, 'happy replaced', `return document.querySelector(arguments[0]).textContent.endsWith('she was glad there.')`, {
      args: [SEL.editorFor(ctx.harbour)],
    })
  }],

  ['the word-form and part-of-speech packs install offline from their cards', async () => {
    needs('project')
    await openPacks()
    for (const id of ['lemmatization:en', 'lemmatization:es', 'pos:en', 'thesaurus:en']) {
      const kind = await waitInPage(
        driver,
        `${id} settled`,
        `const k = document.querySelector(arguments[0]).dataset.kind; return k === 'checking' ? null : k`,
        { args: [`${card(id)} .pack-badge`] },
      )
      if (kind !== 'ready') await cardAction(id, 'Install', 'ready')
    }
    // No Spanish part-of-speech pack can be made here: its card says so and its install is off.
    const posEs = await waitFor(driver, card('pos:es'))
    assert.match(await posEs.getText(), /This build has no verified download of this pack\./)
    const usable = await inPage(driver, `return [...document.querySelectorAll(arguments[0])].filter((b) => !b.disabled).length`, `${card('pos:es')} button`)
    assert.equal(usable, 0)
    await driver.executeScript(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })`, card('lemmatization:es'))
    await shot('analysis-word-packs-installed')
    await closeSettings()
    ctx.wordPacks = true
  }],

  ['repetitions group the forms of one word, in English and in Spanish', async () => {
    needs('wordPacks', 'spanish')
    await driver.actions().move({ x: 5, y: 5 }).perform()
    const node = await newDocument('Word Forms')
    await typeAtEnd(driver, SEL.editorFor(node.ulid), 'He ran to the gate. He was running late. She runs every day.')
    await waitForMarks(node.ulid, 'repetition-mark', ['ran', 'running', 'runs'], 30000)
    const mark = await waitUsable(driver, `${SEL.editorFor(node.ulid)} .repetition-mark`, { text: 'running' })
    await driver.actions().move({ origin: mark }).perform()
    assert.match(await (await waitFor(driver, SEL.tooltip)).getText(), /appears 3 times close together/)
    await shot('analysis-lemma-repetitions-en')
    await driver.actions().move({ x: 5, y: 5 }).perform()
    ctx.forms = node.ulid
    await click(driver, `.strip-tab[data-key="document:${ctx.spanish}"]`)
    await typeAtEnd(driver, SEL.editorFor(ctx.spanish), ' La casa era blanca. Las casas eran viejas.')
    await waitForMarks(ctx.spanish, 'repetition-mark', ['casa', 'casas'], 30000)
    await shot('analysis-lemma-repetitions-es')
  }],

  ['the thesaurus finds a form it has no entry for through its lemma', async () => {
    needs('forms')
    await click(driver, `.strip-tab[data-key="document:${ctx.forms}"]`)
    await typeAtEnd(driver, SEL.editorFor(ctx.forms), ' Then she sprinted home.')
    await waitInPage(driver, 'the typed words', `return document.querySelector(arguments[0]).textContent.endsWith('she sprinted home.')`, {
      args: [SEL.editorFor(ctx.forms)],
    })
    await inPage(
      driver,
      `const root = document.querySelector(arguments[0]);
       const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
       for (let n = walker.nextNode(); n; n = walker.nextNode()) {
         const i = n.data.indexOf('sprinted');
         if (i < 0) continue;
         const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 8);
         const box = r.getBoundingClientRect();
         n.parentElement.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.x + box.width / 2, clientY: box.y + box.height / 2 }));
         return true
       }
       return false`,
      SEL.editorFor(ctx.forms),
    )
    await waitFor(driver, '.context-menu[role="menu"]')
    const labels = await waitInPage(
      driver,
      'the senses of sprint',
      `const items = [...document.querySelectorAll('.context-menu [role="menuitem"]')];
       return items.some((b) => !b.disabled) ? items.map((b) => [b.textContent.trim(), b.disabled]) : null`,
    )
    assert.ok(labels.some(([label, off]) => off && label === 'Synonyms of “sprint”'), JSON.stringify(labels))
    assert.ok(labels.some(([label, off]) => !off && label === 'dash'), JSON.stringify(labels))
    await shot('analysis-thesaurus-lemma-menu')
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, '.context-menu[role="menu"]')
  }],

  ['the part-of-speech pack marks adjectives and sentences that open alike', async () => {
    needs('wordPacks')
    await openAnalysisSettings()
    await setSwitch('adjectiveEnabled', true)
    await setSwitch('structureOpeningsEnabled', true)
    await closeSettings()
    const node = await newDocument('Tags')
    await typeAtEnd(driver, SEL.editorFor(node.ulid), 'The old man walked to the red house. She sat down. She ate bread. She slept.')
    await waitForMarks(node.ulid, 'pos-adjective-mark', ['old', 'red'], 30000)
    const openings = await waitInPage(
      driver,
      'the marks of sentences that open alike',
      `const got = [...document.querySelectorAll(arguments[0])].map((e) => e.textContent).join('|').toLowerCase();
       return got.includes('she sat down') && got.includes('she slept') ? got : null`,
      { timeout: 30000, args: [`${SEL.editorFor(node.ulid)} .structure-openings-mark`] },
    )
    assert.ok(!openings.includes('old man'), openings)
    await shot('analysis-pos-marks')
  }],

  ['the Writing Analysis settings read in Spanish', async () => {
    needs('project')
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.settings)
    await click(driver, '[data-category="general"]')
    await chooseOption('#setting-locale', 'Español')
    await waitInPage(driver, 'the interface in Spanish', `return document.documentElement.lang === 'es' || document.querySelector('[data-category="analysis"]').textContent.includes('Análisis')`)
    await click(driver, '[data-category="analysis"]')
    await waitFor(driver, SEL.analysisPanel)
    const heading = await inPage(driver, `return document.querySelector('#settings-heading').textContent.trim()`)
    assert.equal(heading, 'Análisis de escritura')
    await shot('analysis-settings-es')
    await click(driver, '[data-category="general"]')
    await chooseOption('#setting-locale', 'English')
    await waitInPage(driver, 'the interface in English again', `return document.querySelector('[data-category="analysis"]').textContent.includes('Writing Analysis')`)
    await closeSettings()
  }],
]

await runSuite(tests, join(results, 'e2e-analysis.json'), {
  start: async () => ({ driver } = await startApplication(binary, iso.env)),
  onFailure: (_name, n) => shot(`analysis-failure-${n}`),
  cleanup: () => {
    ltServer?.close()
    iso.cleanup()
  },
})
