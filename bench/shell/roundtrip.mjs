// Median round trip of get_app_version through the real bridge, timed in the page.
import { spawn } from 'node:child_process'
import { createServer } from 'node:net'
import { createRequire } from 'node:module'
import { join } from 'node:path'

const require = createRequire(join(process.env.NODE_PATH, 'x.js'))
const { Builder, Capabilities } = require('selenium-webdriver')
const binary = process.argv[2]

const port = await new Promise((resolve) => {
  const srv = createServer()
  srv.listen(0, '127.0.0.1', () => {
    const p = srv.address().port
    srv.close(() => resolve(p))
  })
})
const env = { ...process.env, VANTREL_ALLOW_AUTOMATION: '1' }
const wd = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], { env, stdio: 'ignore' })
let driver
try {
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) break
    } catch {}
    await new Promise((r) => setTimeout(r, 50))
  }
  const caps = new Capabilities()
  caps.set('browserName', 'Vantrel')
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] })
  driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build()
  await driver.manage().setTimeouts({ script: 120000 })
  await driver.get('vantrel://app/index.html')
  const measure = () => driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const bridge = window.__VANTREL__;
      for (let i = 0; i < 50; i++) await bridge.invoke('get_app_version', {});
      // The page's clock is coarse (about 1 ms), so calls are timed in runs of ten: the median
      // of the 100 runs, divided by ten, is the median round trip of the 1,000 calls.
      const runs = [];
      for (let r = 0; r < 100; r++) {
        const t = performance.now();
        for (let i = 0; i < 10; i++) await bridge.invoke('get_app_version', {});
        runs.push((performance.now() - t) / 10);
      }
      runs.sort((a, b) => a - b);
      return (runs[49] + runs[50]) / 2;
    })().then(done, (e) => done(-1));`)
  // The page may still be settling (its router replaces the first address): measure again then.
  let median
  for (let attempt = 1; ; attempt++) {
    try {
      median = await measure()
      break
    } catch (e) {
      if (attempt >= 3) throw e
      await new Promise((r) => setTimeout(r, 1000))
    }
  }
  if (median < 0) throw new Error('the page loop failed')
  console.log(`shell invoke round trip median: ${median.toFixed(3)} ms`)
} finally {
  try { if (driver) await driver.quit() } catch {}
  wd.kill('SIGTERM')
}
