// End-to-end test of the word count in the real window: one chapter of more than a thousand
// words, holding a heading, bold words, a comment, a wiki link, a block quote, a list, an aligned
// scene break, and words typed at its end with real keys, shows the same count, written the same
// way, in the editor, the header, its corkboard card, the outliner, the statistics and the home
// card. Screenshots of each view go to the results folder.
//   node counts.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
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
  newDocument,
  runFromPalette,
  runSuite,
  screenshot,
  settled,
  startApplication,
  suiteArguments,
  tid,
  typeInto,
  waitFor,
  waitForFileText,
  waitGone,
  waitInPage,
} from './helpers.mjs'

const { results, binary } = suiteArguments('counts.e2e.mjs')

const SEL = {
  editorCount: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .count-words .count-value`,
  saveState: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] [data-testid="save-state"]`,
  headerCount: '.count .count-text',
  binderRow: (ulid) => `[data-tree-scope="manuscript"] [data-ulid="${ulid}"]`,
  mode: (mode) => `[data-mode="${mode}"]`,
  cardWords: (ulid) => `.corkboard .card[data-ulid="${ulid}"] .card-words`,
  outlinerWords: (ulid) => `.outliner-table tbody tr[data-ulid="${ulid}"] .words`,
  statistics: tid('statistics-dialog'),
  homeStats: tid('home-project-stats'),
}

const iso = isolatedEnvironment('vantrel-e2e-counts-')
const books = join(iso.dir, 'books')
mkdirSync(books, { recursive: true })
const root = join(books, 'Long Night.vantrel')
const shot = (name) => screenshot(driver, results, `e2e-${name}`)
const xdo = (...args) => execFileSync('xdotool', args, { env: process.env, stdio: 'ignore', timeout: 20000 })

// The chapter's body, word by word: 3 + 1000 + 7 + 6 + 3 + 2 words; the marks and markers around
// them are no words. The writer then types 5 more.
const LINE = 'The keeper climbed the stairs and watched the dark sea.'
const BODY = [
  '## The Long Night',
  ...Array.from({ length: 100 }, () => LINE),
  'She would **never** leave <!--c:01JC0MMENT0000000000000001-->the light <!--/c:01JC0MMENT0000000000000001--> behind.',
  'She met <!--wl:01J9ZQ4V7C2D8K3M5N6P7R8S9T|Mara Voss--> at dawn.',
  '> The sea remembers.',
  '- bread\n- salt',
  '<!--align:center-->\n* * *',
].join('\n\n')
const TYPED = ' And then the dawn came.'
const WORDS = 3 + 1000 + 7 + 6 + 3 + 2 + 5
const SHOWN = new Intl.NumberFormat('en').format(WORDS)

let driver
const ctx = {}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

const textOf = (selector, what) =>
  waitInPage(
    driver,
    what,
    `const el = document.querySelector(arguments[0]); return el && el.textContent.includes(arguments[1]) ? el.textContent.trim() : null`,
    { args: [selector, SHOWN], timeout: 20000 },
  ).catch(async (e) => {
    const got = await inPage(driver, `return document.querySelector(arguments[0])?.textContent ?? null`, selector)
    throw new Error(`${e.message}; it shows ${JSON.stringify(got)}`)
  })

