// tools/call round trip through the bridge (vantrel-mcp, started over stdio by the official MCP
// client SDK, talking to the test driver's endpoint), against the SDK's own stdio server answering
// the same tool with a constant. Both are timed by the same client, call after call.
//   node bridge.mjs <build dir> <tests/e2e folder, which holds the SDK>
import { mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { appData, driverEnv, median, startDriver } from './driver.mjs'

const [build, e2e] = process.argv.slice(2).map((p) => resolve(p))
const require = createRequire(join(e2e, 'package.json'))
const { Client } = require('@modelcontextprotocol/sdk/client/index.js')
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js')
const WARM = 50
const CALLS = 500

// Median of CALLS tools/call round trips of vantrel_status; answers it with the last answer's text.
async function roundTrip(command, args, env) {
  const client = new Client({ name: 'bench', version: '1.0.0' })
  await client.connect(new StdioClientTransport({ command, args, env, stderr: 'ignore' }))
  const times = []
  let text
  try {
    for (let i = 0; i < WARM + CALLS; i++) {
      const start = process.hrtime.bigint()
      const r = await client.callTool({ name: 'vantrel_status', arguments: {} })
      if (i >= WARM) times.push(Number(process.hrtime.bigint() - start) / 1e6)
      if (r.isError) throw new Error(`${command}: ${JSON.stringify(r)}`)
      text = r.content[0].text
    }
  } finally {
    await client.close()
  }
  return { p50: median(times), text }
}

const dir = mkdtempSync(join(tmpdir(), 'vantrel-bench-bridge-'))
let driver = null
try {
  driver = await startDriver(join(build, 'bin', 'vantrel-invoke'), dir, { bridge: join(build, 'bin', 'vantrel-mcp') })
  const ours = await roundTrip(join(appData(dir), 'mcp', 'bin', 'vantrel-mcp'), [], driverEnv(dir))
  const theirs = await roundTrip(process.execPath, [join(import.meta.dirname, 'constant-server.mjs'), e2e, ours.text], process.env)
  if (theirs.text !== ours.text) throw new Error(`the constant server answers ${theirs.text}, the bridge ${ours.text}`)
  console.log(`agents bridge tools/call p50: ${ours.p50.toFixed(3)} ms`)
  console.log(`agents bridge tools/call sdk server p50: ${theirs.p50.toFixed(3)} ms`)
  console.log(`agents bridge tools/call ratio vs sdk server: ${(ours.p50 / theirs.p50).toFixed(2)}`)
} finally {
  if (driver) await driver.end()
  rmSync(dir, { recursive: true, force: true })
}
