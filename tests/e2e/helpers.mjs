// Shared pieces of the end-to-end tests: start the real application under WebKitWebDriver in an
// isolated home, run code in its page, find and wait for elements, save screenshots, and run a
// list of named tests into a results file.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { Builder, By, Capabilities, Key } from 'selenium-webdriver'

export { By, Key }

export const freePort = () =>
  new Promise((resolve, reject) => {
    const srv = createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })

export const waitForDriver = async (port) => {
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`)
      if (r.ok) return
    } catch {}
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('WebKitWebDriver did not start')
}

/** The command line of a suite file: `node <file> <results folder> <vantrel executable>`. Makes the
 *  results folder; exits with a usage line when an argument is missing. */
export function suiteArguments(file) {
  const [results, binary] = process.argv.slice(2)
  if (!results || !binary || !existsSync(binary)) {
    console.error(`usage: node ${file} <results folder> <vantrel executable>`)
    process.exit(2)
  }
  mkdirSync(results, { recursive: true })
  return { results, binary }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** Runs a piece of page code (an async function body that may `return`); answers what it returned. */
export const inPage = (driver, body, ...args) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
     (async () => { ${body} })(...args).then(done, (e) => done({ thrown: String(e && e.message || e) }));`,
    ...args,
  )

/** Calls a native command through the page's bridge: `{ok: value}` or `{err: error}`. */
export const invokeInPage = (driver, cmd, args = {}) =>
  inPage(
    driver,
    `const [cmd, a] = arguments;
     try { return { ok: await window.__VANTREL__.invoke(cmd, a) } } catch (e) { return { err: e } }`,
    cmd,
    args,
  )

/**
 * Queues the answers of the next native dialogs (a path, a list of paths, null for cancel, a
 * boolean for a question); only a run with automation allowed accepts them.
 */
export async function answerDialogs(driver, answers) {
  const r = await invokeInPage(driver, 'plugin:dialog|set_test_answers', { answers })
  if ('err' in r) throw new Error(`the shell took no dialog answers: ${JSON.stringify(r.err)}`)
}

/** Whether the shell accepts test answers for its dialogs. */
export async function dialogAnswersAvailable(driver) {
  const r = await invokeInPage(driver, 'plugin:dialog|set_test_answers', { answers: [] })
  return !('err' in r)
}

/** The CSS selector of a `data-testid`. */
export const tid = (id) => `[data-testid="${id}"]`

/**
 * Polls `probe` (a page function body returning a value) until it returns something truthy;
 * answers that value. Fails with `what` after `timeout` ms.
 */
