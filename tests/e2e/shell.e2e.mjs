// End-to-end tests of the application window: WebKitWebDriver starts the real executable (with
// automation allowed for this run only), and the tests talk to the page and, through the page's
// bridge, to the native side.
//   node shell.e2e.mjs <results folder> <path to the vantrel executable>
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { Builder, Capabilities } from 'selenium-webdriver'
import { suiteArguments } from './helpers.mjs'

const { results, binary } = suiteArguments('shell.e2e.mjs')

const freePort = () =>
  new Promise((resolve, reject) => {
    const srv = createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })

const waitForDriver = async (port) => {
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`)
      if (r.ok) return
    } catch {}
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('WebKitWebDriver did not start')
}

// Runs a piece of page code that calls `done(value)`; answers what it passed.
const inPage = (driver, body, ...args) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
     (async () => { ${body} })(...args).then(done, (e) => done({ thrown: String(e && e.message || e) }));`,
    ...args,
  )

// Waits until the page at `path` has loaded with its bridge and stays there, so that the next script does
// not run into the unload of the page before it.
async function settledOn(driver, path) {
  const end = Date.now() + 10000
  let steady = 0
  while (steady < 3) {
    if (Date.now() > end) throw new Error(`the page did not settle on ${path}`)
    let here = false
    try {
      here = await driver.executeScript(
        'return document.readyState === "complete" && location.pathname === arguments[0] && !!window.__VANTREL__',
        path,
      )
    } catch {
      here = false
    }
    steady = here ? steady + 1 : 0
    await new Promise((r) => setTimeout(r, 50))
  }
}

const invokeInPage = (driver, cmd, args = {}) =>
  inPage(
    driver,
    `const [cmd, a] = arguments;
     try { return { ok: await window.__VANTREL__.invoke(cmd, a) } } catch (e) { return { err: e } }`,
    cmd,
    args,
  )

const dataHome = mkdtempSync(join(tmpdir(), 'vantrel-e2e-'))
const env = {
  ...process.env,
  VANTREL_ALLOW_AUTOMATION: '1',
  XDG_DATA_HOME: join(dataHome, 'data'),
  XDG_CONFIG_HOME: join(dataHome, 'config'),
  HOME: join(dataHome, 'home'),
  NO_COLOR: '1',
}
for (const d of ['data', 'config', 'home']) mkdirSync(join(dataHome, d), { recursive: true })
// A file inside the asset scope (the backgrounds folder of the application data folder).
const backgrounds = join(dataHome, 'data', 'com.vantrel.app', 'backgrounds')
mkdirSync(backgrounds, { recursive: true })
const background = join(backgrounds, 'bg.bin')
writeFileSync(background, Buffer.from(Array.from({ length: 256 }, (_, i) => i)))

const port = await freePort()
const driverProc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], { env, stdio: ['ignore', 'inherit', 'inherit'] })
let driver
const outcomes = []

