// End-to-end tests of the local assistant in the real window, with a stand-in model server packed
// as the runtime archive and served from 127.0.0.1 with its real digest: the writer installs the
// assistant from its settings (consent, progress), finds the catalogue and the models on this
// computer, downloads one and deletes another, indexes the project, asks a question in the chat
// panel beside the editor and watches the answer grow with its source, and runs an action the
// assistant proposes; then the same screens in Spanish, and uninstalling.
//   node assistant.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, copyFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  Skip,
  answerDialogs,
  click,
  freePort,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  runSuite,
  screenshot,
  startApplication,
  suiteArguments,
  textOf,
  tid,
  typeInto,
  until,
  waitFor,
  waitGone,
  waitInPage,
  waitUsable,
} from './helpers.mjs'

const { results, binary } = suiteArguments('assistant.e2e.mjs')

const SEL = {
  settings: tid('settings-screen'),
  category: '[data-category="assistant"]',
  status: tid('assistant-status'),
  consent: tid('assistant-consent'),
  install: tid('assistant-install'),
  installing: tid('assistant-installing'),
  progress: tid('assistant-progress'),
  installed: tid('assistant-installed'),
  chatModel: tid('assistant-chat-model'),
  pull: tid('assistant-pull'),
  localModel: (name) => `[data-testid="assistant-local-model"][data-model="${name}"]`,
  deleteModel: (name) => `[data-testid="assistant-local-model"][data-model="${name}"] [data-testid="assistant-delete-model"]`,
  chunkCount: tid('assistant-chunk-count'),
  reindex: tid('assistant-reindex'),
  toggle: tid('assistant-toggle'),
  panel: tid('assistant-panel'),
  input: tid('assistant-input'),
  send: tid('assistant-send'),
  turn: tid('assistant-turn'),
  action: tid('assistant-action'),
  newDocument: '[data-action="new-document"]',
}

const iso = isolatedEnvironment('vantrel-e2e-assistant-')
const root = join(iso.dir, 'books', 'Lighthouse.vantrel')
const serverLog = join(iso.dir, 'model-server-log')
mkdirSync(serverLog, { recursive: true })

// The runtime archive: the stand-in as bin/ollama in a tar compressed with zstd.
const standin = join(dirname(binary), '..', 'standin-ollama', 'ollama')
const pack = join(iso.dir, 'pack')
mkdirSync(join(pack, 'bin'), { recursive: true })
let archive = null
if (existsSync(standin)) {
  copyFileSync(standin, join(pack, 'bin', 'ollama'))
  execFileSync('tar', ['--zstd', '-cf', join(iso.dir, 'runtime.tar.zst'), '-C', pack, 'bin'])
  archive = readFileSync(join(iso.dir, 'runtime.tar.zst'))
}
const requests = []
const downloads = createServer((req, res) => {
  requests.push(req.url)
  if (archive && req.url.endsWith('/ollama-linux-amd64.tar.zst')) {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': archive.length })
    res.end(archive)
  } else {
    res.writeHead(404)
    res.end()
  }
})
await new Promise((resolve) => downloads.listen(0, '127.0.0.1', resolve))
const modelPort = await freePort()

const env = {
  ...iso.env,
  VANTREL_OLLAMA_HOST: `http://127.0.0.1:${modelPort}`,
  VANTREL_OLLAMA_DOWNLOAD_BASE: `http://127.0.0.1:${downloads.address().port}`,
  VANTREL_OLLAMA_SHA256: archive ? createHash('sha256').update(archive).digest('hex') : '',
  // The model server the application starts inherits these: a model already there, pulls and
  // answers slow enough to watch them progress.
  STANDIN_OLLAMA_LOG: serverLog,
  STANDIN_OLLAMA_MODELS: 'old-draft:1b',
  STANDIN_OLLAMA_PULL_DELAY_MS: '250',
  STANDIN_OLLAMA_DELAY_MS: '120',
}

