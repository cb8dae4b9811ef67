// End-to-end tests of outside agents in the real window: with the agent bridge installed in the
// data folder, the application starts its endpoint; the writer finds it running in the AI agents
// (MCP) settings, turns agents off and on again, and takes a new token; the endpoint file follows
// each step, and an agent's raw request is admitted only with the token of the moment.
//   node agents.e2e.mjs <results folder> <path to the vantrel executable>
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  click,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  runSuite,
  screenshot,
  startApplication,
  suiteArguments,
  tid,
  waitFor,
  waitInPage,
  waitUsable,
  until,
} from './helpers.mjs'

const { results, binary } = suiteArguments('agents.e2e.mjs')

const SEL = {
  settings: tid('settings-screen'),
  category: '[data-category="mcp"]',
  status: tid('mcp-status'),
  enabled: tid('mcp-enabled'),
  newToken: tid('mcp-new-token'),
}

const iso = isolatedEnvironment('vantrel-e2e-agents-')
const data = join(iso.env.XDG_DATA_HOME, 'com.vantrel.app')
const endpointFile = join(data, 'mcp', 'endpoint.json')
// Installed as the installer leaves it: the bridge program and its version file.
mkdirSync(join(data, 'mcp', 'bin'), { recursive: true })
copyFileSync(join(dirname(binary), 'vantrel-mcp'), join(data, 'mcp', 'bin', 'vantrel-mcp'))
writeFileSync(join(data, 'mcp', 'bin', 'VERSION'), '0.1.0')

let driver
const shot = (name) => screenshot(driver, results, name)

async function waitStatus(text) {
  return waitInPage(
    driver,
    `the status "${text}"`,
    `const el = document.querySelector(arguments[0]); return el && el.textContent.trim() === arguments[1]`,
    { args: [SEL.status, text] },
  )
}

/** A raw hello to the endpoint the file names, with that file's token or another. */
async function hello(endpoint, token) {
  const res = await fetch(`http://127.0.0.1:${endpoint.port}/v1/hello`, {
    method: 'POST',
    headers: {
      authorization: `Bearer ${token}`,
      'x-vantrel-mcp-protocol': '1',
      'content-type': 'application/json',
    },
    body: JSON.stringify({ client: 'e2e' }),
  })
  return res.status
}

const tests = [
  ['the AI agents settings show the running endpoint, and the switch stops and starts it', async () => {
    await until('the endpoint file', () => existsSync(endpointFile))
    const first = JSON.parse(readFileSync(endpointFile, 'utf8'))
    assert.equal(await hello(first, first.token), 200)

    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.settings)
    await click(driver, SEL.category)
    await waitStatus('Running')
    await shot('agents-settings-running')

    await waitUsable(driver, SEL.enabled)
    await click(driver, SEL.enabled)
    await waitStatus('Off')
    await until('the endpoint file removed', () => !existsSync(endpointFile))
    await shot('agents-settings-off')

    await waitUsable(driver, SEL.enabled)
    await click(driver, SEL.enabled)
    await waitStatus('Running')
    await until('the endpoint file back', () => existsSync(endpointFile))
  }],

  ['a new token replaces the old one for agents', async () => {
    const before = JSON.parse(readFileSync(endpointFile, 'utf8'))
    await waitUsable(driver, SEL.newToken)
    await click(driver, SEL.newToken)
    const after = await until('a new endpoint file', () => {
      if (!existsSync(endpointFile)) return null
      const now = JSON.parse(readFileSync(endpointFile, 'utf8'))
      return now.token !== before.token ? now : null
    })
    assert.equal(await hello(after, after.token), 200)
    assert.equal(await hello(after, before.token), 401)
    await waitStatus('Running')
  }],

  ['the category in Spanish', async () => {
    const set = await invokeInPage(driver, 'plugin:store|set', { path: 'settings.json', key: 'locale', value: 'es' })
    assert.ok('ok' in set, JSON.stringify(set))
    await invokeInPage(driver, 'plugin:store|save', { path: 'settings.json' })
    await driver.navigate().refresh()
    await waitInPage(driver, 'the page in Spanish', `return document.documentElement.lang === 'es'`)
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.settings)
    await click(driver, SEL.category)
    await waitStatus('En marcha')
    await shot('agents-settings-es')
  }],
]

await runSuite(tests, join(results, 'e2e-agents.json'), {
  start: async () => {
    const app = await startApplication(binary, iso.env)
    driver = app.driver
    return app
  },
  onFailure: async (_name, n) => {
    await screenshot(driver, results, `e2e-agents-failure-${n}`)
  },
  cleanup: () => iso.cleanup(),
})
