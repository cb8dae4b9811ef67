// The endpoint side by side with other programs on the same machine (127.0.0.1 only), on a
// 2,000-document project:
//   - `/v1/call` of vantrel_status on one kept-alive connection through wrk, against Debian's
//     nginx answering the same JSON body to the same request through the same wrk;
//   - read_document of one document through wrk, against nginx serving that document's file;
//   - search of one word through wrk, against the sqlite3 command line's own time (its .timer)
//     for the same FTS5 query on the project's index.
// Prints "<benchmark> <figure>: <value> <unit>" and "<benchmark> ratio vs <peer>: <x>" lines.
//   node peers.mjs <path to vantrel-invoke> <project made by bench/make-project>
import { spawn } from 'node:child_process'
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { freePort, ok, startDriver } from './driver.mjs'

const [driverPath, madeProject] = process.argv.slice(2)
const SECONDS = Number(process.env.VANTREL_BENCH_AGENTS_SECONDS ?? 2)
const dir = mkdtempSync(join(tmpdir(), 'vantrel-bench-peers-'))
let driver = null
let nginx = null
try {
  // A copy of the project: opening it writes its index and cache.
  const root = join(dir, 'Bench')
  cpSync(madeProject, root, { recursive: true })
  driver = await startDriver(driverPath, dir)
  const { command, post, headers, base } = driver
  ok(await command('open_project_cmd', { path: root }), 'open_project_cmd')
  await command('agent_report_project', { open: true })
  await command('agent_set_permission', { level: 'allow_edits' })
  const { session } = await post('/v1/hello', { client: 'bench-peers' })

  // The document read and served, and a word of its body as the query.
  const docName = readdirSync(join(root, 'Manuscript')).filter((f) => f.endsWith('.md')).sort()[0]
  const docFile = join(root, 'Manuscript', docName)
  const docText = readFileSync(docFile, 'utf8')
  const docId = /^id: (\S+)$/m.exec(docText)[1]
  const word = docText.split('\n---\n')[1].split(/\s+/).find((w) => /^[a-z]{6,}$/.test(w))

  const statusBody = { session, tool: 'vantrel_status', args: {} }
  const readBody = { session, tool: 'read_document', args: { item: docId } }
  const searchBody = { session, tool: 'search', args: { query: word } }
  // Each call answers what it should before it is timed (wrk counts answers, not their content).
  const statusAnswer = await (await fetch(`${base}/v1/call`, { method: 'POST', headers, body: JSON.stringify(statusBody) })).text()
  ok(JSON.parse(statusAnswer), 'vantrel_status')
  if (ok(await post('/v1/call', readBody), 'read_document').id !== docId) throw new Error('read_document: another document')
  const hits = ok(await post('/v1/call', searchBody), 'search')
  if (hits.length === 0) throw new Error(`search: no hit for ${word}`)

  // nginx as this user, from a configuration of its own.
  const port = await freePort()
  const ngx = join(dir, 'nginx')
  mkdirSync(join(ngx, 'temp'), { recursive: true })
  const nginxText = (s) => "'" + s.replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'"
  writeFileSync(
    join(ngx, 'nginx.conf'),
    // Started by root, nginx would hand its worker to "nobody", who may not read the temporary folder.
    `${process.getuid() === 0 ? 'user root;\n' : ''}worker_processes 1;
daemon off;
pid ${ngx}/nginx.pid;
error_log ${ngx}/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${ngx}/temp/body;
  proxy_temp_path ${ngx}/temp/proxy;
  fastcgi_temp_path ${ngx}/temp/fastcgi;
  uwsgi_temp_path ${ngx}/temp/uwsgi;
  scgi_temp_path ${ngx}/temp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:${port};
    location = /v1/call { default_type application/json; return 200 ${nginxText(statusAnswer)}; }
    location = /document.md { alias ${nginxText(docFile)}; default_type text/markdown; }
  }
}
`,
  )
  nginx = spawn('nginx', ['-e', join(ngx, 'error.log'), '-p', ngx, '-c', join(ngx, 'nginx.conf')], { stdio: 'ignore' })
  nginx.ended = new Promise((r) => nginx.on('exit', r))
  nginx.on('exit', () => (nginx.gone = true))
  const peer = `http://127.0.0.1:${port}`
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${peer}/document.md`)).ok) break
    } catch {}
    if (nginx.gone || i > 200) throw new Error(`nginx did not start: ${readFileSync(join(ngx, 'error.log'), 'utf8')}`)
    await new Promise((r) => setTimeout(r, 25))
  }
  if ((await (await fetch(`${peer}/document.md`)).text()) !== docText) throw new Error('nginx serves another text')

  // One wrk run on one kept-alive connection; answers its p50 in ms. A body makes it a POST with
  // the endpoint's headers; every answer must then begin as `{"ok":`.
  const wrk = async (url, body) => {
    const script = join(dir, 'wrk.lua')
    const lua = [
      'local threads = {}',
      'function setup(thread) table.insert(threads, thread) end',
      'bad = 0',
      'function response(status, headers, body)',
      body ? `  if status ~= 200 or body:sub(1, 6) ~= '{"ok":' then bad = bad + 1 end` : '  if status ~= 200 then bad = bad + 1 end',
      'end',
      'function done(summary, latency, requests)',
      '  local n = 0',
      '  for _, t in ipairs(threads) do n = n + t:get("bad") end',
      '  io.write(string.format("p50_us %f\\nmean_us %f\\nbad %d\\nerrors %d\\n", latency:percentile(50), latency.mean, n,',
      '    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))',
      'end',
    ]
    if (body) {
      lua.unshift(`wrk.method = "POST"`, `wrk.body = [==[${JSON.stringify(body)}]==]`)
      for (const [k, v] of Object.entries(headers)) lua.unshift(`wrk.headers["${k}"] = "${v}"`)
    }
    writeFileSync(script, lua.join('\n') + '\n')
    const run = await runTool('wrk', ['-t1', '-c1', `-d${SECONDS}s`, '-s', script, url])
    const figure = (name) => Number(new RegExp(`^${name} (\\S+)$`, 'm').exec(run.stdout)?.[1])
    if (run.status !== 0 || !(figure('p50_us') > 0)) throw new Error(`wrk ${url}: ${run.stdout}${run.stderr}`)
    if (figure('bad') !== 0 || figure('errors') !== 0)
      throw new Error(`wrk ${url}: ${figure('bad')} wrong answers, ${figure('errors')} socket errors`)
    return { p50: figure('p50_us') / 1000, mean: figure('mean_us') / 1000 }
  }
  const line = (name, ours, peerName, theirs) => {
    console.log(`${name} p50: ${ours.toFixed(3)} ms`)
    console.log(`${name} ${peerName} p50: ${theirs.toFixed(3)} ms`)
    console.log(`${name} ratio vs ${peerName}: ${(ours / theirs).toFixed(2)}`)
  }

  const statusP50 = (await wrk(`${base}/v1/call`, statusBody)).p50
  line('agents status call', statusP50, 'nginx', (await wrk(`${peer}/v1/call`, statusBody)).p50)
  // The window's invoke round trip of get_app_version, measured by the caller when it could.
  const windowMs = Number(process.env.VANTREL_WINDOW_INVOKE_MS || NaN)
  if (windowMs > 0) {
    console.log(`agents status call window invoke median: ${windowMs.toFixed(3)} ms`)
    console.log(`agents status call ratio vs window invoke: ${(statusP50 / windowMs).toFixed(2)}`)
  }
  line('agents read_document 2000 docs', (await wrk(`${base}/v1/call`, readBody)).p50, 'nginx', (await wrk(`${peer}/document.md`)).p50)

  // The same query as the search tool's, in one statement: the ranked rows with their excerpts.
  const index = findIndex(dir)
  const match = `"${word}"`
  const from = `FROM doc_fts f LEFT JOIN node n ON n.ulid = f.ulid WHERE doc_fts MATCH '${match}' ORDER BY rank LIMIT 50;`
  const sql =
    `SELECT f.ulid, COALESCE(n.title, f.title), COALESCE(n.disk_path, ''), f.rowid, f.rank, ` +
    `snippet(doc_fts, 3, char(1), char(2), '…', 16) ${from}`
  const runs = 200
  const shell = await runTool('sqlite3', ['-readonly', index], `.timer on\n.output /dev/null\n${`${sql}\n`.repeat(runs)}`)
  const times = [...shell.stdout.matchAll(/^Run Time: real (\S+)/gm)].map((m) => Number(m[1]) * 1000)
  if (shell.status !== 0 || times.length !== runs) throw new Error(`sqlite3: ${shell.stdout.slice(0, 300)}${shell.stderr}`)
  const found = (await runTool('sqlite3', ['-readonly', index, `SELECT f.ulid ${from}`])).stdout
  if (found.trim() !== hits.map((h) => h.ulid).join('\n')) throw new Error(`sqlite3 finds ${found}, search ${JSON.stringify(hits)}`)
  // The shell's timer counts whole milliseconds: the mean of many runs is its figure, set against
  // our own mean.
  const search = await wrk(`${base}/v1/call`, searchBody)
  const sqliteMean = times.reduce((a, b) => a + b, 0) / times.length
  console.log(`agents search 2000 docs p50: ${search.p50.toFixed(3)} ms`)
  console.log(`agents search 2000 docs mean: ${search.mean.toFixed(3)} ms`)
  console.log(`agents search 2000 docs sqlite3 mean: ${sqliteMean.toFixed(3)} ms`)
  console.log(`agents search 2000 docs ratio vs sqlite3: ${(search.mean / sqliteMean).toFixed(2)}`)

  await post('/v1/bye', { session })
} finally {
  if (nginx) {
    if (!nginx.gone) nginx.kill('SIGQUIT')
    await nginx.ended
  }
  if (driver) await driver.end()
  rmSync(dir, { recursive: true, force: true })
}

// Runs a program to its end without blocking this process, which must go on reading the driver's
// output (the driver waits while its events are not read).
function runTool(command, args, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] })
    let stdout = ''
    let stderr = ''
    child.stdout.on('data', (d) => (stdout += d))
    child.stderr.on('data', (d) => (stderr += d))
    child.on('error', reject)
    child.on('close', (status) => resolve({ status, stdout, stderr }))
    child.stdin.end(input)
  })
}

// The project's index: the one index file below the benchmark's folder.
function findIndex(top) {
  const found = []
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name)
      if (e.isDirectory()) walk(p)
      else if (e.name === 'index.sqlite' && statSync(p).size > 0) found.push(p)
    }
  }
  walk(top)
  if (found.length !== 1) throw new Error(`index files found: ${found.join(', ') || 'none'}`)
  return found[0]
}