let driver
const ctx = {}
const shot = (name) => screenshot(driver, results, `e2e-${name}`)

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

async function openAssistantSettings() {
  await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
  await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
  await waitFor(driver, SEL.settings)
  await click(driver, SEL.category)
  await waitFor(driver, SEL.status)
}

async function closeSettings() {
  await click(driver, '.settings-close')
  await waitGone(driver, SEL.settings)
}

const statusKind = () => inPage(driver, `return document.querySelector(arguments[0])?.dataset.kind ?? null`, SEL.status)

/**
 * Sends `message` from the chat panel and follows the assistant's turn with an observer in the
 * page: answers every text the turn showed while its source was unset, and its final text and source.
 */
async function ask(message) {
  const before = await inPage(driver, `return document.querySelectorAll(arguments[0]).length`, SEL.turn)
  await inPage(
    driver,
    `const [sel, count] = arguments;
     window.__assistantSeen = [];
     const box = document.querySelector('.assistant-conversation');
     const note = () => {
       const turns = document.querySelectorAll(sel);
       const turn = turns[count + 1];
       if (!turn || turn.dataset.source) return;
       const text = turn.querySelector('.assistant-text').textContent.replace('▍', '');
       if (window.__assistantSeen[window.__assistantSeen.length - 1] !== text) window.__assistantSeen.push(text);
     };
     window.__assistantObserver?.disconnect();
     window.__assistantObserver = new MutationObserver(note);
     window.__assistantObserver.observe(box, { subtree: true, childList: true, characterData: true, attributes: true });
     return true`,
    SEL.turn,
    before,
  )
  await typeInto(driver, SEL.input, message, { clear: true })
  await click(driver, SEL.send)
  const done = await waitInPage(
    driver,
    `the answer to "${message}"`,
    `const turn = document.querySelectorAll(arguments[0])[arguments[1] + 1];
     return turn && turn.dataset.role === 'assistant' && turn.dataset.source
       ? { text: turn.querySelector('.assistant-text').textContent, source: turn.dataset.source } : null`,
    { args: [SEL.turn, before], timeout: 30000 },
  )
  const seen = await inPage(driver, `window.__assistantObserver.disconnect(); return window.__assistantSeen`)
  return { ...done, seen, index: before + 1 }
}

