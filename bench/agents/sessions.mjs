// 100 agent sessions at once against the endpoint the test driver starts: each says hello, leaves
// an events poll waiting and creates a document of its own; then all read their documents 20 times
// each, at once. Every answer must be its own document's text (no lost or crossed answers); the
// figures are the read calls' p50 and p99 round trips. Prints "<benchmark> <figure>: <value> <unit>" lines.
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
const { command, post, get } = driver

const made = await command('create_project_cmd', { path: join(dir, 'Bench.vantrel'), name: 'Bench' })
if (!('ok' in made)) throw new Error(JSON.stringify(made))
await command('agent_report_project', { open: true })
await command('agent_set_permission', { level: 'allow_edits' })

const latencies = []
let lost = 0
const polls = []
// Each session's document is made before any read is timed: a creation holds the binder while it
// writes its files, and reads timed meanwhile would measure the creations.
async function open(i) {
  const { session } = await post('/v1/hello', { client: `bench-${i}` })
  polls.push(get(`/v1/events?session=${session}`).catch(() => null))
  const text = `Document ${i} of the benchmark.`
  const created = await post('/v1/call', { session, tool: 'create_item', args: { title: `Doc ${i}`, text } })
  if (!created.ok) throw new Error(JSON.stringify(created))
  return { session, text, id: created.ok.id }
}
async function reads({ session, text, id }) {
  for (let n = 0; n < READS; n++) {
    const start = process.hrtime.bigint()
    const read = await post('/v1/call', { session, tool: 'read_document', args: { item: id } })
    latencies.push(Number(process.hrtime.bigint() - start) / 1e6)
    if (!read.ok || read.ok.body.trim() !== text || read.ok.id !== id) lost++
  }
  return session
}
const opened = await Promise.all(Array.from({ length: SESSIONS }, (_, i) => open(i)))
const sessions = await Promise.all(opened.map(reads))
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
