// Opens a document popup ten times in a warm application and measures the time until the
// popup shows the document's text, then the memory an extra popup and the mascot add. With
// Debian's surf installed, surf shows the same text from a local HTML file for comparison.
import { execFileSync, spawn } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { applicationPid, treePss } from '../support/memory.mjs'
import { invokeInPage, isolatedEnvironment, sleep, startApplication, until } from '../../tests/e2e/helpers.mjs'

const binary = process.argv[2]
const TEXT = 'The lamps along the quay came on one by one, and the harbour settled into the dark.'
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function settledPss(pid) {
  await sleep(1500)
  return treePss(pid)
}

const iso = isolatedEnvironment('vantrel-bench-windows-')
const app = await startApplication(binary, iso.env, { desktopDefaults: true })
const { driver } = app
let ourOpenMs = 0
let popupKiB = 0
let mascotKiB = 0
try {
  const root = join(iso.dir, 'Bench.vantrel')
  const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Bench' })
  if (!('ok' in made)) throw new Error(JSON.stringify(made))
  const node = (await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title: 'Quay' } })).ok
  const read = await invokeInPage(driver, 'read_document_cmd', { path: node.disk_path })
  await invokeInPage(driver, 'write_document_cmd', {
    args: { path: node.disk_path, meta: { id: node.ulid, title: 'Quay' }, body: `${TEXT}\n`, expected_hash: read.ok.content_hash },
  })
  const main = await driver.getWindowHandle()
  const pid = applicationPid(binary)
  const times = []
  for (let i = 0; i < 11; i++) {
    const before = new Set(await driver.getAllWindowHandles())
    const t0 = performance.now()
    const label = await invokeInPage(driver, 'open_document_window', { projectId: root, path: node.disk_path })
    if (!('ok' in label)) throw new Error(JSON.stringify(label))
    const handle = await until('the popup', async () => (await driver.getAllWindowHandles()).find((h) => !before.has(h)) ?? null, {
      interval: 5,
    })
    await driver.switchTo().window(handle)
    await until(
      'the text shown',
      () => driver.executeScript(`return !!document.querySelector('.ProseMirror')?.textContent.includes(arguments[0])`, TEXT).catch(() => false),
      { interval: 5 },
    )
    const ms = performance.now() - t0
    if (i > 0) times.push(ms) // the first opening warms the caches
    if (i === 10) {
      // One popup open: what it adds to the process tree.
      await driver.switchTo().window(main)
      await driver.executeScript(`return 1`)
      break
    }
    await driver.executeScript(`window.__VANTREL__.invoke('plugin:window|destroy', {}); return true`).catch(() => null)
    await driver.switchTo().window(main)
    await until('the popup gone', async () => (await driver.getAllWindowHandles()).length === before.size, { interval: 10 })
  }
  ourOpenMs = median(times)
  const withPopup = await settledPss(pid)
  // A second popup of another document shows what one more costs.
  const other = (await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title: 'Pier' } })).ok
  await invokeInPage(driver, 'open_document_window', { projectId: root, path: other.disk_path })
  const withTwo = await settledPss(pid)
  popupKiB = withTwo - withPopup
  await invokeInPage(driver, 'mascot_open')
  const withMascot = await settledPss(pid)
  mascotKiB = withMascot - withTwo
  console.log(`windows open document popup to text: ${ourOpenMs.toFixed(1)} ms`)
  console.log(`windows extra popup memory: ${(popupKiB / 1024).toFixed(1)} MiB`)
  console.log(`windows mascot memory: ${(mascotKiB / 1024).toFixed(1)} MiB`)
} finally {
  await app.stop()
}

// The peer: surf showing the same text from a local HTML file.
const surf = ['/usr/bin/surf', '/usr/local/bin/surf'].find((p) => {
  try {
    readFileSync(p)
    return true
  } catch {
    return false
  }
})
if (!surf) {
  console.error('windows: surf is not installed; no comparison')
} else {
  const page = join(iso.dir, 'page.html')
  writeFileSync(page, `<!doctype html><meta charset="utf-8"><title>Quay</title><p>${TEXT}</p>`)
  const times = []
  let surfKiB = 0
  for (let i = 0; i < 6; i++) {
    const t0 = performance.now()
    const proc = spawn(surf, [`file://${page}`], { env: iso.env, stdio: 'ignore' })
    // surf sets its window title from the page once the page has loaded.
    await until('surf showing the page', () => {
      try {
        return titleShown()
      } catch {
        return false
      }
    }, { interval: 5, timeout: 30000 })
    if (i > 0) times.push(performance.now() - t0)
    if (i === 5) surfKiB = await settledPss(proc.pid)
    proc.kill('SIGTERM')
    await sleep(200)
  }
  const surfMs = median(times)
  console.log(`windows surf page to text: ${surfMs.toFixed(1)} ms`)
  console.log(`windows surf window memory: ${(surfKiB / 1024).toFixed(1)} MiB`)
  console.log(`windows ratio vs surf: ${(ourOpenMs / surfMs).toFixed(2)}`)
  console.log(`windows popup memory ratio vs surf: ${(popupKiB / surfKiB).toFixed(2)}`)
}
iso.cleanup()

/** Whether an X window named after the page exists (surf names its window after the title). */
function titleShown() {
  try {
    const out = execFileSync('xdotool', ['search', '--name', 'Quay'], { encoding: 'utf8' })
    return out.trim() !== ''
  } catch {
    return false
  }
}
