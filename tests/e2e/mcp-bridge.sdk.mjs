// The installed MCP bridge as an outside client meets it: started over stdio by the official MCP
// client SDK (as Claude Code starts it), talking to a running Vantrel (the test driver) through
// the loopback endpoint.
// Usage: node mcp-bridge.sdk.mjs <build dir>
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, copyFileSync, writeFileSync, readFileSync, readdirSync, existsSync, rmSync, chmodSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { connect as tcpConnect } from 'node:net'
import assert from 'node:assert/strict'
import { Client } from '@modelcontextprotocol/sdk/client/index.js'
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js'
import { ResourceUpdatedNotificationSchema } from '@modelcontextprotocol/sdk/types.js'

const build = resolve(process.argv[2] ?? process.env.VANTREL_BUILD_DIR ?? 'build')
const home = mkdtempSync(join(tmpdir(), 'vantrel-bridge-'))
const data = join(home, 'com.vantrel.app')
const env = { ...process.env, XDG_DATA_HOME: home }

// "Installed": the bridge in the data folder, as the installer puts it.
const bridge = join(data, 'mcp', 'bin', 'vantrel-mcp')
mkdirSync(join(data, 'mcp', 'bin'), { recursive: true })
copyFileSync(join(build, 'bin', 'vantrel-mcp'), bridge)
chmodSync(bridge, 0o755)
writeFileSync(join(data, 'mcp', 'bin', 'VERSION'), '0.1.0')

let failures = 0
let passes = 0
async function check(name, body) {
  try {
    await body()
    passes++
    console.log(`ok - ${name}`)
  } catch (e) {
    failures++
    console.log(`not ok - ${name}\n  ${e.stack ?? e}`)
  }
}

async function connect() {
  const transport = new StdioClientTransport({ command: bridge, args: [], env, stderr: 'ignore' })
  const client = new Client({ name: 'claude-code', version: '1.0.0' })
  await client.connect(transport)
  return client
}
const text = (result) => JSON.parse(result.content[0].text)
// Fails, instead of waiting for ever, when `promise` has not settled within `ms`.
const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms).unref())])

// A driver that answers request lines one at a time and prints events. It runs with a desktop's
// usual limit of 1,024 open descriptors, hard and soft, so that a flood of connections would
// exhaust it if the endpoint let it.
function startDriver() {
  const child = spawn('bash', ['-c', 'ulimit -n 1024 && exec "$0"', join(build, 'bin', 'vantrel-invoke')],
    { env, stdio: ['pipe', 'pipe', 'ignore'] })
  const waiting = []
  const lines = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    const j = JSON.parse(line)
    lines.push(j)
    for (const w of [...waiting]) if (w.test(j)) { waiting.splice(waiting.indexOf(w), 1); w.resolve(j) }
  })
  const next = (test) => {
    const found = lines.find(test)
    if (found) { lines.splice(lines.indexOf(found), 1); return Promise.resolve(found) }
    return new Promise((res) => waiting.push({ test, resolve: (j) => { lines.splice(lines.indexOf(j), 1); res(j) } }))
  }
  return {
    child,
    async call(cmd, args = {}) {
      child.stdin.write(JSON.stringify({ cmd, args }) + '\n')
      return next((j) => 'ok' in j || 'err' in j)
    },
    event: (name) => next((j) => j.event === name),
    /** Forgets the events of this name received so far. */
    drain(name) {
      for (let i = lines.length - 1; i >= 0; i--) if (lines[i].event === name) lines.splice(i, 1)
    },
    async end() {
      child.stdin.end()
      await new Promise((res) => child.on('exit', res))
    },
  }
}