const tests = [
  ['the window loads index.html from the application scheme', async () => {
    await driver.get('vantrel://app/index.html')
    assert.equal(await driver.getTitle(), 'Vantrel')
    const url = await driver.getCurrentUrl()
    assert.match(url, /^vantrel:\/\/app\//)
    const mount = await inPage(driver, `return !!document.getElementById('app')`)
    assert.equal(mount, true)
  }],
  ['a history route reloads into the application page', async () => {
    await driver.get('vantrel://app/project/%2Ftmp%2FNovel.vantrel')
    assert.equal(await driver.getTitle(), 'Vantrel')
    await driver.get('vantrel://app/index.html')
    await settledOn(driver, '/')  // the router turns /index.html into /
  }],
  ['get_app_version answers through the real bridge', async () => {
    const r = await invokeInPage(driver, 'get_app_version')
    assert.deepEqual(r, { ok: '1.92.3' })
    const label = await inPage(driver, `return [window.__VANTREL__.label, window.__VANTREL__.key.length]`)
    assert.deepEqual(label, ['main', 20])
  }],
  ['an unknown command is rejected with its name', async () => {
    const r = await invokeInPage(driver, 'no_such_command', { password: 'x' })
    assert.deepEqual(r, { err: 'Command no_such_command not found' })
  }],
  ['a bad argument is rejected with the exact text', async () => {
    const r = await invokeInPage(driver, 'log_event', { level: 'info', target: 'e2e' })
    assert.deepEqual(r, { err: 'invalid args `message` for command `log_event`: command log_event missing required key message' })
  }],
  ['an event emitted by the native side reaches the page', async () => {
    const r = await inPage(
      driver,
      `const bridge = window.__VANTREL__;
       const got = new Promise((resolve) => {
         bridge.listen('app_ready', (e) => resolve(e)).then(() => bridge.invoke('app_ready', {}))
       });
       return await got;`,
    )
    assert.equal(r.event, 'app_ready')
    assert.equal(r.payload, null)
  }],
  ['a message without the invoke key is dropped and runs nothing', async () => {
    const r = await inPage(
      driver,
      `const bridge = window.__VANTREL__;
       let seen = false;
       const stop = await bridge.listen('app_ready', () => { seen = true });
       const answered = window.webkit.messageHandlers.vantrel
         .postMessage(JSON.stringify({ cmd: 'app_ready', args: {} }))
         .then((v) => (v === undefined ? 'no answer' : 'answered ' + v), () => 'rejected');
       const wrongKey = window.webkit.messageHandlers.vantrel
         .postMessage(JSON.stringify({ key: 'x'.repeat(20), cmd: 'app_ready', args: {} }))
         .then((v) => (v === undefined ? 'no answer' : 'answered ' + v), () => 'rejected');
       // A keyed call made after them is answered in order, so once it is back the others were handled.
       await bridge.invoke('get_app_version', {});
       await new Promise((r) => setTimeout(r, 300));
       stop();
       const settled = await Promise.race([Promise.all([answered, wrongKey]), new Promise((r) => setTimeout(() => r('pending'), 50))]);
       return { seen, settled };`,
    )
    assert.equal(r.seen, false)
    // Unanswered: the page's promise settles empty (or not at all), never with a command's answer.
    for (const s of Array.isArray(r.settled) ? r.settled : [r.settled])
      assert.ok(['no answer', 'rejected', 'pending'].includes(s), JSON.stringify(r.settled))
  }],
  ['framework commands follow the access table and the file scope', async () => {
    assert.deepEqual(await invokeInPage(driver, 'plugin:fs|read_file', { path: '/etc/passwd' }), { err: 'forbidden path: /etc/passwd' })
    assert.deepEqual(await invokeInPage(driver, 'plugin:opener|open_url', { url: 'http://example.org' }), {
      err: 'Not allowed to open url http://example.org',
    })
    const w = await invokeInPage(driver, 'plugin:fs|write_text_file', { path: '/tmp/x', contents: 'x' })
    assert.ok(w.err && /not allowed/.test(w.err), JSON.stringify(w))
    const set = await invokeInPage(driver, 'plugin:store|set', { path: 'settings.json', key: 'e2e.key', value: [1, 'two'] })
    assert.deepEqual(set, { ok: null })
    assert.deepEqual(await invokeInPage(driver, 'plugin:store|get', { path: 'settings.json', key: 'e2e.key' }), { ok: [1, 'two'] })
  }],
  ['the asset scheme refuses files outside the scope', async () => {
    const r = await inPage(
      driver,
      `try { const res = await fetch('asset://localhost/' + encodeURIComponent('/etc/passwd')); return 'status ' + res.status }
       catch (e) { return 'refused' }`,
    )
    assert.equal(r, 'refused')
  }],
  ['the asset scheme serves files in the scope, whole and by range', async () => {
    const r = await inPage(
      driver,
      `const url = 'asset://localhost/' + encodeURIComponent(arguments[0]);
       const whole = new Uint8Array(await (await fetch(url)).arrayBuffer());
       const part = await fetch(url, { headers: { Range: 'bytes=2-5' } });
       return { length: whole.length, last: whole[255], status: part.status,
                bytes: Array.from(new Uint8Array(await part.arrayBuffer())) };`,
      background,
    )
    assert.deepEqual(r, { length: 256, last: 255, status: 206, bytes: [2, 3, 4, 5] })
  }],
  ['the page runs no inline script and no eval', async () => {
    const r = await inPage(
      driver,
      `const s = document.createElement('script');
       s.textContent = 'window.__inlineRan = true';
       document.head.appendChild(s);
       await new Promise((r) => setTimeout(r, 50));
       let evalRan = false;
       try { evalRan = window.eval('1 + 1') === 2 } catch { evalRan = false }
       return { inline: window.__inlineRan === true, evalRan };`,
    )
    assert.deepEqual(r, { inline: false, evalRan: false })
  }],
  ['navigation to another origin is refused', async () => {
    await inPage(driver, `window.location.href = 'https://example.org/'; await new Promise((r) => setTimeout(r, 300)); return true`)
    assert.match(await driver.getCurrentUrl(), /^vantrel:\/\/app\//)
    assert.deepEqual(await invokeInPage(driver, 'get_app_version'), { ok: '1.92.3' })
  }],
  ['under automation the page answers the dialogs itself', async () => {
    const picked = join(dataHome, 'picked-folder')
    mkdirSync(picked, { recursive: true })
    assert.deepEqual(await invokeInPage(driver, 'plugin:dialog|set_test_answers', { answers: [picked, null, true] }), { ok: null })
    assert.deepEqual(await invokeInPage(driver, 'plugin:dialog|open', { options: { directory: true } }), { ok: picked })
    assert.deepEqual(await invokeInPage(driver, 'plugin:dialog|save', { options: {} }), { ok: null })
    const asked = await invokeInPage(driver, 'plugin:dialog|message', { message: 'Discard?', options: { buttons: 'YesNo' } })
    assert.deepEqual(asked, { ok: true })
    // Nothing left: the next dialog fails instead of waiting for a person.
    assert.deepEqual(await invokeInPage(driver, 'plugin:dialog|open', { options: {} }), {
      err: 'no test answer is left for plugin:dialog|open',
    })
  }],
  ['the page has the size it asked for, the menu bar aside, and the window commands answer', async () => {
    assert.deepEqual(await invokeInPage(driver, 'plugin:window|inner_size'), { ok: { width: 1280, height: 800 } })
    const fonts = await invokeInPage(driver, 'list_system_fonts')
    assert.ok(Array.isArray(fonts.ok) && fonts.ok.length > 0, JSON.stringify(fonts))
    assert.deepEqual([...fonts.ok].sort(), fonts.ok)
    assert.deepEqual(await invokeInPage(driver, 'set_webview_background_cmd', { rgb: [245, 244, 240] }), { ok: null })
    const flags = Object.fromEntries(
      ['repetition', 'rhyme', 'adjective', 'adverb', 'gerund', 'structureSkeleton', 'structureOpenings', 'structureLength',
        'structureAdverbPileup', 'structureNominal', 'structureGerundFreq', 'structureAdjPosition', 'structureIngOpener',
        'multipleSpaces'].map((k) => [k, false]),
    )
    assert.deepEqual(await invokeInPage(driver, 'menu_set_highlight_checks', flags), { ok: null })
  }],
  ['a screenshot of the window is saved', async () => {
    await driver.get('vantrel://app/index.html')
    await inPage(driver, `await new Promise((r) => setTimeout(r, 500)); return true`)
    const png = await driver.takeScreenshot()
    const file = join(results, 'shell-window.png')
    writeFileSync(file, Buffer.from(png, 'base64'))
    assert.ok(Buffer.from(png, 'base64').length > 1000)
  }],
]

try {
  await waitForDriver(port)
  const caps = new Capabilities()
  caps.set('browserName', 'Vantrel')
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] })
  driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build()
  await driver.manage().setTimeouts({ script: 20000, pageLoad: 30000 })
  for (const [name, fn] of tests) {
    try {
      await fn()
      outcomes.push({ name, ok: true })
      console.log(`ok - ${name}`)
    } catch (e) {
      outcomes.push({ name, ok: false, error: String(e && e.stack || e) })
      console.log(`not ok - ${name}\n  ${String(e && e.message || e).split('\n').join('\n  ')}`)
    }
  }
} catch (e) {
  outcomes.push({ name: 'start the application under WebDriver', ok: false, error: String(e && e.stack || e) })
  console.log(`not ok - could not start the application under WebDriver: ${e && e.message}`)
} finally {
  try { if (driver) await driver.quit() } catch {}
  driverProc.kill('SIGTERM')
  rmSync(dataHome, { recursive: true, force: true })
}

const passed = outcomes.filter((o) => o.ok).length
const failed = outcomes.length - passed
writeFileSync(join(results, 'e2e-shell.json'), JSON.stringify({ passed, failed, tests: outcomes }, null, 2))
console.log(`e2e: ${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
