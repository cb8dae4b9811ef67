// Shared pieces of the end-to-end tests: start the real application under WebKitWebDriver in an
// isolated home, run code in its page, find and wait for elements, save screenshots, and run a
// list of named tests into a results file.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync, rmSync } from 'node:fs'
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

/** Waits until WebKitWebDriver on `port` answers its status. */
export const waitForDriver = (port) =>
  until(
    'WebKitWebDriver to answer',
    async () => {
      try {
        return (await fetch(`http://127.0.0.1:${port}/status`)).ok
      } catch {
        return false
      }
    },
    { timeout: 30000, interval: 50 },
  )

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

/**
 * The one wait of the window tests. Calls `probe` (an async function) until it answers something
 * other than null, undefined or false, and answers that. After `timeout` ms it fails naming `what`
 * and the probe's last answer. A probe that throws fails the wait at once: an error is an outcome,
 * not a state to wait out. Once the condition holds, the step goes on and whatever it does then
 * either works or fails; nothing is tried twice.
 */
export async function until(what, probe, { timeout = 20000, interval = 100 } = {}) {
  const end = Date.now() + timeout
  let last
  for (;;) {
    last = await probe()
    if (last !== null && last !== undefined && last !== false) return last
    if (Date.now() > end) {
      let shown
      try {
        shown = JSON.stringify(last)
      } catch {
        shown = String(last)
      }
      throw new Error(`timed out after ${timeout} ms waiting for ${what}; last answer ${shown}`)
    }
    await sleep(interval)
  }
}

/** Waits until the file at `file` exists and its text satisfies `test`; answers the text. */
export async function waitForFileText(file, what, test, { timeout = 20000 } = {}) {
  let text = null
  return until(
    `${file} to ${what}`,
    () => {
      text = existsSync(file) ? readFileSync(file, 'utf8') : null
      return text !== null && test(text) ? text : null
    },
    { timeout },
  ).catch((e) => {
    throw new Error(`${e.message}; ${text === null ? 'there is no such file' : `it holds:\n${text.slice(0, 4000)}`}`)
  })
}

