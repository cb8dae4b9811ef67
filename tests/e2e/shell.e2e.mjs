// End-to-end tests of the application window: WebKitWebDriver starts the real executable (with
// automation allowed for this run only), and the tests talk to the page and, through the page's
// bridge, to the native side.
//   node shell.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import {
  applicationProcesses,
  click,
  freePort,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  runWindows,
  runningDescendants,
  screenshot,
  settled,
  startApplication,
  suiteArguments,
  textOf,
  tid,
  waitFor,
  waitForFileText,
  waitGone,
  waitInPage,
  waitUsable,
} from './helpers.mjs'

const { results, binary } = suiteArguments('shell.e2e.mjs')

const iso = isolatedEnvironment('vantrel-e2e-shell-')
// The version the build was made with; the number itself is checked once, in the C++ tests.
const version = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8').match(/project\(vantrel VERSION ([0-9.]+)/)[1]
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
    assert.deepEqual(r, { ok: version })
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
    assert.deepEqual(await invokeInPage(driver, 'get_app_version'), { ok: version })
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
    // rhymes, word forms, parts of speech) are offered. The model server and the ambient-sound
    // bundle have no verified download in this build: neither is offered.
    for (const kind of ['thesaurus', 'rhyme', 'lemmatization', 'pos']) await waitUsable(driver, tid(`onboarding-offer-${kind}`))
    const text = await inPage(driver, `return document.querySelector('[data-testid="onboarding-dialog"]').innerText`)
    assert.match(text, /Welcome to Vantrel/)
    assert.match(text, /Thesaurus: English/)
    for (const kind of ['assistant', 'ambientSounds'])
      assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, tid(`onboarding-offer-${kind}`)), false, kind)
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

// A first start whose downloads cannot work, since nothing here reaches the internet: LanguageTool,
// the English part-of-speech pack and the model server point at a port of 127.0.0.1 that refuses,
// the ambient sounds at a server of the test's that hands out the wrong bytes. The assistant was
// installed before, but no model server is on the machine any more.
const offline = isolatedEnvironment('vantrel-e2e-shell-offline-')
const refusing = await freePort()
const wrongBundle = createServer((req, res) => res.end('not the bundle'))
await new Promise((resolve) => wrongBundle.listen(0, '127.0.0.1', resolve))
const someDigest = createHash('sha256').update('the bundle').digest('hex')
writeFileSync(
  join(offline.dir, 'descriptors.json'),
  JSON.stringify({
    languagetool: { url: `http://127.0.0.1:${refusing}/LanguageTool-6.6.zip`, sha256: someDigest },
    pos: { en: { url: `http://127.0.0.1:${refusing}/en.pos.tar.gz`, sha256: someDigest } },
  }),
)
const offlineAssistant = join(offline.env.XDG_DATA_HOME, 'com.vantrel.app', 'assistant')
mkdirSync(offlineAssistant, { recursive: true })
writeFileSync(join(offlineAssistant, 'assistant.version.json'), JSON.stringify({ model_id: 'qwen3:1.7b', schema_version: 1, ollama_managed: true }))
Object.assign(offline.env, {
  VANTREL_ENGINE_DESCRIPTORS: join(offline.dir, 'descriptors.json'),
  VANTREL_AMBIENT_BUNDLE_URL: `http://127.0.0.1:${wrongBundle.address().port}/bundle.zip`,
  VANTREL_AMBIENT_BUNDLE_SHA256: someDigest,
  VANTREL_OLLAMA_HOST: `http://127.0.0.1:${refusing}`,
  VANTREL_OLLAMA_DOWNLOAD_BASE: `http://127.0.0.1:${refusing}`,
  VANTREL_OLLAMA_SHA256: someDigest,
})

/** Real key presses on the X display, with the pointer over the window so that it takes them. */
async function pressKeys(...keys) {
  const r = await driver.manage().window().getRect()
  const x = String(Math.round(r.x + r.width / 2))
  const y = String(Math.round(r.y + r.height / 2))
  execFileSync('xdotool', ['mousemove', x, y, 'sleep', '0.2', ...keys.flatMap((k) => ['key', k])], { stdio: 'ignore', timeout: 10000 })
}

const rows = () =>
  inPage(driver, `return [...document.querySelectorAll('[data-testid="onboarding-run"]')].map((li) => [li.dataset.kind, li.dataset.phase])`)