const tests = [
  ['the install panel asks for consent, shows the download and ends ready', async () => {
    if (!archive) throw new Skip('the stand-in model server is not built (tests are off)')
    await driver.get('vantrel://app/index.html')
    await waitFor(driver, tid('home-new-project'))
    await openAssistantSettings()
    await waitFor(driver, tid('assistant-install-panel'))
    assert.equal(await statusKind(), 'needs_install')
    assert.equal(await inPage(driver, `return document.querySelector(arguments[0]).disabled`, SEL.install), true)
    await shot('assistant-install')

    await click(driver, SEL.consent)
    await click(driver, SEL.install)
    await waitFor(driver, SEL.installing)
    // The chat model's pull reports its progress.
    await waitInPage(
      driver,
      'a download under way with its share',
      `const bar = document.querySelector(arguments[0]); return bar && bar.value > 0 && bar.value < 100`,
      { args: [SEL.progress], timeout: 30000 },
    )
    assert.match(await textOf(driver, SEL.status), /^Downloading… \d+ MB of \d+ MB$/)
    await shot('assistant-install-progress')
    await waitFor(driver, SEL.installed, { timeout: 30000 })
    // The run ends with the search model on the server as well.
    await waitFor(driver, SEL.localModel('nomic-embed-text'), { timeout: 30000 })
    await waitInPage(driver, 'the assistant ready', `return document.querySelector(arguments[0])?.dataset.kind === 'ready'`, {
      args: [SEL.status],
    })
    assert.ok(requests.some((u) => u === '/v0.30.10/ollama-linux-amd64.tar.zst'), JSON.stringify(requests))
    ctx.installed = true
  }],

  ['the models panel lists the catalogue and the local models, pulls one and deletes another', async () => {
    needs('installed')
    for (const name of ['qwen3:1.7b', 'nomic-embed-text', 'old-draft:1b']) await waitFor(driver, SEL.localModel(name))
    const options = await inPage(driver, `return [...document.querySelector(arguments[0]).options].map((o) => o.value)`, SEL.chatModel)
    assert.deepEqual(options, [
      'qwen3:1.7b', 'qwen3:4b', 'qwen3:8b', 'qwen3:14b', 'gemma3:4b', 'gemma3:12b', 'llama3.2:3b',
      'mistral-small3.1:24b', 'deepseek-r1:7b', 'deepseek-r1:14b',
    ])
    // The choice list is a native menu WebDriver cannot open: the choice is made as its change.
    await waitUsable(driver, SEL.chatModel)
    await inPage(
      driver,
      `const sel = document.querySelector(arguments[0]); sel.value = 'gemma3:4b'; sel.dispatchEvent(new Event('change')); return true`,
      SEL.chatModel,
    )
    await waitInPage(driver, 'gemma3:4b chosen', `return document.querySelector(arguments[0]).value === 'gemma3:4b'`, { args: [SEL.chatModel] })
    await click(driver, SEL.pull)
    await waitInPage(
      driver,
      'the pull under way',
      `const bar = document.querySelector(arguments[0]); return bar && bar.value > 0`,
      { args: [SEL.progress], timeout: 30000 },
    )
    await waitFor(driver, SEL.localModel('gemma3:4b'), { timeout: 30000 })
    await waitUsable(driver, SEL.pull)
    assert.equal(await statusKind(), 'ready')

    await answerDialogs(driver, [true])
    await click(driver, SEL.deleteModel('old-draft:1b'))
    await waitGone(driver, SEL.localModel('old-draft:1b'))
    const left = await inPage(driver, `return [...document.querySelectorAll('[data-testid="assistant-local-model"]')].map((e) => e.dataset.model)`)
    assert.deepEqual(left.sort(), ['gemma3:4b', 'nomic-embed-text', 'qwen3:1.7b'])
    await shot('assistant-models')
    await closeSettings()
    ctx.models = true
  }],

  ['the project is indexed, and a question in the chat panel grows as it streams and shows its source', async () => {
    needs('models')
    const created = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Lighthouse', language: 'en' })
    assert.ok('ok' in created, JSON.stringify(created))
    writeFileSync(
      join(root, 'keeper-notes.md'),
      'Mara keeps the lighthouse on the northern cape. Every night she climbs the hundred steps to light the lamp, ' +
        'and every morning she writes the weather into the logbook her father left her.\n',
    )
    await inPage(driver, `await window.__router.push({ name: 'project', params: { id: arguments[0] } }); return true`, root)
    await waitFor(driver, SEL.newDocument)

    await openAssistantSettings()
    await click(driver, SEL.reindex)
    await waitInPage(
      driver,
      'the passages counted',
      `return /^\\d+ passages of your writing are indexed\\.$/.test(document.querySelector(arguments[0]).textContent.trim())`,
      { args: [SEL.chunkCount], timeout: 30000 },
    )
    await closeSettings()

    await click(driver, SEL.toggle)
    await waitFor(driver, SEL.panel)
    const answer = await ask('Who keeps the lighthouse?')
    assert.equal(answer.source, 'llm')
    // Grounded: the model read the writer's passage.
    assert.match(answer.text, /^I read [1-5] excerpts\. You asked: Who keeps the lighthouse\?$/)
    const prompt = JSON.parse(readFileSync(join(serverLog, 'last_chat.json'), 'utf8'))
    assert.match(prompt.messages[0].content, /source: keeper-notes\.md\]\nMara keeps the lighthouse/)
    // The answer grew piece by piece before the reply was in.
    const partial = answer.seen.filter((t) => t !== '' && t !== answer.text)
    assert.ok(partial.length >= 3, `texts seen while streaming: ${JSON.stringify(answer.seen)}`)
    for (let i = 1; i < partial.length; i++) assert.ok(partial[i].startsWith(partial[i - 1]), JSON.stringify(partial))
    assert.ok(answer.text.startsWith(partial[partial.length - 1]))
    const label = await inPage(driver, `return document.querySelectorAll(arguments[0])[arguments[1]].querySelector('.assistant-source').textContent`, SEL.turn, answer.index)
    assert.equal(label, 'From your local model')
    await shot('assistant-chat')
    ctx.chat = true
  }],

  ['an action the model proposes runs only when the writer presses it', async () => {
    needs('chat')
    const answer = await ask('call open_settings')
    assert.deepEqual([answer.source, answer.text], ['llm', 'Open Settings'])
    const button = await waitUsable(driver, `${SEL.action}[data-action="open_settings"]`)
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, SEL.settings), false)
    await button.click()
    await waitFor(driver, SEL.settings)
    assert.equal((await textOf(driver, '#settings-heading')).trim(), 'Appearance & Fonts')
    await closeSettings()
    await waitFor(driver, tid('assistant-action-outcome'), { text: 'Open Settings' })
    assert.equal(await inPage(driver, `return document.querySelector(arguments[0]).disabled`, `${SEL.action}[data-action="open_settings"]`), true)
  }],

  ['the chat panel and the assistant settings in Spanish', async () => {
    needs('chat')
    const set = await invokeInPage(driver, 'plugin:store|set', { path: 'settings.json', key: 'locale', value: 'es' })
    assert.ok('ok' in set, JSON.stringify(set))
    await invokeInPage(driver, 'plugin:store|save', { path: 'settings.json' })
    await driver.navigate().refresh()
    await waitInPage(driver, 'the page in Spanish', `return document.documentElement.lang === 'es'`)
    await waitFor(driver, SEL.newDocument)
    await click(driver, SEL.toggle)
    await waitFor(driver, SEL.panel)
    await waitFor(driver, SEL.status, { text: 'Listo' })
    const answer = await ask('abrir ajustes')
    assert.equal(answer.source, 'llm')
    await waitFor(driver, `${SEL.action}[data-action="open_settings"]`, { text: 'Abrir Ajustes' })
    await waitFor(driver, `${SEL.turn} .assistant-source`, { text: 'De tu modelo local' })
    await shot('assistant-chat-es')
    await openAssistantSettings()
    await waitFor(driver, SEL.chunkCount, { text: /pasajes de tu texto están indexados/ })
    await shot('assistant-models-es')

    // Uninstalling asks first, then offers the install again; the models stay on the server.
    await answerDialogs(driver, [true])
    await click(driver, tid('assistant-uninstall'))
    await waitFor(driver, tid('assistant-install-panel'))
    await waitFor(driver, SEL.status, { text: 'No instalado' })
    assert.equal(await inPage(driver, `return document.querySelector(arguments[0]).disabled`, SEL.install), true)
    await shot('assistant-install-es')
    await closeSettings()
    await waitFor(driver, `${SEL.panel} ${SEL.status}`, { text: 'No instalado' })
  }],
]

/** Ends the model server the application started (it outlives the application by design). */
function stopModelServer() {
  try {
    const { pid } = JSON.parse(readFileSync(join(serverLog, 'env.json'), 'utf8'))
    if (pid) process.kill(pid, 'SIGTERM')
  } catch {}
}

await runSuite(tests, join(results, 'e2e-assistant.json'), {
  start: async () => {
    const app = await startApplication(binary, env)
    driver = app.driver
    return app
  },
  onFailure: async (_name, n) => {
    await screenshot(driver, results, `e2e-assistant-failure-${n}`)
  },
  cleanup: async () => {
    stopModelServer()
    await new Promise((resolve) => downloads.close(resolve))
    iso.cleanup()
  },
})