/** Runs a piece of page code (an async function body that may `return`); answers what it returned. */
export const inPage = (driver, body, ...args) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
     (async () => { ${body} })(...args).then(done, (e) => done({ thrown: String(e && e.message || e) }));`,
    ...args,
  )

/**
 * Drags the element `from` onto the element `to` with the page's drag events, as a mouse drag
 * over the page would send them.
 */
export const dragOnto = (driver, fromSelector, toSelector) =>
  inPage(
    driver,
    `const [fromSel, toSel] = arguments;
     const from = document.querySelector(fromSel), to = document.querySelector(toSel);
     if (!from || !to) throw new Error('nothing to drag: ' + fromSel + ' → ' + toSel);
     const data = new DataTransfer();
     const at = (el) => { const r = el.getBoundingClientRect(); return { clientX: r.left + 8, clientY: r.top + 8 } };
     const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data, ...at(el) }));
     fire(from, 'dragstart');
     await new Promise((r) => setTimeout(r, 50));
     fire(to, 'dragenter');
     fire(to, 'dragover');
     await new Promise((r) => setTimeout(r, 50));
     fire(to, 'drop');
     fire(from, 'dragend');
     return true`,
    fromSelector,
    toSelector,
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
 * Waits until `body` (page code, as for `inPage`) answers something truthy; answers that. Page code
 * that throws counts as "not yet" (the element it reads may not be there yet).
 */
export const waitInPage = (driver, what, body, { timeout = 20000, args = [] } = {}) =>
  until(
    what,
    async () => {
      const r = await inPage(driver, body, ...args)
      return r && !(typeof r === 'object' && 'thrown' in r) ? r : null
    },
    { timeout },
  )

// Page code shared by the element waits: `find(selector, need, text)` answers the first element
// matching `selector` (and, when `text` is given, whose trimmed text is it or matches it) that is
// shown (and, when `need` is 'usable', enabled, in view, on top at its centre and standing still),
// or a short reason why none is.
const FIND_ELEMENT = `
  const shown = (el) => {
    if (el.getClientRects().length === 0) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const enabled = (el) =>
    !el.disabled && !el.closest('[aria-disabled="true"], fieldset:disabled, [inert]') &&
    !((el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && el.readOnly) &&
    !(el.hasAttribute('contenteditable') && !el.isContentEditable);
  const frame = () => new Promise((r) => { let done = false; const go = () => { if (!done) { done = true; r() } };
    requestAnimationFrame(() => requestAnimationFrame(go)); setTimeout(go, 100) });
  const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round).join(',') };
  async function find(selector, need, text) {
    let all = [...document.querySelectorAll(selector)];
    if (all.length === 0) return { why: 'nothing matches' };
    if (text) {
      const want = text.source !== undefined ? new RegExp(text.source, text.flags) : null;
      const texts = all.map((el) => el.textContent.replace(/\\s+/g, ' ').trim());
      all = all.filter((el, i) => (want ? want.test(texts[i]) : texts[i] === text.exact));
      if (all.length === 0) return { why: 'no match has that text; their texts: ' + JSON.stringify(texts.slice(0, 20)) };
    }
    const el = all.find(shown);
    if (!el) return { why: all.length + ' match, none is shown' };
    if (need !== 'usable') return { el };
    if (!enabled(el)) return { why: 'it is disabled' };
    let r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return { why: 'it has no size' };
    const inView = () => { r = el.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2;
      return x >= 0 && y >= 0 && x < innerWidth && y < innerHeight };
    if (!inView()) { el.scrollIntoView({ block: 'center', inline: 'nearest' }); if (!inView()) return { why: 'it is out of view' } }
    const before = box(el);
    await frame();
    if (!el.isConnected) return { why: 'it was drawn anew' };
    if (box(el) !== before) return { why: 'it is moving' };
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(el === hit || el.contains(hit) || (el.labels && [...el.labels].some((l) => l.contains(hit))))) {
      // Inside the window but clipped by a scrolling pane (a dialog's body): brought into the pane's
      // view for the next look.
      el.scrollIntoView({ block: 'center', inline: 'nearest' });
      return { why: 'it is covered by ' + (hit ? hit.tagName.toLowerCase() + (hit.className ? '.' + String(hit.className).split(' ').join('.') : '') : 'nothing') };
    }
    return { el };
  }`

/** Whether a driver call failed because the element it named is no longer in the page. */
const isStale = (e) => e?.name === 'StaleElementReferenceError' || /stale element/i.test(String(e?.message ?? ''))

async function waitForElement(driver, selector, need, { timeout = 20000, text = null } = {}) {
  let why = ''
  const wanted = text === null ? null : text instanceof RegExp ? { source: text.source, flags: text.flags } : { exact: text }
  const found = await until(
    `${selector}${text === null ? '' : ` with the text ${text}`} to be ${need}`,
    async () => {
      let r
      try {
        r = await inPage(
          driver,
          `${FIND_ELEMENT}\nconst f = await find(arguments[0], arguments[1], arguments[2]); return f.el || { why: f.why }`,
          selector,
          need,
          wanted,
        )
      } catch (e) {
        // Drawn anew between the page finding it and the driver taking it up: looked for again.
        if (!isStale(e)) throw e
        why = 'it was drawn anew'
        return null
      }
      if (r && typeof r === 'object' && ('why' in r || 'thrown' in r)) {
        why = r.why ?? r.thrown
        return null
      }
      return r
    },
    { timeout },
  ).catch((e) => {
    throw new Error(`${e.message.replace(/; last answer.*$/s, '')}: ${why}`)
  })
  return found
}

/**
 * Waits for an element matching `selector` to be shown; answers the first one shown. With `text`
 * (a string for the whole trimmed text, or a RegExp) only elements with that text count.
 */
export const waitFor = (driver, selector, { timeout = 20000, text = null } = {}) =>
  waitForElement(driver, selector, 'shown', { timeout, text })

/**
 * Waits for an element matching `selector` (and `text`, as for `waitFor`) that a person could use
 * now: shown, enabled, in view, standing still and not covered by anything at its centre. Answers
 * the element.
 */
export const waitUsable = (driver, selector, { timeout = 20000, text = null } = {}) =>
  waitForElement(driver, selector, 'usable', { timeout, text })

/** Waits until nothing matches `selector`. */
export async function waitGone(driver, selector, { timeout = 20000 } = {}) {
  await waitInPage(driver, `${selector} to go`, `return !document.querySelector(arguments[0])`, {
    timeout,
    args: [selector],
  })
}

/** The text of the first element matching `selector`, or null. */
export const textOf = (driver, selector) =>
  inPage(driver, `const el = document.querySelector(arguments[0]); return el ? el.textContent : null`, selector)

/** Clicks the element matching `selector` (and `text`, as for `waitFor`) once it can be used. */
export async function click(driver, selector, { timeout = 20000, text = null } = {}) {
  const end = Date.now() + timeout
  for (;;) {
    const el = await waitUsable(driver, selector, { timeout: Math.max(end - Date.now(), 1000), text })
    try {
      await el.click()
      return el
    } catch (e) {
      // Drawn anew between the look and the click: the new one is looked for and clicked.
      if (!isStale(e) || Date.now() > end) throw e
    }
  }
}

/**
 * Types `keys` into the field matching `selector` once it can be used; with `clear`, the typing
 * replaces the field's text.
 */
export async function typeInto(driver, selector, keys, { clear = false } = {}) {
  const el = await waitUsable(driver, selector)
  // Selecting the old text lets the typing replace it. (WebDriver's own clear would also take the
  // focus away, which ends editing in fields that commit on blur.)
  if (clear) await driver.executeScript('arguments[0].focus(); arguments[0].select()', el)
  await el.sendKeys(...(Array.isArray(keys) ? keys : [keys]))
  return el
}

/** Types `text` at the end of the editable element matching `selector` (an editor), once it can be used. */
export async function typeAtEnd(driver, selector, text) {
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
  await el.sendKeys(text)
}

/**
 * Runs the command titled `title` from the command palette (Ctrl+P), as a writer would: types the
 * title and presses Enter once the palette has chosen a command whose title starts with it; waits
 * for the palette to close (it stays open on a command that cannot run).
 */
export async function runFromPalette(driver, title) {
  await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
  await driver.actions().keyDown(Key.CONTROL).sendKeys('p').keyUp(Key.CONTROL).perform()
  await typeInto(driver, '.palette-input', title)
  const start = new RegExp('^' + title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'i')
  await waitFor(driver, '.palette-list [aria-selected="true"] .palette-title', { text: start })
  await typeInto(driver, '.palette-input', Key.ENTER)
  await waitGone(driver, '.palette-input')
}

/** Navigates inside the single-page application without reloading it. */
export const navigate = (driver, path) =>
  inPage(driver, `await window.__router.push(arguments[0]); return true`, path)

/**
 * Waits until the page has loaded with its bridge and its router, is on `path` (any path when it
 * is null) and stays there, so that the next script does not run into the unload of the page before.
 */
export async function settled(driver, path = null) {
  let steady = 0
  await until(
    `the page to settle${path ? ` on ${path}` : ''}`,
    async () => {
      let here = false
      try {
        here = await driver.executeAsyncScript(
          `const done = arguments[arguments.length - 1];
           if (document.readyState !== 'complete' || !window.__VANTREL__ || !window.__router) return done(false);
           window.__router.isReady().then(() => done(arguments[0] === null || location.pathname === arguments[0]), () => done(false));`,
          path,
        )
      } catch {
        // The page unloading under the script: not there yet.
        here = false
      }
      steady = here ? steady + 1 : 0
      return steady >= 3
    },
    { timeout: 30000, interval: 50 },
  )
}

/** Reloads the page and waits for it to settle on the path it was on. */
export async function reload(driver) {
  const path = await driver.executeScript('return location.pathname')
  await driver.navigate().refresh()
  await settled(driver, path)
}

/**
 * Waits until the page has drawn what it shows: its fonts loaded, its finite animations and
 * transitions over and two frames painted since.
 */
export const painted = (driver) =>
  inPage(
    driver,
    `await document.fonts.ready;
     const finite = () => document.getAnimations().filter((a) => a.playState === 'running' &&
       Number.isFinite(a.effect?.getComputedTiming?.().endTime ?? Infinity));
     // A long animation does not hold the picture up for good.
     await Promise.race([Promise.all(finite().map((a) => a.finished.catch(() => null))), new Promise((r) => setTimeout(r, 5000))]);
     await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
     return true`,
  )

/**
 * The window's picture through WebDriver. Drawn without compositing (as on a display whose GL is
 * the software rasterizer), WebKit hands the picture over only after the page's next drawing, which
 * a page that stands still never makes: for as long as the picture is taken, a one-pixel mark out
 * of the layout changes between two fully transparent colours, so the page keeps drawing and no
 * pixel of the picture changes.
 */
export async function windowPicture(driver) {
  await inPage(driver, `const m = document.createElement('div'); m.id = '__picture-drawing';
    m.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647;background:rgba(0,0,0,0)';
    document.documentElement.appendChild(m);
    let n = 0; m.dataset.timer = String(setInterval(() => { m.style.background = n++ % 2 ? 'rgba(0,0,0,0)' : 'rgba(255,255,255,0)' }, 30));
    return true`)
  try {
    return Buffer.from(await driver.takeScreenshot(), 'base64')
  } finally {
    await inPage(driver, `const m = document.getElementById('__picture-drawing');
      if (m) { clearInterval(Number(m.dataset.timer)); m.remove() } return true`)
  }
}

/** Saves a screenshot of the window as `<name>.png` in the results folder. */
export async function screenshot(driver, results, name) {
  await painted(driver)
  const png = await windowPicture(driver)
  writeFileSync(join(results, `${name}.png`), png)
  return png
}

/**
 * An isolated environment for one application run: its own data, config and home folders and
 * automation allowed for this run only. `cleanup()` removes it all (trying again while a process of
 * the run that is still ending writes into it).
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
  return { dir, env, cleanup: () => rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }) }
}

/**
 * Marks onboarding complete in the preferences of the data folder of `env`, keeping what the
 * file holds already, so that the first start's offers do not open over a suite's window.
 */
export function skipOnboarding(env) {
  const folder = join(env.XDG_DATA_HOME, 'com.vantrel.app')
  const file = join(folder, 'settings.json')
  mkdirSync(folder, { recursive: true })
  const prefs = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {}
  if (prefs.onboardingCompleted === true) return
  writeFileSync(file, JSON.stringify({ ...prefs, onboardingCompleted: true }, null, 2))
}

/**
 * The desktop settings the window starts with, unless the suite wrote its own: scroll bars always
 * shown and a caret that does not blink. The display has no graphics hardware, so every fade of an
 * overlay scroll bar (about three seconds of a whole processor each) and every blink is the whole
 * window drawn again in software; scroll bars that take room also show a pane whose content is
 * wider than the pane.
 */
function desktopSettings(env) {
  if (!env.XDG_CONFIG_HOME) return
  const folder = join(env.XDG_CONFIG_HOME, 'gtk-3.0')
  const file = join(folder, 'settings.ini')
  if (existsSync(file)) return
  mkdirSync(folder, { recursive: true })
  writeFileSync(file, '[Settings]\ngtk-overlay-scrolling=false\ngtk-cursor-blink=false\n')
}

/**
 * The open windows with their addresses, in the driver's order; the driver is left on the last
 * one. A window that closes while they are listed is left out.
 */
export async function openWindows(driver) {
  const out = []
  for (const handle of await driver.getAllWindowHandles()) {
    try {
      await driver.switchTo().window(handle)
    } catch (e) {
      // Closed since the list was taken.
      if (e?.name === 'NoSuchWindowError') continue
      throw e
    }
    out.push({ handle, url: await driver.getCurrentUrl().catch(() => '') })
  }
  return out
}

/**
 * Waits for a window whose address holds `fragment` and switches to it; between looks the driver is
 * back on the window it started on. Answers that window's handle (null if it had closed).
 */
export async function switchToWindow(driver, fragment, what) {
  let from = null
  try {
    from = await driver.getWindowHandle()
  } catch (e) {
    // The window the driver was on has closed; there is none to come back to.
    if (e?.name !== 'NoSuchWindowError') throw e
  }
  await until(
    what,
    async () => {
      const open = await openWindows(driver)
      const found = open.find((w) => w.url.includes(fragment))
      if (found) await driver.switchTo().window(found.handle)
      else if (open.some((w) => w.handle === from)) await driver.switchTo().window(from)
      return found ? found.handle : null
    },
    { timeout: 20000, interval: 200 },
  )
  return from
}

/** The state letter and parent of process `pid` from /proc, or null once it is gone. */
function processStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    return { state, ppid: Number(ppid) }
  } catch {
    // The process ended while it was read.
    return null
  }
}

const stillRunning = (pid) => {
  const stat = processStat(pid)
  return stat !== null && stat.state !== 'Z' && stat.state !== 'X'
}

/**
 * The running processes (not ended, not zombies) of the executable `binary` on the data folder of
 * `env`: the application a suite or benchmark started. Other copies of the application on the
 * machine (another suite, a writer's window) run on folders of their own and are not counted.
 */
export function applicationProcesses(binary, env) {
  const exe = realpathSync(binary)
  const ownData = `XDG_DATA_HOME=${env.XDG_DATA_HOME}`
  const out = []
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== exe) continue
      if (!readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(ownData)) continue
    } catch {
      // A process that ended while /proc was listed, or another user's: not this run's.
      continue
    }
    if (stillRunning(pid)) out.push(Number(pid))
  }
  return out
}

/**
 * The processes below `parent` that are still running (not yet ended or reaped): the ones it
 * started, the ones those started, and so on. The application's own helpers (WebKit's web and
 * network processes among them) may still write into its folders for a moment after it ended.
 */
export const runningDescendants = (parent) => {
  const children = new Map()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || !stillRunning(entry)) continue
    const ppid = processStat(entry)?.ppid
    if (ppid === undefined) continue
    if (!children.has(ppid)) children.set(ppid, [])
    children.get(ppid).push(Number(entry))
  }
  const out = []
  for (let next = [parent]; next.length > 0; ) {
    next = next.flatMap((pid) => children.get(pid) ?? [])
    out.push(...next)
  }
  return out
}

/**
 * Waits for the application processes `pids` to end once their session has; one still running
 * after `timeout` ms is told to end, then ended. A suite removes the application's folders next,
 * which a process still writing its settings or logs there would fill again.
 */
async function awaitEnd(pids, { timeout = 30000 } = {}) {
  const end = Date.now() + timeout
  while (pids.some(stillRunning) && Date.now() < end) await sleep(100)
  const left = pids.filter(stillRunning)
  if (left.length === 0) return
  console.log(`# the application (${left.join(', ')}) still ran ${timeout / 1000} s after its session ended: ending it`)
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGTERM')
    } catch {
      // Ended meanwhile.
    }
  }
  const hard = Date.now() + 5000
  while (left.some(stillRunning) && Date.now() < hard) await sleep(100)
  for (const pid of left.filter(stillRunning)) {
    try {
      process.kill(pid, 'SIGKILL')
    } catch {
      // Ended meanwhile.
    }
  }
}