export async function waitInPage(driver, what, body, { timeout = 10000, args = [] } = {}) {
  const end = Date.now() + timeout
  let last
  for (;;) {
    last = await inPage(driver, body, ...args)
    if (last && !(typeof last === 'object' && 'thrown' in last)) return last
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last answer ${JSON.stringify(last)}`)
    await sleep(100)
  }
}

/** Waits for an element matching `selector` to be shown; answers the element. */
export async function waitFor(driver, selector, { timeout = 10000 } = {}) {
  await waitInPage(
    driver,
    selector,
    `const el = document.querySelector(arguments[0]);
     return !!el && el.getClientRects().length > 0`,
    { timeout, args: [selector] },
  )
  return driver.findElement(By.css(selector))
}

/** Waits until nothing matches `selector`. */
export async function waitGone(driver, selector, { timeout = 10000 } = {}) {
  await waitInPage(driver, `${selector} to go`, `return !document.querySelector(arguments[0])`, {
    timeout,
    args: [selector],
  })
}

/** The text of the first element matching `selector`, or null. */
export const textOf = (driver, selector) =>
  inPage(driver, `const el = document.querySelector(arguments[0]); return el ? el.textContent : null`, selector)

/** Clicks the first element matching `selector` once it is shown. */
export async function click(driver, selector) {
  const el = await waitFor(driver, selector)
  await el.click()
  return el
}

/**
 * Types `keys` into the field matching `selector`, replacing its text when `clear`. An element
 * that the page renders anew meanwhile is looked up again.
 */
export async function typeInto(driver, selector, keys, { clear = false } = {}) {
  for (let attempt = 0; ; attempt++) {
    try {
      const el = await waitFor(driver, selector)
      // Selecting the old text lets the typing replace it. (WebDriver's own clear would also
      // take the focus away, which ends editing in fields that commit on blur.)
      if (clear) await inPage(driver, `const el = document.querySelector(arguments[0]); el.focus(); el.select(); return true`, selector)
      await el.sendKeys(...(Array.isArray(keys) ? keys : [keys]))
      return
    } catch (e) {
      const stale = e && /StaleElementReference|NoSuchElement|was not found/i.test(`${e.name} ${e.message}`)
      if (!stale || attempt >= 4) throw e
      await sleep(150)
    }
  }
}

/** Navigates inside the single-page application without reloading it. */
export const navigate = (driver, path) =>
  inPage(driver, `await window.__router.push(arguments[0]); return true`, path)

/** Saves a screenshot of the window as `<name>.png` in the results folder. */
export async function screenshot(driver, results, name) {
  const png = Buffer.from(await driver.takeScreenshot(), 'base64')
  writeFileSync(join(results, `${name}.png`), png)
  return png
}

/**
 * An isolated environment for one application run: its own data, config and home folders and
 * automation allowed for this run only. `cleanup()` removes it all.
 */
export function isolatedEnvironment(prefix = 'vantrel-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix))
  for (const d of ['data', 'config', 'home']) mkdirSync(join(dir, d), { recursive: true })
  const env = {
    ...process.env,
    VANTREL_ALLOW_AUTOMATION: '1',
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    HOME: join(dir, 'home'),
    NO_COLOR: '1',
  }
  return { dir, env, cleanup: () => rmSync(dir, { recursive: true, force: true }) }
}

/** Starts WebKitWebDriver with `env` and a session on the application `binary`. */
export async function startApplication(binary, env) {
  const port = await freePort()
  const driverProc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
    env,
    stdio: ['ignore', 'inherit', 'inherit'],
  })
  let driver
  try {
    await waitForDriver(port)
    const caps = new Capabilities()
    caps.set('browserName', 'Vantrel')
    caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] })
    driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build()
    await driver.manage().setTimeouts({ script: 20000, pageLoad: 30000 })
  } catch (e) {
    driverProc.kill('SIGTERM')
    throw e
  }
  const stop = async () => {
    try {
      await driver.quit()
    } catch {}
    driverProc.kill('SIGTERM')
  }
  return { driver, stop }
}

/** A test that cannot run yet: it is reported as skipped with the reason. */
export class Skip extends Error {}

/**
 * Runs `tests` (pairs of a name and an async function) in order and writes
 * `{passed, failed, skipped, tests}` to `resultsFile`. A test that throws Skip counts as
 * skipped; after a failure `onFailure(name, number)` runs (to keep a screenshot, say).
 * Answers whether every test that ran passed.
 */
export async function runTests(tests, resultsFile, { setupFailure = null, onFailure = null } = {}) {
  const outcomes = []
  if (setupFailure) {
    outcomes.push({ name: 'start the application under WebDriver', ok: false, error: String(setupFailure) })
    console.log(`not ok - could not start the application under WebDriver: ${setupFailure}`)
  } else {
    for (const [name, fn] of tests) {
      const started = Date.now()
      try {
        await fn()
        outcomes.push({ name, ok: true, ms: Date.now() - started })
        console.log(`ok - ${name}`)
      } catch (e) {
        if (e instanceof Skip) {
          outcomes.push({ name, skipped: true, reason: e.message })
          console.log(`ok - ${name} # SKIP ${e.message}`)
          continue
        }
        outcomes.push({ name, ok: false, error: String((e && e.stack) || e), ms: Date.now() - started })
        console.log(`not ok - ${name}\n  ${String((e && e.message) || e).split('\n').join('\n  ')}`)
        if (onFailure) {
          try {
            await onFailure(name, outcomes.length)
          } catch {}
        }
      }
    }
  }
  const passed = outcomes.filter((o) => o.ok).length
  const skipped = outcomes.filter((o) => o.skipped).length
  const failed = outcomes.length - passed - skipped
  writeFileSync(resultsFile, JSON.stringify({ passed, failed, skipped, tests: outcomes }, null, 2))
  console.log(`e2e: ${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`)
  return failed === 0
}

/**
 * Runs one suite from start to end: `start` opens the application and answers { stop }, the tests
 * run into `resultsFile` (a start that fails counts as one failure), then the application is
 * stopped, `cleanup` runs and the process ends with the outcome.
 */
export async function runSuite(tests, resultsFile, { start, onFailure = null, cleanup = () => {} }) {
  let setupFailure = null
  let stop = async () => {}
  try {
    ;({ stop } = await start())
  } catch (e) {
    setupFailure = (e && e.message) || e
  }
  let ok = false
  try {
    ok = await runTests(tests, resultsFile, { setupFailure, onFailure })
  } finally {
    await stop()
    await cleanup()
  }
  process.exit(ok ? 0 : 1)
}