const offlineTests = [
  ['"Install selected" keeps the dialog, shows each install to its end and says a failure in the writer\'s words', async () => {
    await waitFor(driver, tid('onboarding-dialog'))
    for (const kind of ['languagetool', 'ambientSounds', 'rhyme']) await waitUsable(driver, tid(`onboarding-offer-${kind}`))
    // Installed before: the assistant is not offered again.
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, tid('onboarding-offer-assistant')), false)
    // The writer keeps LanguageTool, the ambient sounds and the rhymes (which install from the
    // application's own files); the rest is unticked.
    for (const kind of ['thesaurus', 'lemmatization', 'pos']) await click(driver, tid(`onboarding-offer-${kind}`))
    await click(driver, tid('onboarding-install'))
    await waitFor(driver, tid('onboarding-run'))
    const first = await rows()
    assert.deepEqual(first.map(([kind]) => kind), ['rhyme', 'languagetool', 'ambientSounds'])
    await waitInPage(
      driver,
      'every chosen install ended',
      `const rows = [...document.querySelectorAll('[data-testid="onboarding-run"]')];
       return rows.length === 3 && rows.every((r) => ['done', 'failed'].includes(r.dataset.phase))`,
      { timeout: 60000 },
    )
    assert.deepEqual(await rows(), [['rhyme', 'done'], ['languagetool', 'failed'], ['ambientSounds', 'failed']])
    const words = (kind) => inPage(driver, `return document.querySelector(arguments[0]).innerText`, `[data-kind="${kind}"] [data-testid="failure-words"]`)
    assert.equal(
      await words('languagetool'),
      'Vantrel could not connect to 127.0.0.1: the connection was refused. Try again later; if it keeps happening, check that no firewall or proxy blocks Vantrel.',
    )
    assert.match(await words('ambientSounds'), /^The downloaded file is not the one expected/)
    assert.equal((await textOf(driver, tid("onboarding-close"))).trim(), "Close")
    assert.match(await textOf(driver, tid('onboarding-progress-lead')), /Some downloads could not be installed/)
    await screenshot(driver, results, 'shell-first-start-outcome')
    // The technical text is under Details.
    await click(driver, `[data-kind="languagetool"] [data-testid="failure-details"]`)
    const details = await waitUsable(driver, `[data-kind="languagetool"] [data-testid="failure-text"]`)
    assert.match(await details.getText(), /^HTTP error: Failed to connect to 127\.0\.0\.1 port \d+/)
    await screenshot(driver, results, 'shell-first-start-details')
    await click(driver, tid('onboarding-close'))
    await waitGone(driver, tid('onboarding-dialog'))
  }],
  ['"Download and use" with no model server says so, offers the install and tells its outcome', async () => {
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await pressKeys('ctrl+comma')
    await waitFor(driver, tid('settings-screen'))
    await click(driver, '[data-category="assistant"]')
    await click(driver, tid('assistant-pull'))
    // The text is read by the wait itself, which finds the notice anew at each look: on two loaded
    // processors a handle to it went stale between finding it and reading it once.
    await waitFor(driver, tid('assistant-server-needed'), { text: /No model server is installed or running on this computer/ })
    await screenshot(driver, results, 'shell-assistant-server-needed')
    await click(driver, tid('assistant-install-server'))
    const words = await waitFor(driver, `${tid('assistant-settings')} ${tid('failure-words')}`, { timeout: 60000 })
    assert.equal(
      await words.getText(),
      'Vantrel could not connect to 127.0.0.1: the connection was refused. Try again later; if it keeps happening, check that no firewall or proxy blocks Vantrel.',
    )
    await screenshot(driver, results, 'shell-assistant-server-failed')
    await click(driver, '.settings-close')
    await waitGone(driver, tid('settings-screen'))
  }],
  ['Tools › Highlight adjectives, its data out of reach, says what is missing and why, and installs again', async () => {
    const root = join(offline.dir, 'books', 'Harbour.vantrel')
    const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Harbour' })
    assert.ok('ok' in made, JSON.stringify(made))
    await inPage(driver, `await window.__router.push(arguments[0]); return true`, `/project/${encodeURIComponent(root)}`)
    await waitFor(driver, '[data-tree-scope="manuscript"]', { timeout: 20000 })
    // The failed installs, as the engine's status events tell them.
    await inPage(
      driver,
      `window.__posFailures = 0;
       await window.__VANTREL__.listen('pos_status_en', (e) => { if ((e?.payload ?? e)?.kind === 'error') window.__posFailures += 1 });
       return true`,
    )
    const failures = () => inPage(driver, `return window.__posFailures`)
    // The item as a click on it in the menu bar runs it.
    const fromMenu = (id) => inPage(driver, `window.__VANTREL__.__deliver('menu-invoke', arguments[0]); return true`, id)
    const asked = Date.now()
    await fromMenu('tools.adjectiveHighlight')
    const notice = await waitFor(driver, `${tid('highlight-data-notice')}[data-phase="failed"]`)
    console.log(`# the notice showed ${Date.now() - asked} ms after the item was chosen`)
    assert.equal(
      await textOf(driver, tid('highlight-data-missing')),
      'Highlight adjectives marks nothing yet: it needs the part-of-speech data for English, and that could not be installed.',
    )
    assert.match(
      await notice.getText(),
      /Vantrel could not connect to 127\.0\.0\.1: the connection was refused\. Try again later; if it keeps happening, check that no firewall or proxy blocks Vantrel\./,
    )
    await click(driver, `${tid('highlight-data-notice')} ${tid('failure-details')}`)
    const details = await waitUsable(driver, `${tid('highlight-data-notice')} ${tid('failure-text')}`)
    assert.match(await details.getText(), /^HTTP error: Failed to connect to 127\.0\.0\.1 port \d+/)
    await screenshot(driver, results, 'shell-adjective-data-missing')
    assert.equal(await failures(), 1)
    // The item stays on; "Install again" tries once more and tells its failure again.
    await waitInPage(driver, 'the item on', `return (await window.__VANTREL__.invoke('plugin:store|get', { path: 'settings.json', key: 'adjectiveEnabled' })) === true`)
    await click(driver, tid('highlight-data-retry'))
    await waitInPage(driver, 'a second install tried', `return window.__posFailures === 2`)
    await waitFor(driver, `${tid('highlight-data-notice')}[data-phase="failed"]`)
    await click(driver, tid('highlight-data-close'))
    await waitGone(driver, tid('highlight-data-notice'))
  }],
]