/**
 * A WebDriver session on the application `binary`, through WebKitWebDriver on `port`. WebKitWebDriver
 * waits for ever on an application that ended before it connected (it could not open the display,
 * say), so the session is given up after `timeout` ms with a failure that says so.
 */
export async function applicationSession(port, binary, { timeout = 60000 } = {}) {
  const caps = new Capabilities()
  caps.set('browserName', 'Vantrel')
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] })
  const building = new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build()
  let timer
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the application did not connect to WebKitWebDriver within ${timeout} ms`)), timeout)
  })
  try {
    return await Promise.race([building, late])
  } finally {
    clearTimeout(timer)
  }
}

/**
 * Starts WebKitWebDriver with `env` and a session on the application `binary`; answers once the
 * application's page has settled with its bridge and router. Onboarding counts as done unless
 * `firstStart` asks for the application's first start. The tests' desktop settings apply unless
 * `desktopDefaults` asks for the desktop's own (the benchmarks time the window as it comes).
 */
export async function startApplication(binary, env, { firstStart = false, desktopDefaults = false } = {}) {
  if (!firstStart) skipOnboarding(env)
  if (!desktopDefaults) desktopSettings(env)
  const port = await freePort()
  const driverProc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
    env,
    stdio: ['ignore', 'inherit', 'inherit'],
  })
  let driver
  try {
    await waitForDriver(port)
    driver = await applicationSession(port, binary)
    await driver.manage().setTimeouts({ script: 20000, pageLoad: 30000 })
    await settled(driver)
  } catch (e) {
    try {
      await driver?.quit()
    } catch {}
    driverProc.kill('SIGTERM')
    throw e
  }
  const stop = async () => {
    // The application WebKitWebDriver started for the session, and the processes it started:
    // ended before the driver is, so that nothing of it outlives the suite or writes into the
    // folders the suite removes next.
    const application = runningDescendants(driverProc.pid)
    try {
      await driver.quit()
    } catch {}
    await awaitEnd(application)
    driverProc.kill('SIGTERM')
  }
  return { driver, stop }
}

/** A test that cannot run yet: it is reported as skipped with the reason. */
export class Skip extends Error {}

/** A document's editor in the main window, by its binder id. */
export const editorFor = (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror`

