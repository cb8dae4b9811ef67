// The test driver with its agent endpoint, for the agents benchmarks: starts vantrel-invoke on a
// data folder of its own (with a bridge "installed", so the endpoint starts), answers its
// commands, and talks to the endpoint it publishes (127.0.0.1 only).
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import { createServer } from 'node:net'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

/** The data folder's application folder under `dir` (XDG_DATA_HOME is `dir`/data). */
export const appData = (dir) => join(dir, 'data', 'com.vantrel.app')

export const driverEnv = (dir) => ({
  ...process.env,
  XDG_DATA_HOME: join(dir, 'data'),
  XDG_CONFIG_HOME: join(dir, 'config'),
  HOME: dir,
})

/** Starts the driver in `dir` and waits for its endpoint file. `bridge`, when given, is the
 *  bridge executable copied in as the installed one; otherwise a stand-in script marks it installed. */
export async function startDriver(driverPath, dir, { bridge } = {}) {
  const data = appData(dir)
  mkdirSync(join(data, 'mcp', 'bin'), { recursive: true })
  const installed = join(data, 'mcp', 'bin', 'vantrel-mcp')
  writeFileSync(installed, bridge ? readFileSync(bridge) : '#!/bin/sh\n', { mode: 0o755 })
  writeFileSync(join(data, 'mcp', 'bin', 'VERSION'), '0.1.0')

  const child = spawn(driverPath, [], { env: driverEnv(dir), stdio: ['pipe', 'pipe', 'ignore'] })
  const waiting = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line)
    if ('event' in msg) return
    const next = waiting.shift()
    if (next) next(msg)
  })
  const command = (cmd, args = {}) =>
    new Promise((resolve) => {
      waiting.push(resolve)
      child.stdin.write(JSON.stringify({ cmd, args }) + '\n')
    })

  const endpointFile = join(data, 'mcp', 'endpoint.json')
  for (let i = 0; i < 200 && !existsSync(endpointFile); i++) await new Promise((r) => setTimeout(r, 50))
  const endpoint = JSON.parse(readFileSync(endpointFile, 'utf8'))
  const headers = {
    authorization: `Bearer ${endpoint.token}`,
    'x-vantrel-mcp-protocol': '1',
    'content-type': 'application/json',
  }
  const base = `http://127.0.0.1:${endpoint.port}`
  // node's own HTTP client on kept-alive connections: fetch costs this process several times the
  // CPU per call, and with many sessions at once the client's time would be the one measured.
  const agent = new http.Agent({ keepAlive: true, maxSockets: Infinity })
  const request = (method, path, body) =>
    new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : JSON.stringify(body)
      const req = http.request(
        base + path,
        { method, agent, headers: data === undefined ? headers : { ...headers, 'content-length': Buffer.byteLength(data) } },
        (res) => {
          let text = ''
          res.setEncoding('utf8')
          res.on('data', (d) => (text += d))
          res.on('end', () => resolve(res.statusCode === 204 ? null : JSON.parse(text)))
          res.on('error', reject)
        },
      )
      req.on('error', reject)
      req.end(data)
    })
  const post = (path, body) => request('POST', path, body)
  const get = (path) => request('GET', path)
  const end = async () => {
    agent.destroy()
    child.stdin.end()
    await new Promise((r) => child.on('exit', r))
  }
  return { child, command, endpoint, headers, base, post, get, end }
}

/** Answers `answer` when it holds { ok }, else fails with what came back. */
export function ok(answer, what) {
  if (!answer || !('ok' in answer)) throw new Error(`${what}: ${JSON.stringify(answer)}`)
  return answer.ok
}

/** A loopback port free at the time of asking. */
export const freePort = () =>
  new Promise((resolve, reject) => {
    const srv = createServer()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })

export const median = (values) => {
  const s = [...values].sort((a, b) => a - b)
  const m = s.length >> 1
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}
