// End-to-end tests of sound in the real window: a document read aloud with a system voice
// (eSpeak NG), sentence by sentence with the sentence lit up, paused and stopped; the Sound &
// Read Aloud settings; an export to WAV cancelled and one finished; the ambient sounds installed
// from a bundle served on 127.0.0.1 with its real digest, a preset and a saved mix playing in the
// mixer, and the mascot's pause; the natural voices installed from 127.0.0.1 (the tiny test model
// and a runtime archive made of the ONNX Runtime library the engine's tests use), a document read
// with one of them and the voices removed again; the screens in English and Spanish.
//   node audio.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { copyFileSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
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
  runFromPalette,
  runSuite,
  screenshot,
  settled,
  startApplication,
  suiteArguments,
  tid,
  typeAtEnd,
  typeInto,
  until,
  waitFor,
  waitGone,
  waitInPage,
  waitUsable,
  newDocument as createDocument,
} from './helpers.mjs'

const { results, binary } = suiteArguments('audio.e2e.mjs')

const SEL = {
  newProject: tid('home-new-project'),
  nameInput: tid('name-prompt-input'),
  nameCreate: tid('name-prompt-create'),
  newDocument: '[data-action="new-document"]',
  renameInput: '[data-tree-scope="manuscript"] .tree-rename',
  editorFor: (ulid) => `.document-editor[data-tab-key="document:${ulid}"] .ProseMirror`,
  readButton: '.tool-readAloud',
  player: tid('read-aloud-player'),
  position: tid('read-aloud-position'),
  toggle: tid('read-aloud-toggle'),
  stop: tid('read-aloud-stop'),
  exporting: tid('read-aloud-exporting'),
  exportCancel: tid('read-aloud-export-cancel'),
  exported: tid('read-aloud-exported'),
  settings: tid('settings-screen'),
  sound: tid('sound-settings'),
  ambientEnabled: tid('ambient-enabled'),
  ambientStatus: tid('ambient-status'),
  openMixer: tid('open-mixer'),
  mixer: tid('ambient-mixer'),
  playAll: tid('mixer-play-all'),
  mixName: tid('mix-name'),
  mixSave: tid('mix-save'),
  naturalStatus: tid('supertonic-status'),
  naturalInstall: tid('supertonic-install'),
  naturalUninstall: tid('supertonic-uninstall'),
  naturalProgress: tid('supertonic-progress'),
  naturalSpeed: tid('supertonic-speed'),
}

const iso = isolatedEnvironment('vantrel-e2e-audio-')
const books = join(iso.dir, 'books')
mkdirSync(books, { recursive: true })
const exportsDir = join(iso.dir, 'exports')
mkdirSync(exportsDir, { recursive: true })

// ---- the ambient-sound bundle, served from 127.0.0.1 ----

// The catalogue as the application knows it, asked of the test driver in a folder of its own.
function catalogue() {
  const dataHome = join(iso.dir, 'catalogue-data')
  mkdirSync(dataHome, { recursive: true })
  const out = execFileSync(join(dirname(binary), 'vantrel-invoke'), {
    input: JSON.stringify({ cmd: 'ambient_sounds_get_catalog', args: { lang: 'en' } }) + '\n',
    env: { ...iso.env, XDG_DATA_HOME: dataHome },
  })
  const line = out.toString().split('\n').find((l) => l.startsWith('{"ok"'))
  return JSON.parse(line).ok
}

const title = (id) => id.charAt(0).toUpperCase() + id.slice(1).replace(/_/g, ' ')