/** Creates a document through the binder's button, names it, and waits for its editor; answers its binder node. */
export async function newDocument(driver, title) {
  const before = ((await invokeInPage(driver, 'list_binder')).ok ?? []).map((n) => n.ulid)
  await click(driver, '[data-action="new-document"]')
  await typeInto(driver, '[data-tree-scope="manuscript"] .tree-rename', [title, Key.ENTER], { clear: true })
  await waitGone(driver, '[data-tree-scope="manuscript"] .tree-rename')
  const node = await waitInPage(
    driver,
    `the new binder node ${title}`,
    `const r = await window.__VANTREL__.invoke('list_binder', {});
     return r.find((n) => !arguments[0].includes(n.ulid) && !n.trashed) || null`,
    { args: [before] },
  )
  await waitFor(driver, editorFor(node.ulid))
  return node
}

/**
 * Runs `tests` (pairs of a name and an async function) in order; answers their outcomes. A test
 * that throws Skip counts as skipped; after a failure `onFailure(name, number)` runs (to keep a
 * screenshot, say). A `setupFailure` (the application did not start) is one failed outcome.
 */
async function testOutcomes(tests, { setupFailure = null, onFailure = null, numberFrom = 0 } = {}) {
  const outcomes = []
  if (setupFailure) {
    outcomes.push({ name: 'start the application under WebDriver', ok: false, error: String(setupFailure) })
    console.log(`not ok - could not start the application under WebDriver: ${setupFailure}`)
    return outcomes
  }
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
          await onFailure(name, numberFrom + outcomes.length)
        } catch {}
      }
    }
  }
  return outcomes
}

