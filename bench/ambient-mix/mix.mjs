// Plays a 10-sound ambient mix in the window and measures the processor time the application's
// processes spend per second of audio (over the same span idle), against `sox -m` mixing the
// same ten files.
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { copyFileSync, mkdirSync, readdirSync, readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { dirname, join } from 'node:path'
import { inPage, invokeInPage, isolatedEnvironment, sleep, startApplication, until } from '../../tests/e2e/helpers.mjs'

const binary = process.argv[2]
const SECONDS = 10
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim())

/** Processor seconds (user + system) of `pid` and every process below it. */
function treeCpu(pid) {
  const children = new Map()
  const times = new Map()
  for (const d of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      const ppid = Number(f[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(d))
      times.set(Number(d), (Number(f[11]) + Number(f[12])) / TICKS)
    } catch {}
  }
  let total = 0
  const stack = [pid]
  while (stack.length) {
    const p = stack.pop()
    total += times.get(p) ?? 0
    stack.push(...(children.get(p) ?? []))
  }
  return total
}

function applicationPid() {
  for (const d of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      if (readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0')[0] === binary) return Number(d)
    } catch {}
  }
  return 0
}

const iso = isolatedEnvironment('vantrel-bench-mix-')
// The bundle: every catalogue sound a 30-second stereo Ogg recording (one tone per category).
const dataHome = join(iso.dir, 'catalogue')
mkdirSync(dataHome, { recursive: true })
const answer = execFileSync(join(dirname(binary), 'vantrel-invoke'), {
  input: JSON.stringify({ cmd: 'ambient_sounds_get_catalog', args: { lang: 'en' } }) + '\n',
  env: { ...iso.env, XDG_DATA_HOME: dataHome },
}).toString()
const rows = JSON.parse(answer.split('\n').find((l) => l.startsWith('{"ok"'))).ok
const dir = join(iso.dir, 'bundle')
const made = new Map()
for (const row of rows) {
  mkdirSync(join(dir, row.category), { recursive: true })
  const file = join(dir, row.category, `${row.id}.ogg`)
  if (!made.has(row.category)) {
    execFileSync('sox', ['-n', '-r', '44100', '-c', '2', file, 'synth', '30', 'pinknoise', 'vol', '0.1'])
    made.set(row.category, file)
  } else copyFileSync(made.get(row.category), file)
}
execFileSync('sh', ['-c', `echo '{}' > names.json && zip -q -r ../bundle.zip .`], { cwd: dir })
const bundle = readFileSync(join(iso.dir, 'bundle.zip'))
const server = createServer((req, res) => res.writeHead(200, { 'content-length': bundle.length }).end(bundle))
await new Promise((r) => server.listen(0, '127.0.0.1', r))
iso.env.VANTREL_AMBIENT_BUNDLE_URL = `http://127.0.0.1:${server.address().port}/bundle.zip`
iso.env.VANTREL_AMBIENT_BUNDLE_SHA256 = createHash('sha256').update(bundle).digest('hex')

const mix = rows.slice(0, 10)
const app = await startApplication(binary, iso.env, { desktopDefaults: true })
const { driver } = app
let ours = 0
try {
  await invokeInPage(driver, 'ambient_sounds_install')
  await until('the bundle installed', async () => (await invokeInPage(driver, 'ambient_sounds_get_status')).ok?.kind === 'ready', { timeout: 60000 })
  await driver.navigate().refresh()
  await until('the page back', async () => (await inPage(driver, `return !!window.__VANTREL__`)) === true)
  await inPage(driver, `window.__VANTREL__.__deliver('mascot-action', { navigate: 'ambientMixer' }); return true`)
  await until('the mixer with its sounds', async () => (await inPage(driver, `return document.querySelectorAll('[data-sound]').length`)) === rows.length)
  const pid = applicationPid()
  // The reloaded page and its mixer settle first: the idle span is measured after.
  await sleep(8000)
  const idle0 = treeCpu(pid)
  await sleep(SECONDS * 1000)
  const idle = treeCpu(pid) - idle0
  await inPage(
    driver,
    `for (const id of arguments[0]) {
       const input = document.querySelector('[data-sound="' + id + '"] input[type=range]');
       input.value = '60';
       input.dispatchEvent(new Event('input'));
     }
     return true`,
    mix.map((r) => r.id),
  )
  await until('ten sounds playing', async () => (await inPage(driver, `return document.querySelectorAll('[data-sounding="true"]').length`)) === 10, { timeout: 30000 })
  const play0 = treeCpu(pid)
  await sleep(SECONDS * 1000)
  const playing = treeCpu(pid) - play0
  ours = Math.max(0, playing - idle) / SECONDS
} finally {
  await app.stop()
  server.close()
}

// The peer: sox mixing the same ten recordings (30 s each) into nothing.
const files = mix.map((r) => join(dir, r.category, `${r.id}.ogg`))
const times = execFileSync('bash', ['-c', `TIMEFORMAT='%U %S'; { time sox -m ${files.map((f) => `'${f}'`).join(' ')} -n ; } 2>&1`])
  .toString()
  .trim()
  .split(/\s+/)
  .map(Number)
const peer = (times[0] + times[1]) / 30
iso.cleanup()

console.log(`ambient-mix window cpu per second of audio: ${ours.toFixed(4)} s`)
console.log(`ambient-mix sox -m cpu per second of audio: ${peer.toFixed(4)} s`)
console.log(`ambient-mix ratio vs sox -m: ${(ours / peer).toFixed(2)}`)