let driver = null
try {
  await check('with Vantrel not running, a tool call says so', async () => {
    const client = await connect()
    const r = await client.callTool({ name: 'vantrel_status', arguments: {} })
    assert.equal(r.isError, true)
    assert.deepEqual(text(r), {
      kind: 'not_running',
      message: 'Vantrel is not running, or agent access (MCP) is off in its settings.',
    })
    await client.close()
  })

  driver = startDriver()
  await driver.call('get_app_version')
  assert.ok(existsSync(join(data, 'mcp', 'endpoint.json')), 'the driver started the endpoint')

  await check('the client lists the 38 tools with their schemas, in catalog order', async () => {
    const client = await connect()
    assert.equal(client.getServerVersion().name, 'vantrel')
    const { tools } = await client.listTools()
    assert.equal(tools.length, 38)
    assert.equal(tools[0].name, 'vantrel_status')
    assert.equal(tools[37].name, 'create_snapshot')
    assert.deepEqual(tools[0].inputSchema, { title: 'NoArgs', type: 'object' })
    assert.deepEqual(tools.find((t) => t.name === 'show_panel').inputSchema.required, ['panel'])
    await client.close()
  })

  await check('calls reach the running Vantrel, which names the client and refuses what it must', async () => {
    driver.drain('agent-state')
    const client = await connect()
    const state = await driver.event('agent-state')
    assert.equal(state.payload.clients.at(-1).name, 'Claude Code')
    const status = await client.callTool({ name: 'vantrel_status', arguments: {} })
    assert.equal(status.isError, false)
    assert.deepEqual(status.structuredContent, { paused: false, project: null, running: true })
    assert.deepEqual(text(status), status.structuredContent)

    const unknown = await client.callTool({ name: 'Search', arguments: {} })
    assert.equal(unknown.isError, true)
    assert.deepEqual(text(unknown), { kind: 'invalid_input', message: 'unknown tool Search' })

    const noProject = await client.callTool({ name: 'list_binder', arguments: {} })
    assert.equal(text(noProject).kind, 'no_project')

    await driver.call('agent_set_paused', { paused: true })
    const paused = await client.callTool({ name: 'vantrel_status', arguments: {} })
    assert.equal(text(paused).kind, 'paused')
    await driver.call('agent_set_paused', { paused: false })
    await client.close()
  })

  await check('a subscribed resource is announced when it changes, and can be read', async () => {
    const client = await connect()
    const updated = new Promise((res) =>
      client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => res(n.params.uri)),
    )
    await client.subscribeResource({ uri: 'vantrel://project' })
    await driver.call('agent_report_project', { open: true })
    assert.equal(await updated, 'vantrel://project')
    const read = await client.readResource({ uri: 'vantrel://project' })
    assert.equal(JSON.parse(read.contents[0].text).running, true)
    await client.close()
  })

  // A project with one chapter, for the changes below.
  const projectRoot = join(home, 'Bridge.vantrel')
  assert.ok('ok' in await driver.call('create_project_cmd', { path: projectRoot, name: 'Bridge' }))
  await driver.call('agent_report_project', { open: true })
  const chapter = (await driver.call('create_node', { args: { kind: 'document', title: 'One', parent_ulid: null } })).ok
  const chapterText = () => readFileSync(join(projectRoot, chapter.disk_path), 'utf8')

  await check('a call the client abandons while the writer is asked is withdrawn and never applied', async () => {
    await driver.call('agent_set_permission', { level: 'ask' })
    const client = await connect()
    driver.drain('agent-confirm-request')
    driver.drain('agent-confirm-closed')
    const abort = new AbortController()
    const call = client.callTool({ name: 'insert_text', arguments: { item: chapter.disk_path, text: 'Abandoned.' } },
      undefined, { signal: abort.signal })
    const asked = await driver.event('agent-confirm-request')
    abort.abort('gave up')
    await assert.rejects(call)
    assert.deepEqual((await within(driver.event('agent-confirm-closed'), 20000, 'withdrawal')).payload, { id: asked.payload.id })
    // Approving it now changes nothing.
    assert.equal((await driver.call('agent_confirm_reply', { id: asked.payload.id, approved: true })).ok, false)

    // The same when the client goes away altogether.
    const other = await connect()
    other.callTool({ name: 'insert_text', arguments: { item: chapter.disk_path, text: 'Gone.' } }).catch(() => {})
    const second = await driver.event('agent-confirm-request')
    await other.close()
    assert.deepEqual((await within(driver.event('agent-confirm-closed'), 20000, 'withdrawal')).payload, { id: second.payload.id })
    assert.equal((await driver.call('agent_confirm_reply', { id: second.payload.id, approved: true })).ok, false)
    assert.ok(!chapterText().includes('Abandoned.') && !chapterText().includes('Gone.'), chapterText())
    // The writer's own later answer finds nothing, and the next change is asked as usual.
    const next = client.callTool({ name: 'insert_text', arguments: { item: chapter.disk_path, text: 'Kept.' } })
    const third = await driver.event('agent-confirm-request')
    await driver.call('agent_confirm_reply', { id: third.payload.id, approved: true })
    assert.equal((await next).isError, false)
    assert.ok(chapterText().includes('Kept.') && !chapterText().includes('Abandoned.'), chapterText())
    await client.close()
  })

  await check('a client with a progress token hears progress while the writer is asked, and keeps waiting', async () => {
    const client = await connect()
    driver.drain('agent-confirm-request')
    const progress = []
    // The time-out is shorter than the wait: only the progress reports keep the call alive.
    const call = client.callTool({ name: 'insert_text', arguments: { item: chapter.disk_path, text: ' Patient.' } },
      undefined, { onprogress: (p) => progress.push(p), resetTimeoutOnProgress: true, timeout: 8000 })
    const asked = await driver.event('agent-confirm-request')
    const started = Date.now()
    while (progress.length < 2 && Date.now() - started < 30000) await new Promise((res) => setTimeout(res, 100))
    assert.ok(progress.length >= 2, `progress reports: ${progress.length}`)
    assert.ok(progress[1].progress > progress[0].progress)
    await driver.call('agent_confirm_reply', { id: asked.payload.id, approved: true })
    const result = await call
    assert.equal(result.isError, false, JSON.stringify(result))
    assert.ok(chapterText().includes('Patient.'), chapterText())
    await driver.call('agent_set_permission', { level: 'read_only' })
    await client.close()
  })

  await check('a flood of idle connections neither stops the writer saving nor keeps an agent waiting', async () => {
    const { port } = JSON.parse(readFileSync(join(data, 'mcp', 'endpoint.json'), 'utf8'))
    const sockets = []
    let settled = 0
    await new Promise((done) => {
      for (let i = 0; i < 3000; i++) {
        const socket = tcpConnect({ host: '127.0.0.1', port })
        socket.on('connect', () => socket.write('G'))
        socket.on('error', () => {})
        let counted = false
        const settle = () => { if (!counted) { counted = true; if (++settled === 3000) done() } }
        socket.once('connect', settle)
        socket.once('close', settle)
        sockets.push(socket)
      }
    })
    try {
      const doc = (await driver.call('read_document_cmd', { path: chapter.disk_path })).ok
      assert.ok(doc, 'the chapter is read')
      const saved = await driver.call('write_document_cmd', {
        args: { path: chapter.disk_path, meta: { id: chapter.ulid, title: 'One' }, body: 'Saved during the flood.',
          expected_hash: doc.content_hash },
      })
      assert.ok('ok' in saved, JSON.stringify(saved))
      const snapshot = await driver.call('create_snapshot_cmd', { ulid: chapter.ulid, label: 'During the flood' })
      assert.ok('ok' in snapshot, JSON.stringify(snapshot))
      const client = await connect()
      const status = await client.callTool({ name: 'vantrel_status', arguments: {} }, undefined, { timeout: 20000 })
      assert.equal(status.isError, false, JSON.stringify(status))
      assert.equal(status.structuredContent.project.name, 'Bridge')
      await client.close()
      // The endpoint kept only a few of them: the driver's descriptors stay far below its limit.
      const held = readdirSync(`/proc/${driver.child.pid}/fd`).length
      assert.ok(held < 512, `the driver holds ${held} descriptors`)
    } finally {
      for (const s of sockets) s.destroy()
    }
  })

  await check('after a new token the bridge finds the restarted endpoint by itself', async () => {
    const client = await connect()
    await driver.call('mcp_regenerate_token')
    const status = await client.callTool({ name: 'vantrel_status', arguments: {} })
    assert.equal(status.isError, false, JSON.stringify(status))
    await client.close()
  })

  await check('the end of the driver\'s input stops the endpoint and removes its file', async () => {
    await driver.end()
    driver = null
    assert.ok(!existsSync(join(data, 'mcp', 'endpoint.json')))
  })
} catch (e) {
  failures++
  console.log(`not ok - ${e.stack ?? e}`)
} finally {
  if (driver) driver.child.kill()
  rmSync(home, { recursive: true, force: true })
}
console.log(failures === 0 ? 'all passed' : `${failures} failed`)
// The results where the test summary finds them.
const results = join(build, 'test-results')
if (existsSync(results))
  writeFileSync(join(results, 'vantrel_mcp_bridge_sdk_test.json'), JSON.stringify({ passed: passes, failed: failures }))
process.exit(failures === 0 ? 0 : 1)