// 49 short Ogg recordings (one tone per category, copied) and names.json, zipped.
function makeBundle() {
  const dir = join(iso.dir, 'bundle')
  const rows = catalogue()
  const tones = new Map()
  for (const row of rows) {
    mkdirSync(join(dir, row.category), { recursive: true })
    if (!tones.has(row.category)) {
      const tone = join(iso.dir, `${row.category}.ogg`)
      execFileSync('sox', ['-n', '-r', '22050', '-c', '1', tone, 'synth', '1', 'sine', String(220 + 40 * tones.size), 'vol', '0.2'])
      tones.set(row.category, tone)
    }
    copyFileSync(tones.get(row.category), join(dir, row.category, `${row.id}.ogg`))
  }
  const en = Object.fromEntries(rows.map((r) => [r.id, title(r.id)]))
  const presetIds = ['rainy_night', 'ocean_breeze', 'campfire_night', 'cafe_focus', 'forest_morning', 'thunderstorm',
    'deep_focus_noise', 'city_night', 'coastal_storm', 'quiet_library']
  const presetsEn = Object.fromEntries(presetIds.map((id) => [id, title(id)]))
  const names = {
    sounds: { en, es: { ...en, heavy_rain: 'Lluvia intensa', light_rain: 'Lluvia ligera', river: 'Río' } },
    presets: {
      en: { ...presetsEn, cafe_focus: 'Café focus' },
      es: { ...presetsEn, rainy_night: 'Noche lluviosa', cafe_focus: 'Café concentrado' },
    },
  }
  writeFileSync(join(dir, 'names.json'), JSON.stringify(names))
  const zip = join(iso.dir, 'bundle.zip')
  execFileSync('zip', ['-q', '-r', zip, '.'], { cwd: dir })
  return readFileSync(zip)
}

const bundle = makeBundle()

// ---- the natural voices, served from 127.0.0.1 ----

const engineTests = join(dirname(fileURLToPath(import.meta.url)), '../../engines/supertonic/tests')
const modelDir = join(engineTests, 'fixtures/model')
const MODEL_PATHS = [
  'onnx/duration_predictor.onnx', 'onnx/text_encoder.onnx', 'onnx/vector_estimator.onnx', 'onnx/vocoder.onnx',
  'onnx/tts.json', 'onnx/unicode_indexer.json',
  ...['F1', 'F2', 'F3', 'F4', 'F5', 'M1', 'M2', 'M3', 'M4', 'M5'].map((v) => `voice_styles/${v}.json`),
]
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

// The runtime's release archive: the library as its one regular file, the shorter names linking to it.
function makeRuntimeArchive() {
  const library = join(engineTests, 'runtime/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1')
  const lib = join(iso.dir, 'runtime', 'onnxruntime-linux-x64-1.31.1', 'lib')
  mkdirSync(lib, { recursive: true })
  copyFileSync(library, join(lib, 'libonnxruntime.so.1.31.1'))
  symlinkSync('libonnxruntime.so.1.31.1', join(lib, 'libonnxruntime.so.1'))
  symlinkSync('libonnxruntime.so.1', join(lib, 'libonnxruntime.so'))
  const archive = join(iso.dir, 'onnxruntime-linux-x64-1.31.1.tgz')
  execFileSync('tar', ['-czf', archive, '-C', join(iso.dir, 'runtime'), 'onnxruntime-linux-x64-1.31.1'])
  return readFileSync(archive)
}

const modelFiles = new Map(MODEL_PATHS.map((p) => [`/model/${p}`, readFileSync(join(modelDir, p))]))
const runtimeArchive = makeRuntimeArchive()
// The archive's second half waits until the test has seen the install under way.
let releaseRuntime
const runtimeReleased = new Promise((resolve) => (releaseRuntime = resolve))

// ---- the server ----

