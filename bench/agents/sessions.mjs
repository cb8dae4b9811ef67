// 100 agent sessions at once against the endpoint the test driver starts: each says hello, leaves
// an events poll waiting, creates a document of its own and reads it 20 times. Every answer must
// be its own document's text (no lost or crossed answers); the figures are the read calls' p50 and
// p99 round trips. Prints "<benchmark> <figure>: <value> <unit>" lines.
//   node sessions.mjs <path to vantrel-invoke>
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startDriver } from './driver.mjs'

const SESSIONS = 100
const READS = 20
const driverPath = process.argv[2]
const dir = mkdtempSync(join(tmpdir(), 'vantrel-bench-agents-'))
const driver = await startDriver(driverPath, dir)
const { command, headers, base, post } = driver

const made = await command('create_project_cmd', { path: join(dir, 'Bench.vantrel'), name: 'Bench' })
if (!('ok' in made)) throw new Error(JSON.stringify(made))
await command('agent_report_project', { open: true })
await command('agent_set_permission', { level: 'allow_edits' })

const latencies = []
let lost = 0
const polls = []
async function session(i) {
  const { session } = await post('/v1/hello', { client: `bench-${i}` })
  const poll = fetch(`${base}/v1/events?session=${session}`, { headers }).then((r) => r.json()).catch(() => null)
  polls.push(poll)
  const text = `Document ${i} of the benchmark.`
  const created = await post('/v1/call', { session, tool: 'create_item', args: { title: `Doc ${i}`, text } })
  if (!created.ok) throw new Error(JSON.stringify(created))
  for (let n = 0; n < READS; n++) {
    const start = process.hrtime.bigint()
    const read = await post('/v1/call', { session, tool: 'read_document', args: { item: created.ok.id } })
    latencies.push(Number(process.hrtime.bigint() - start) / 1e6)
    if (!read.ok || read.ok.body.trim() !== text || read.ok.id !== created.ok.id) lost++
  }
  return session
}
const sessions = await Promise.all(Array.from({ length: SESSIONS }, (_, i) => session(i)))
await Promise.all(sessions.map((s) => post('/v1/bye', { session: s })))
await Promise.all(polls)
await driver.end()
rmSync(dir, { recursive: true, force: true })

latencies.sort((a, b) => a - b)
const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))]
console.log(`agents 100 sessions read_document p50: ${at(0.5).toFixed(2)} ms`)
console.log(`agents 100 sessions read_document p99: ${at(0.99).toFixed(2)} ms`)
console.log(`agents 100 sessions lost or crossed answers: ${lost} count`)
console.log(`agents 100 sessions calls: ${latencies.length} count`)
