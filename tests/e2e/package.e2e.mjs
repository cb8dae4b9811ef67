// The application as the Debian package installs it: started from its installed folder, finding
// the files that ship beside it there, and opening a project archive that the launcher names on
// its command line (`vantrel %f`) while the application runs.
//   node package.e2e.mjs <results folder> <installed vantrel executable> <archive.vanl>
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import {
  answerDialogs,
  invokeInPage,
  isolatedEnvironment,
  runSuite,
  screenshot,
  settled,
  startApplication,
  suiteArguments,
  until,
  waitInPage,
} from './helpers.mjs'

const { results, binary } = suiteArguments('package.e2e.mjs')
const archive = process.argv[4]
if (!archive || !existsSync(archive)) {
  console.error('usage: node package.e2e.mjs <results folder> <installed vantrel> <archive.vanl>')
  process.exit(2)
}

const iso = isolatedEnvironment('vantrel-e2e-package-')
const dest = join(mkdtempSync(join(tmpdir(), 'vantrel-package-open-')), 'Opened')
let driver

const tests = [
  ['the installed copy finds the dictionaries, the catalog and the packs it ships', async () => {
    await settled(driver)
    const langs = await invokeInPage(driver, 'available_languages')
    assert.ok('ok' in langs, JSON.stringify(langs))
    const check = await invokeInPage(driver, 'check_text', { text: 'The harbor was quiet tonihgt.', lang: 'en' })
    assert.ok('ok' in check, JSON.stringify(check))
    assert.deepEqual(check.ok.map((m) => m.word), ['tonihgt'], JSON.stringify(check.ok))
    const es = await invokeInPage(driver, 'check_text', { text: 'La casa estaba vacia.', lang: 'es' })
    assert.ok('ok' in es && es.ok.some((m) => m.word === 'vacia'), JSON.stringify(es))
    const catalog = await invokeInPage(driver, 'spellcheck_catalog')
    assert.ok('ok' in catalog && JSON.stringify(catalog.ok).length > 100, JSON.stringify(catalog).slice(0, 300))
  }],
  ['an archive named to a second start opens in the running window', async () => {
    await answerDialogs(driver, [dest])
    // As the desktop's launcher does: the same program, the file as its argument.
    const second = spawn(binary, [archive], { env: iso.env, stdio: 'ignore' })
    const code = await new Promise((resolve) => second.on('exit', resolve))
    assert.equal(code, 0, 'the second start hands the archive over and ends')
    await until('the archive unpacked into the chosen folder', () => existsSync(join(dest, 'project.json')), {
      timeout: 30000,
    })
    const titles = await waitInPage(
      driver,
      'the archive’s project open in the window',
      `const r = await window.__VANTREL__.invoke('list_binder', {});
       const t = r.map((n) => n.title);
       return t.includes('Arrival') ? t : null`,
      { timeout: 30000 },
    )
    assert.ok(titles.includes('Arrival'), JSON.stringify(titles))
    await waitInPage(driver, 'the binder shows the chapter', `return document.body.innerText.includes('Arrival')`, {
      timeout: 20000,
    })
    await screenshot(driver, results, 'package-archive-opened')
  }],
]

await runSuite(tests, join(results, 'e2e-package.json'), {
  start: async () => {
    const app = await startApplication(binary, iso.env)
    driver = app.driver
    await waitInPage(driver, 'the bridge', `return !!window.__VANTREL__`)
    return app
  },
  cleanup: () => iso.cleanup(),
})