const tests = [
  ['a chapter of more than a thousand words is open, and words are typed at its end', async () => {
    await driver.get('vantrel://app/index.html')
    await settled(driver, '/')
    // Made from the home view, so that the home lists it with its count.
    await waitFor(driver, tid('home-new-project'))
    await answerDialogs(driver, [books])
    await click(driver, tid('home-new-project'))
    await typeInto(driver, tid('name-prompt-input'), 'Long Night', { clear: true })
    await click(driver, tid('name-prompt-create'))
    await waitInPage(driver, 'the project view', `return location.pathname.startsWith('/project/')`)
    const node = await newDocument(driver, 'The Long Night')
    const file = join(root, node.disk_path)
    // The words come from a file written by another program; the editor follows it.
    const before = await waitForFileText(file, 'exist', () => true)
    writeFileSync(file, before.replace(/\n*$/, `\n\n${BODY}\n`))
    await waitInPage(driver, 'the editor to show the chapter', `return !!document.querySelector(arguments[0])?.innerText.includes('Mara Voss')`, {
      args: [editorFor(node.ulid)],
      timeout: 20000,
    })
    // The caret at the end of the last paragraph, the pointer over the window, then real keys.
    await inPage(
      driver,
      `const el = document.querySelector(arguments[0]);
       el.focus();
       const last = [...el.querySelectorAll('p')].filter((p) => p.textContent.includes('at dawn')).pop();
       const range = document.createRange();
       range.selectNodeContents(last);
       range.collapse(false);
       const sel = window.getSelection();
       sel.removeAllRanges();
       sel.addRange(range);
       return true`,
      editorFor(node.ulid),
    )
    const r = await driver.manage().window().getRect()
    xdo('mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + 20)), 'sleep', '0.2')
    xdo('type', '--delay', '40', TYPED)
    await waitForFileText(file, 'hold the typed words', (t) => t.includes('at dawn. And then the dawn came.'))
    await waitInPage(driver, 'the chapter saved', `return document.querySelector(arguments[0])?.dataset.state === 'saved'`, {
      args: [SEL.saveState(node.ulid)],
    })
    ctx.node = node
  }],

  ['the editor and the header count the same words', async () => {
    needs('node')
    assert.equal(await textOf(SEL.editorCount(ctx.node.ulid), 'the editor count'), SHOWN)
    assert.equal(await textOf(SEL.headerCount, 'the header count'), `${SHOWN} words`)
    await shot('counts-editor')
  }],

  ['the corkboard card and the outliner count the same words', async () => {
    needs('node')
    await click(driver, SEL.binderRow(ctx.node.ulid))
    await click(driver, SEL.mode('corkboard'))
    assert.equal(await textOf(SEL.cardWords(ctx.node.ulid), 'the card count'), `${SHOWN} words`)
    await shot('counts-corkboard')
    // Without a selection the outliner lists every document.
    const selected = await waitFor(driver, `[data-tree-scope="manuscript"] [aria-selected="true"]`)
    await driver.actions().keyDown(Key.CONTROL).click(selected).keyUp(Key.CONTROL).perform()
    await waitGone(driver, `[data-tree-scope="manuscript"] [aria-selected="true"]`)
    await click(driver, SEL.mode('outliner'))
    assert.equal(await textOf(SEL.outlinerWords(ctx.node.ulid), 'the outliner count'), SHOWN)
    await shot('counts-outliner')
    await click(driver, SEL.mode('tabs'))
  }],

  ['the statistics count the same words', async () => {
    needs('node')
    await runFromPalette(driver, 'Project statistics')
    await waitFor(driver, SEL.statistics)
    const words = await waitInPage(
      driver,
      'the statistics',
      `const dts = [...document.querySelectorAll(arguments[0] + ' dt')];
       const dt = dts.find((d) => d.textContent.trim() === 'Words');
       return dt ? dt.nextElementSibling.textContent.trim() : null`,
      { args: [SEL.statistics], timeout: 20000 },
    )
    assert.equal(words, SHOWN)
    await shot('counts-statistics')
    await click(driver, `${SEL.statistics} button.close`)
    await waitGone(driver, SEL.statistics)
  }],

  ['the home card counts the same words', async () => {
    needs('node')
    await click(driver, '[data-action="back"]')
    await waitFor(driver, tid('home-project-card'))
    assert.equal(await textOf(SEL.homeStats, 'the home card count'), `${SHOWN} words · 1 doc`)
    await shot('counts-home')
  }],
]

await runSuite(tests, join(results, 'e2e-counts.json'), {
  start: async () => ({ driver } = await startApplication(binary, iso.env)),
  onFailure: (_name, n) => shot(`counts-failure-${n}`),
  cleanup: () => iso.cleanup(),
})