/** Writes `{passed, failed, skipped, tests}` to `resultsFile`; answers whether nothing failed. */
function writeOutcomes(outcomes, resultsFile) {
  const passed = outcomes.filter((o) => o.ok).length
  const skipped = outcomes.filter((o) => o.skipped).length
  const failed = outcomes.length - passed - skipped
  writeFileSync(resultsFile, JSON.stringify({ passed, failed, skipped, tests: outcomes }, null, 2))
  console.log(`e2e: ${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`)
  return failed === 0
}

/**
 * Runs `tests` in order and writes `{passed, failed, skipped, tests}` to `resultsFile`. Answers
 * whether every test that ran passed.
 */
export async function runTests(tests, resultsFile, { setupFailure = null, onFailure = null } = {}) {
  return writeOutcomes(await testOutcomes(tests, { setupFailure, onFailure }), resultsFile)
}

/**
 * Runs a suite whose tests need more than one application run, one after the other: each of
 * `windows` is `{ tests, start }`, where `start` opens the application and answers `{ stop }`. The
 * tests of a window whose start fails count as one failure. Every outcome goes into the one
 * `resultsFile`; then `cleanup` runs and the process ends with the outcome.
 */
export async function runWindows(windows, resultsFile, { onFailure = null, cleanup = () => {} } = {}) {
  const outcomes = []
  let ok = false
  try {
    for (const { tests, start } of windows) {
      let setupFailure = null
      let stop = async () => {}
      try {
        ;({ stop } = await start())
      } catch (e) {
        setupFailure = (e && e.message) || e
      }
      try {
        outcomes.push(...(await testOutcomes(tests, { setupFailure, onFailure, numberFrom: outcomes.length })))
      } finally {
        await stop()
      }
    }
    ok = writeOutcomes(outcomes, resultsFile)
  } finally {
    await cleanup()
  }
  process.exit(ok ? 0 : 1)
}

/**
 * Runs one suite from start to end: `start` opens the application and answers { stop }, the tests
 * run into `resultsFile` (a start that fails counts as one failure), then the application is
 * stopped, `cleanup` runs and the process ends with the outcome.
 */
export const runSuite = (tests, resultsFile, { start, onFailure = null, cleanup = () => {} }) =>
  runWindows([{ tests, start }], resultsFile, { onFailure, cleanup })
