// End-to-end tests of the application window: WebKitWebDriver starts the real executable (with
// automation allowed for this run only), and the tests talk to the page and, through the page's
// bridge, to the native side.
//   node shell.e2e.mjs <results folder> <path to the vantrel executable>
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import {
  click,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  runWindows,
  screenshot,
  settled,
  startApplication,
  suiteArguments,
  tid,
  waitFor,
  waitGone,
  waitInPage,
  waitForFileText,
  waitUsable,
} from './helpers.mjs'

const { results, binary } = suiteArguments('shell.e2e.mjs')

const iso = isolatedEnvironment('vantrel-e2e-shell-')
// A file inside the asset scope (the backgrounds folder of the application data folder).
const backgrounds = join(iso.dir, 'data', 'com.vantrel.app', 'backgrounds')
mkdirSync(backgrounds, { recursive: true })
const background = join(backgrounds, 'bg.bin')
writeFileSync(background, Buffer.from(Array.from({ length: 256 }, (_, i) => i)))

let driver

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
    await settled(driver, '/')  // the router turns /index.html into /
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
    const picked = join(iso.dir, 'picked-folder')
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
    await settled(driver, '/')
    const png = await screenshot(driver, results, 'shell-window')
    assert.ok(png.length > 1000)
  }],
]

// A first start: a data folder of its own where onboarding has never run.
const fresh = isolatedEnvironment('vantrel-e2e-shell-first-')

const firstStartTests = [
  ['the first start offers the downloads for the interface language and "Not now" completes onboarding', async () => {
    await waitFor(driver, tid('onboarding-dialog'))
    // Nothing is installed in a fresh data folder: the English packs this build makes (thesaurus,
    // rhymes, word forms, parts of speech) and the engines are offered.
    for (const kind of ['thesaurus', 'rhyme', 'lemmatization', 'pos', 'ambientSounds']) await waitUsable(driver, tid(`onboarding-offer-${kind}`))
    const text = await inPage(driver, `return document.querySelector('[data-testid="onboarding-dialog"]').innerText`)
    assert.match(text, /Welcome to Vantrel/)
    assert.match(text, /Thesaurus: English/)
    await screenshot(driver, results, 'shell-onboarding')
    await click(driver, tid('onboarding-skip'))
    await waitGone(driver, tid('onboarding-dialog'))
    await waitInPage(
      driver,
      'onboarding marked complete in the preferences',
      `return (await window.__VANTREL__.invoke('plugin:store|get', { path: 'settings.json', key: 'onboardingCompleted' })) === true`,
    )
    await waitForFileText(join(fresh.env.XDG_DATA_HOME, 'com.vantrel.app', 'settings.json'), 'the flag saved to disk', (text) => {
      try {
        return JSON.parse(text).onboardingCompleted === true
      } catch {
        return false
      }
    })
  }],
]

await runWindows(
  [
    { tests, start: async () => ({ driver } = await startApplication(binary, iso.env)) },
    { tests: firstStartTests, start: async () => ({ driver } = await startApplication(binary, fresh.env, { firstStart: true })) },
  ],
  join(results, 'e2e-shell.json'),
  {
    onFailure: (_name, n) => screenshot(driver, results, `e2e-shell-failure-${n}`),
    cleanup: () => {
      iso.cleanup()
      fresh.cleanup()
    },
  },
)