// How the window draws. The tests' display (Xvfb) has no graphics device: GL there is the
// software rasterizer, on which the views draw without WebKit's compositing, so the web process
// runs no compositor and no rasterizer threads. A compositing switch someone set in the
// environment is WebKit's to follow: with WEBKIT_DISABLE_COMPOSITING_MODE=0 (compositing not
// disabled) WebKit composites as it would have.

/** The names of the threads of the web process of the window whose data folder `env` names. */
function webProcessThreads(env) {
  const read = (path) => {
    try {
      return readFileSync(path, 'utf8')
    } catch {
      // A process that ended while /proc was listed, or another user's: not this window's.
      return ''
    }
  }
  const app = applicationProcesses(binary, env)[0]
  assert.ok(app, 'the window of this test runs')
  const web = runningDescendants(app).find((d) => read(`/proc/${d}/comm`).trim() === 'WebKitWebProces')
  assert.ok(web, 'the window has a web process')
  return readdirSync(`/proc/${web}/task`).map((t) => read(`/proc/${web}/task/${t}/comm`).trim())
}

/** Types `text` with real key presses into a field the page makes, and answers what the field holds. */
async function typeInField(text) {
  await inPage(driver, `const f = document.createElement('input'); f.id = 'rendering-probe';
    f.style.cssText = 'position:fixed;top:40px;left:40px;width:300px;z-index:99999;font-size:20px';
    document.body.appendChild(f); f.focus(); return true`)
  const r = await driver.manage().window().getRect()
  execFileSync('xdotool', ['mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)),
    'sleep', '0.2', 'type', '--delay', '40', text], { stdio: 'ignore', timeout: 20000 })
  await waitInPage(driver, 'the keys typed', `return document.getElementById('rendering-probe').value === arguments[0]`, { args: [text] })
  return inPage(driver, `const f = document.getElementById('rendering-probe'); const v = f.value; f.remove(); return v`)
}

const compositor = (names) => names.filter((n) => /Compositor|^llvmpipe/.test(n))

const renderingTests = [
  ['on the software rasterizer the window draws without compositing, and keys typed arrive', async () => {
    assert.deepEqual(compositor(webProcessThreads(iso.env)), [])
    assert.equal(await typeInField('the tide turned'), 'the tide turned')
    await screenshot(driver, results, 'shell-drawn-without-compositing')
  }],
]

const switched = isolatedEnvironment('vantrel-e2e-shell-compositing-')
switched.env.WEBKIT_DISABLE_COMPOSITING_MODE = '0'
const switchedTests = [
  ['a compositing switch set in the environment leaves compositing to WebKit', async () => {
    assert.notDeepEqual(compositor(webProcessThreads(switched.env)), [])
    assert.equal(await typeInField('the tide turned'), 'the tide turned')
  }],
]

await runWindows(
  [
    { tests: [...tests, ...renderingTests], start: async () => ({ driver } = await startApplication(binary, iso.env)) },
    { tests: switchedTests, start: async () => ({ driver } = await startApplication(binary, switched.env)) },
    { tests: firstStartTests, start: async () => ({ driver } = await startApplication(binary, fresh.env, { firstStart: true })) },
    { tests: offlineTests, start: async () => ({ driver } = await startApplication(binary, offline.env, { firstStart: true })) },
  ],
  join(results, 'e2e-shell.json'),
  {
    onFailure: (_name, n) => screenshot(driver, results, `e2e-shell-failure-${n}`),
    cleanup: () => {
      wrongBundle.close()
      iso.cleanup()
      switched.cleanup()
      fresh.cleanup()
      offline.cleanup()
    },
  },
)