const server = createServer((req, res) => {
  if (req.url === '/ambient-sounds-bundle.zip') {
    res.writeHead(200, { 'content-type': 'application/zip', 'content-length': bundle.length })
    res.end(bundle)
  } else if (modelFiles.has(req.url)) {
    const bytes = modelFiles.get(req.url)
    res.writeHead(200, { 'content-length': bytes.length })
    res.end(bytes)
  } else if (req.url === '/runtime.tgz') {
    const half = runtimeArchive.length >> 1
    res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': runtimeArchive.length })
    res.write(runtimeArchive.subarray(0, half))
    runtimeReleased.then(() => res.end(runtimeArchive.subarray(half)))
  } else {
    res.writeHead(404).end()
  }
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const base = `http://127.0.0.1:${server.address().port}`
iso.env.VANTREL_AMBIENT_BUNDLE_URL = `${base}/ambient-sounds-bundle.zip`
iso.env.VANTREL_AMBIENT_BUNDLE_SHA256 = sha256(bundle)
const descriptor = join(iso.dir, 'speech-model.json')
writeFileSync(
  descriptor,
  JSON.stringify({
    base: `${base}/model`,
    files: MODEL_PATHS.map((path) => ({ path, size: modelFiles.get(`/model/${path}`).length, sha256: sha256(modelFiles.get(`/model/${path}`)) })),
    runtime: { url: `${base}/runtime.tgz`, size: runtimeArchive.length, sha256: sha256(runtimeArchive) },
  }),
)
iso.env.VANTREL_SPEECH_MODEL_DESCRIPTOR = descriptor
const naturalFolder = join(iso.env.XDG_DATA_HOME, 'com.vantrel.app', 'supertonic')

// ---- helpers ----

let driver
const ctx = {}
const shot = (name) => screenshot(driver, results, `e2e-${name}`)

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

const newDocument = (title) => createDocument(driver, title)

const waitText = (selector, test, what) =>
  waitInPage(
    driver,
    what,
    `const el = document.querySelector(arguments[0]); const t = el && el.textContent.trim();
     return t && new RegExp(arguments[1]).test(t) ? t : null`,
    { args: [selector, test], timeout: 30000 },
  )

async function openSoundSettings() {
  await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
  await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
  await waitFor(driver, SEL.settings)
  await click(driver, '[data-category="packs"]')
  await waitFor(driver, SEL.sound)
}

async function closeSettings() {
  await driver.actions().sendKeys(Key.ESCAPE).perform()
  await waitGone(driver, SEL.settings)
}

/** Waits until the mixer's sounds that really play, with their slider values, are `expected`. */
const waitSounding = (expected, what) =>
  waitInPage(
    driver,
    what,
    `const got = [...document.querySelectorAll('[data-sounding="true"]')].map((e) =>
       [e.dataset.sound, Number(e.querySelector('input[type=range]').value)]).sort();
     return JSON.stringify(got) === arguments[0] ? got : null`,
    { args: [JSON.stringify(expected)], timeout: 30000 },
  )

// ---- the tests ----

const tests = [
  ['a new project with a three-sentence document', async () => {
    await driver.get('vantrel://app/index.html')
    await settled(driver, '/')
    await waitFor(driver, SEL.newProject)
    await answerDialogs(driver, [books])
    await click(driver, SEL.newProject)
    await typeInto(driver, SEL.nameInput, 'Audio Test', { clear: true })
    await click(driver, SEL.nameCreate)
    await waitInPage(driver, 'the project view', `return location.pathname.startsWith('/project/')`)
    await waitFor(driver, SEL.newDocument)
    const node = await newDocument('Chapter One')
    await typeAtEnd(driver, SEL.editorFor(node.ulid), 'The rain fell all night. Nobody slept. In the morning the river was high.')
    ctx.doc = node.ulid
  }],

  ['the bridge hands a system voice sentence to the page as WAV bytes', async () => {
    const got = await inPage(
      driver,
      `const b = await window.__VANTREL__.invoke('plugin:speech|synthesize',
         { text: 'Hello.', voiceName: 'English (America)', lang: 'en', rate: 1 });
       const v = new DataView(b);
       return [b instanceof ArrayBuffer, String.fromCharCode(...new Uint8Array(b, 0, 4)), v.getUint32(24, true),
               v.getUint32(40, true) === b.byteLength - 44]`,
    )
    assert.deepEqual(got, [true, 'RIFF', 22050, true])
    const voices = (await invokeInPage(driver, 'plugin:speech|voices')).ok
    assert.ok(voices.length > 50, `${voices.length} voices`)
    assert.ok(voices.some((v) => v.name === 'English (America)' && v.lang === 'en-us'))
  }],

  ['the document is read aloud with an eSpeak NG voice, each sentence lit up; pause and stop', async () => {
    needs('doc')
    // From the start of the document.
    await click(driver, SEL.editorFor(ctx.doc))
    await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.HOME).keyUp(Key.CONTROL).perform()
    await click(driver, SEL.readButton)
    await waitFor(driver, SEL.player)
    await waitText(SEL.position, '^Sentence 1 of 3$', 'the first sentence read')
    const lit = await waitInPage(
      driver,
      'the first sentence lit up',
      `const h = CSS.highlights.get('read-aloud'); if (!h) return null;
       const r = [...h][0]; return r ? r.toString() : null`,
    )
    assert.equal(lit, 'The rain fell all night.')
    await shot('read-aloud-playing')
    // The sentences follow one another as the audio plays out.
    await waitText(SEL.position, '^Sentence 2 of 3$', 'the second sentence read')
    await waitInPage(driver, 'the second sentence lit up', `return String([...CSS.highlights.get('read-aloud')][0]) === 'Nobody slept.'`)
    await click(driver, SEL.toggle, { text: 'Pause' })
    await waitText(SEL.toggle, '^Play$', 'the pause')
    await click(driver, SEL.toggle, { text: 'Play' })
    await waitText(SEL.toggle, '^Pause$', 'the reading resumed')
    await click(driver, SEL.stop)
    await waitGone(driver, SEL.player)
    assert.equal(await inPage(driver, `return CSS.highlights.has('read-aloud')`), false)
    // Started from its key (which the window takes before GTK's input method would begin a
    // character code with it) and read to its end, the player goes by itself.
    await click(driver, SEL.editorFor(ctx.doc))
    // A real key press of the X server (the pointer over the window gives it the keyboard: there
    // is no window manager here), as the writer's keyboard sends it.
    const r = await driver.manage().window().getRect()
    execFileSync('xdotool', ['mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), 'sleep', '0.2', 'key', 'ctrl+shift+u'], {
      env: process.env,
      stdio: 'ignore',
      timeout: 5000,
    })
    await waitText(SEL.position, '^Sentence 1 of 3$', 'the reading started from the keyboard')
    await waitText(SEL.position, '^Sentence 3 of 3$', 'the last sentence read')
    await waitGone(driver, SEL.player, { timeout: 30000 })
  }],

  ['the read-aloud settings in Language & AI Packs choose a voice per language', async () => {
    await openSoundSettings()
    const heading = await inPage(driver, `return document.querySelector('#settings-heading').textContent.trim()`)
    assert.equal(heading, 'Language & AI Packs')
    const en = await waitUsable(driver, tid('voice-en'))
    const options = await inPage(driver, `return [...document.querySelector(arguments[0]).options].map((o) => o.textContent.trim())`, tid('voice-en'))
    // The default names the voice of the writer's region, as a writer would say it: with no
    // region in the system locale, the language's standard voice, never the engine's first.
    assert.match(options[0], /^Default \(English \((United Kingdom|United States)\)\)$/, options.join(', '))
    const values = await inPage(driver, `return [...document.querySelector(arguments[0]).options].map((o) => o.value)`, tid('voice-en'))
    assert.ok(values.includes('English (America)'), values.join(', '))
    assert.ok(options.includes('English (United States)'), options.join(', '))
    assert.ok(!options.some((o) => o.startsWith('Spanish') || o.startsWith('Default (English (Caribbean')), options.join(', '))
    const es = await inPage(driver, `return [...document.querySelector(arguments[0]).options].map((o) => o.textContent.trim())`, tid('voice-es'))
    assert.ok(es[0].startsWith('Default (Spanish'), es[0])
    assert.equal(await en.isEnabled(), true)
    // A select opens a native popup here: the choice is made as the page's own change.
    await inPage(
      driver,
      `const select = document.querySelector(arguments[0]);
       select.value = 'English (America)';
       select.dispatchEvent(new Event('change'));
       return true`,
      tid('voice-en'),
    )
    await waitInPage(driver, 'the saved voice', `const s = await window.__VANTREL__.invoke('plugin:store|get', {path: 'settings.json', key: 'readAloud.voices'}); return s && s.en === 'English (America)'`)
    await shot('sound-settings-en')
    await closeSettings()
  }],

  ['the natural voices install from 127.0.0.1: progress, then ready with their speed', async () => {
    await openSoundSettings()
    await waitFor(driver, SEL.naturalStatus, { text: 'Status: Not installed' })
    await click(driver, SEL.naturalInstall, { text: 'Install natural voices' })
    // The runtime archive is held half-sent: the install is under way until this step lets it go.
    await waitFor(driver, SEL.naturalProgress)
    const under = await waitText(SEL.naturalStatus, '^Downloading [0-9]+%$', 'the download under way')
    assert.ok(Number(under.match(/[0-9]+/)[0]) < 100, under)
    await shot('natural-voices-downloading')
    releaseRuntime()
    await waitInPage(driver, 'the natural voices ready', `const el = document.querySelector(arguments[0]); return el && el.dataset.kind === 'ready'`, {
      args: [SEL.naturalStatus],
      timeout: 60000,
    })
    await waitGone(driver, SEL.naturalProgress)
    await waitText(SEL.naturalStatus, '^Status: Ready$', 'the ready status')
    await waitText(SEL.naturalSpeed, '^Reads ([0-9]+\\.[0-9]× faster|slower) than real time on this computer\\.$', 'the speed line')
    assert.ok(existsSync(join(naturalFolder, 'installed.json')))
    assert.ok(existsSync(join(naturalFolder, 'libonnxruntime.so')))
    // The voice lists offer the natural voices now.
    await waitInPage(
      driver,
      'the natural voices in the voice list',
      `return [...document.querySelector(arguments[0]).options].some((o) => o.value === 'natural:F1' && o.textContent.trim() === 'Natural voice F1')`,
      { args: [tid('voice-en')] },
    )
    await shot('natural-voices-ready')
    ctx.natural = true
  }],

  ['the document is read aloud with a natural voice, each sentence lit up, and exported with it', async () => {
    needs('doc', 'natural')
    await inPage(
      driver,
      `const select = document.querySelector(arguments[0]);
       select.value = 'natural:F1';
       select.dispatchEvent(new Event('change'));
       return true`,
      tid('voice-en'),
    )
    await waitInPage(driver, 'the saved natural voice', `const s = await window.__VANTREL__.invoke('plugin:store|get', {path: 'settings.json', key: 'readAloud.voices'}); return s && s.en === 'natural:F1'`)
    await closeSettings()
    // Which engine speaks each sentence: the sample rate of each WAV the page plays (the system
    // voices speak at 22,050 Hz, the test model at its own rate).
    await inPage(
      driver,
      `const proto = BaseAudioContext.prototype; const real = proto.decodeAudioData;
       window.__rates = [];
       proto.decodeAudioData = function (bytes, ...rest) {
         window.__rates.push(new DataView(bytes).getUint32(24, true));
         return real.call(this, bytes, ...rest);
       };
       return true`,
    )
    await click(driver, SEL.editorFor(ctx.doc))
    await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.HOME).keyUp(Key.CONTROL).perform()
    await click(driver, SEL.readButton)
    await waitFor(driver, SEL.player)
    await waitText(SEL.position, '^Sentence 1 of 3$', 'the first sentence read')
    await waitInPage(driver, 'the first sentence lit up', `const h = CSS.highlights.get('read-aloud'); return !!h && String([...h][0]) === 'The rain fell all night.'`)
    await shot('read-aloud-natural')
    await waitText(SEL.position, '^Sentence 2 of 3$', 'the second sentence read')
    await waitInPage(driver, 'the second sentence lit up', `return String([...CSS.highlights.get('read-aloud')][0]) === 'Nobody slept.'`)
    await click(driver, SEL.stop)
    await waitGone(driver, SEL.player)
    assert.equal(await inPage(driver, `return CSS.highlights.has('read-aloud')`), false)
    const modelRate = JSON.parse(readFileSync(join(modelDir, 'onnx/tts.json'), 'utf8')).ae.sample_rate
    const rates = await inPage(driver, `return window.__rates`)
    assert.ok(rates.length >= 2 && rates.every((r) => r === modelRate), `${rates.join(', ')}`)
    // The same voice exports the document into one WAV file at the model's rate.
    const exported = join(exportsDir, 'natural.wav')
    await click(driver, SEL.editorFor(ctx.doc))
    await answerDialogs(driver, [exported])
    await runFromPalette(driver, 'Export as audio')
    await waitFor(driver, SEL.exported, { timeout: 60000 })
    const wav = readFileSync(exported)
    assert.equal(wav.toString('latin1', 0, 4), 'RIFF')
    assert.equal(wav.readUInt32LE(24), modelRate)
    assert.equal(wav.readUInt32LE(40), wav.length - 44)
    // Three sentences and the two 300 ms gaps between them.
    assert.ok(wav.readUInt32LE(40) / 2 > 0.6 * modelRate, `${wav.readUInt32LE(40)} bytes`)
    await click(driver, `${SEL.player} button`)
    await waitGone(driver, SEL.player)
    // The next steps read and export with the system voice again.
    await openSoundSettings()
    await inPage(
      driver,
      `const select = document.querySelector(arguments[0]);
       select.value = 'English (America)';
       select.dispatchEvent(new Event('change'));
       return true`,
      tid('voice-en'),
    )
    await waitInPage(driver, 'the system voice saved again', `const s = await window.__VANTREL__.invoke('plugin:store|get', {path: 'settings.json', key: 'readAloud.voices'}); return s && s.en === 'English (America)'`)
    await closeSettings()
  }],

  ['an export is cancelled and leaves nothing; the next one finishes into a WAV file', async () => {
    needs('doc')
    // A chapter long enough that the export is still running when the writer cancels, even on a fast
    // machine; it is taken out again before the export that finishes.
    const editor = SEL.editorFor(ctx.doc)
    const insertAtEnd = (html) =>
      inPage(
        driver,
        `const ed = document.querySelector(arguments[0]).editor; const from = ed.state.doc.content.size;
         ed.commands.insertContentAt(from, arguments[1]); return from`,
        editor,
        html,
      )
    const lines = (n) => Array.from({ length: n }, (_, i) => `Line ${i + 1} of the long chapter is read here.`).join(' ')
    const from = await insertAtEnd(`<p>${lines(3000)}</p>`)
    const cancelled = join(exportsDir, 'cancelled.wav')
    await click(driver, editor)
    await answerDialogs(driver, [cancelled])
    await runFromPalette(driver, 'Export as audio')
    await waitText(SEL.exporting, '^Exporting audio… [1-9][0-9]* of 3003 sentences$', 'the export under way')
    await shot('read-aloud-exporting')
    await click(driver, SEL.exportCancel)
    await waitGone(driver, SEL.player, { timeout: 30000 })
    assert.equal(existsSync(cancelled), false)
    await inPage(
      driver,
      `const ed = document.querySelector(arguments[0]).editor; ed.commands.deleteRange({ from: arguments[1], to: ed.state.doc.content.size }); return true`,
      editor,
      from,
    )
    await insertAtEnd(`<p>${lines(300)}</p>`)

    const done = join(exportsDir, 'Chapter One.wav')
    await click(driver, SEL.editorFor(ctx.doc))
    await answerDialogs(driver, [done])
    await runFromPalette(driver, 'Export as audio')
    await waitFor(driver, SEL.exported, { timeout: 60000 })
    await shot('read-aloud-exported')
    const wav = readFileSync(done)
    assert.equal(wav.toString('latin1', 0, 4), 'RIFF')
    assert.equal(wav.readUInt32LE(24), 22050)
    assert.equal(wav.readUInt32LE(40), wav.length - 44)
    // At about a second a sentence, the 303 sentences and their gaps last minutes.
    assert.ok(wav.length / 44100 > 200, `${wav.length / 44100} s`)
    const soxi = execFileSync('soxi', ['-D', done]).toString().trim()
    assert.ok(Number(soxi) > 200, soxi)
    await click(driver, `${SEL.player} button`)
    await waitGone(driver, SEL.player)
  }],

  ['switching ambient sounds on installs the bundle from 127.0.0.1', async () => {
    await openSoundSettings()
    const box = await waitUsable(driver, SEL.ambientEnabled)
    await box.click()
    await waitInPage(driver, 'the bundle ready', `const el = document.querySelector(arguments[0]); return el && el.dataset.kind === 'ready'`, {
      args: [SEL.ambientStatus],
      timeout: 60000,
    })
    await shot('sound-settings-ambient-ready')
    await click(driver, SEL.openMixer)
    await waitFor(driver, SEL.mixer)
    ctx.ready = true
  }],

  ['the mixer plays a preset, saves it as a mix and plays the saved mix', async () => {
    needs('ready')
    await click(driver, '[data-preset="rainy_night"]')
    const presets = (await invokeInPage(driver, 'ambient_sounds_get_presets', { lang: 'en' })).ok
    const preset = presets.find((p) => p.id === 'rainy_night')
    const expected = preset.sounds.map((s) => [s.id, Math.round(s.volume * 100)]).sort()
    await waitSounding(expected, 'the preset playing')
    await shot('ambient-mixer-preset')
    await typeInto(driver, SEL.mixName, 'Evening', { clear: true })
    await click(driver, SEL.mixSave)
    await waitFor(driver, '[data-mix="Evening"]')
    // Another preset, then the saved mix: it plays again exactly as saved.
    const other = presets.find((p) => p.id === 'cafe_focus')
    await click(driver, '[data-preset="cafe_focus"]')
    await waitSounding(other.sounds.map((s) => [s.id, Math.round(s.volume * 100)]).sort(), 'the other preset playing')
    await click(driver, '[data-mix="Evening"]')
    await waitSounding(expected, 'the saved mix playing')
    // Pause all, then play all again.
    await click(driver, SEL.playAll, { text: 'Pause all' })
    await waitSounding([], 'every sound paused')
    await click(driver, SEL.playAll, { text: 'Play all' })
    await waitSounding(expected, 'every sound playing again')
    ctx.mix = expected
  }],

  ['the mascot pauses and plays the ambient sounds', async () => {
    needs('mix')
    await inPage(driver, `window.__VANTREL__.__deliver('mascot-action', { navigate: 'ambientSoundsStop' }); return true`)
    await waitSounding([], 'the mascot paused the sounds')
    await inPage(driver, `window.__VANTREL__.__deliver('mascot-action', { navigate: 'ambientSoundsPlay' }); return true`)
    await waitSounding(ctx.mix, 'the mascot played the sounds')
    await click(driver, `${SEL.mixer} .close`)
    await waitGone(driver, SEL.mixer)
  }],

  ['the mixer and the sound settings in Spanish', async () => {
    needs('ready')
    await invokeInPage(driver, 'plugin:store|set', { path: 'settings.json', key: 'locale', value: 'es' })
    await invokeInPage(driver, 'plugin:store|save', { path: 'settings.json' })
    await driver.navigate().refresh()
    await waitInPage(driver, 'the page in Spanish', `return document.documentElement.lang === 'es'`)
    await settled(driver)
    await inPage(driver, `window.__VANTREL__.__deliver('mascot-action', { navigate: 'ambientMixer' }); return true`)
    await waitFor(driver, SEL.mixer)
    await waitFor(driver, '[data-preset="rainy_night"]', { text: 'Noche lluviosa' })
    await waitFor(driver, '[data-category="rain"] h3', { text: 'Lluvia' })
    await shot('ambient-mixer-es')
    await click(driver, `${SEL.mixer} .close`)
    await waitGone(driver, SEL.mixer)
    await openSoundSettings()
    await waitFor(driver, SEL.ambientStatus, { text: 'Estado: Listo' })
    await shot('sound-settings-es')
    await closeSettings()
  }],

  ['the natural voices in Spanish, then removed', async () => {
    needs('natural')
    // The page is in Spanish since the step before.
    await waitInPage(driver, 'the page in Spanish', `return document.documentElement.lang === 'es'`)
    await openSoundSettings()
    await waitFor(driver, SEL.naturalStatus, { text: 'Estado: Listo' })
    await waitText(SEL.naturalSpeed, '^Lee ([0-9]+\\.[0-9]× más rápido|más despacio) que el tiempo real en este equipo\\.$', 'the speed line in Spanish')
    await waitInPage(
      driver,
      'the natural voices in the Spanish voice list',
      `return [...document.querySelector(arguments[0]).options].some((o) => o.value === 'natural:F1' && o.textContent.trim() === 'Voz natural F1')`,
      { args: [tid('voice-es')] },
    )
    await inPage(driver, `document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); return true`, SEL.naturalStatus)
    await shot('natural-voices-es')
    await click(driver, SEL.naturalUninstall, { text: 'Quitar voces naturales' })
    await waitFor(driver, SEL.naturalInstall, { text: 'Instalar voces naturales' })
    await waitFor(driver, SEL.naturalStatus, { text: 'Estado: No instalado' })
    assert.equal(existsSync(join(naturalFolder, 'installed.json')), false)
    assert.equal(existsSync(join(naturalFolder, 'onnx')), false)
    assert.equal(existsSync(join(naturalFolder, 'libonnxruntime.so')), false)
    await waitInPage(
      driver,
      'the natural voices gone from the voice list',
      `const s = document.querySelector(arguments[0]); return !!s && s.options.length > 1 && ![...s.options].some((o) => o.value.startsWith('natural:'))`,
      { args: [tid('voice-es')] },
    )
    await shot('natural-voices-removed-es')
    await closeSettings()
  }],
]

await runSuite(tests, join(results, 'e2e-audio.json'), {
  start: async () => {
    const app = await startApplication(binary, iso.env)
    driver = app.driver
    return app
  },
  onFailure: async (_name, n) => {
    await screenshot(driver, results, `e2e-audio-failure-${n}`)
  },
  cleanup: () => {
    server.close()
    iso.cleanup()
  },
})
