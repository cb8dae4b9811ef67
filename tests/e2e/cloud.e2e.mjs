// End-to-end tests of cloud sync in the real window, with the rclone the system provides and a
// remote that is a folder on this computer: the writer starts the engine and connects from the
// settings screen, sees why two-way sync is off on this rclone, uploads a project from the project
// view, finds it in the home view's cloud section and downloads it to a new folder, then opens a
// recent project with "Sync & open". Then, with a stand-in for a newer rclone that can sync both
// ways, a second computer (the test driver) and this window edit one line of one document each,
// and the writer settles the conflict in the project's sync screen.
//   node cloud.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync, spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  Skip,
  answerDialogs,
  click,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  navigate,
  runWindows,
  screenshot,
  startApplication,
  textOf,
  tid,
  typeInto,
  until,
  waitFor,
  waitGone,
  waitInPage,
  suiteArguments,
} from './helpers.mjs'

const { results, binary } = suiteArguments('cloud.e2e.mjs')

const SEL = {
  settings: tid('settings-screen'),
  cloudCategory: '[data-category="cloud"]',
  engineStatus: tid('cloud-engine-status'),
  engineStart: tid('cloud-engine-start'),
  provider: tid('cloud-provider'),
  remoteName: tid('cloud-remote-name'),
  connect: tid('cloud-connect'),
  answer: tid('cloud-answer'),
  next: tid('cloud-next'),
  connected: tid('cloud-connected'),
  status: tid('cloud-sync-status'),
  syncNow: tid('cloud-sync-now'),
  uploadNow: tid('cloud-upload-now'),
  error: tid('cloud-error'),
  chip: tid('project-sync-status'),
  dialog: tid('cloud-dialog'),
  dialogClose: tid('cloud-close'),
  homeCloud: tid('home-cloud'),
  cloudProject: tid('home-cloud-project'),
  download: tid('home-cloud-download'),
  syncOpen: tid('home-sync-open'),
  card: tid('home-project-card'),
  conflict: tid('cloud-conflict'),
  keepBoth: tid('conflict-keep-both'),
}

const iso = isolatedEnvironment('vantrel-e2e-cloud-')
const books = join(iso.dir, 'books')
const remoteDir = join(iso.dir, 'remote')
const elsewhere = join(iso.dir, 'other-computer')
mkdirSync(remoteDir, { recursive: true })
mkdirSync(elsewhere, { recursive: true })
const shot = (name) => screenshot(driver, results, `e2e-${name}`)
let driver
const ctx = {}

function needs(...keys) {
  for (const k of keys) if (ctx[k] === undefined) throw new Skip(`an earlier step did not give ${k}`)
}

/** The files below `dir`, relative to it, sorted. */
function filesUnder(dir, prefix = '') {
  if (!existsSync(dir)) return []
  const out = []
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${e.name}` : e.name
    if (e.isDirectory()) out.push(...filesUnder(join(dir, e.name), rel))
    else out.push(rel)
  }
  return out.sort()
}

/** Ends the rclone daemons this run's application left behind (their config lies in its folder). */
function stopOwnDaemons() {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
      if (cmd.includes('rcd') && cmd.includes(iso.dir)) process.kill(Number(pid), 'SIGTERM')
    } catch {}
  }
}

/**
 * Another installation of the application, without a window: the test driver on its own data
 * folder, with `pathPrefix` first on PATH. `call` runs a command; `waitEvent` waits for an event
 * emitted since the last `mark`.
 */
function otherComputer(dir, pathPrefix) {
  for (const d of ['data', 'config', 'home']) mkdirSync(join(dir, d), { recursive: true })
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    HOME: join(dir, 'home'),
    PATH: `${pathPrefix}:${process.env.PATH}`,
  }
  const proc = spawn(join(dirname(binary), 'vantrel-invoke'), [], { env, stdio: ['pipe', 'pipe', 'ignore'] })
  const events = []
  let since = 0
  let pending = null
  createInterface({ input: proc.stdout }).on('line', (line) => {
    let msg
    try {
      msg = JSON.parse(line)
    } catch {
      return
    }
    if ('event' in msg) events.push(msg)
    else if (pending) {
      const p = pending
      pending = null
      p(msg)
    }
  })
  const call = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      pending = (msg) => ('ok' in msg ? resolve(msg.ok) : reject(new Error(`${cmd}: ${JSON.stringify(msg.err)}`)))
      proc.stdin.write(`${JSON.stringify({ cmd, args })}\n`)
    })
  const mark = () => (since = events.length)
  const waitEvent = (name, test = () => true, timeout = 30000) =>
    until(`the other computer to see ${name}`, () => events.slice(since).find((e) => e.event === name && test(e.payload))?.payload, {
      timeout,
    })
  const exited = new Promise((resolve) => proc.once('exit', resolve))
  // Ends its input (it exits at the end of input) and waits for it to go; SIGTERM if it lingers.
  const quit = async () => {
    proc.stdin.end()
    const timer = setTimeout(() => proc.kill('SIGTERM'), 10000)
    await exited
    clearTimeout(timer)
  }
  return { call, mark, waitEvent, quit }
}

async function waitText(selector, what, test, timeout = 15000) {
  return waitInPage(
    driver,
    what,
    `const el = document.querySelector(arguments[0]);
     const t = el ? el.textContent.replace(/\\s+/g, ' ').trim() : '';
     return new RegExp(arguments[1]).test(t) ? t : null`,
    { args: [selector, test.source], timeout },
  )
}

async function openCloudSettings() {
  await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
  await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
  await waitFor(driver, SEL.settings)
  await click(driver, SEL.cloudCategory)
  await waitFor(driver, SEL.engineStatus)
}

/** Starts the engine and connects a folder remote from the cloud-sync settings. */
async function connectFolder(folder) {
  await openCloudSettings()
  if ((await textOf(driver, SEL.engineStatus)).trim() !== 'Running') {
    await click(driver, SEL.engineStart)
    await waitText(SEL.engineStatus, 'the engine running', /^Running$/, 20000)
  }
  await inPage(
    driver,
    `const s = document.querySelector(arguments[0]); s.value = 'alias'; s.dispatchEvent(new Event('change')); return true`,
    SEL.provider,
  )
  await typeInto(driver, SEL.remoteName, 'shelf', { clear: true })
  await click(driver, SEL.connect)
  await waitFor(driver, SEL.answer)
  await typeInto(driver, SEL.answer, folder)
  await click(driver, SEL.next)
  await waitText(SEL.connected, 'the connection', /^Connected to shelf/)
}

async function closeSettings() {
  await driver.actions().sendKeys(Key.ESCAPE).perform()
  await waitGone(driver, SEL.settings)
}

const tests = [
  ['the engine starts and a folder remote connects from the settings screen', async () => {
    let version = ''
    try {
      version = execFileSync('rclone', ['version'], { encoding: 'utf8' }).split('\n')[0]
    } catch {
      throw new Skip('rclone is not installed (scripts/deps installs it)')
    }
    ctx.version = version
    const made = await invokeInPage(driver, 'create_project_cmd', { path: join(books, 'Harbour.vantrel'), name: 'Harbour' })
    assert.ok('ok' in made, JSON.stringify(made))
    ctx.project = made.ok.root
    for (const title of ['Arrival', 'The Storm']) {
      const doc = await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title } })
      assert.ok('ok' in doc, JSON.stringify(doc))
    }
    await openCloudSettings()
    await waitText(SEL.engineStatus, 'the engine installed but stopped', /^Installed, not running$/)
    await waitFor(driver, SEL.engineStart)
    await shot('cloud-settings-disconnected')
    await click(driver, SEL.engineStart)
    await waitText(SEL.engineStatus, 'the engine running', /^Running$/, 20000)
    await inPage(
      driver,
      `const s = document.querySelector(arguments[0]); s.value = 'alias'; s.dispatchEvent(new Event('change')); return true`,
      SEL.provider,
    )
    await typeInto(driver, SEL.remoteName, 'shelf', { clear: true })
    await click(driver, SEL.connect)
    // rclone asks where the alias points: the folder that stands for the cloud.
    await waitFor(driver, SEL.answer)
    await shot('cloud-settings-question')
    await typeInto(driver, SEL.answer, remoteDir)
    await click(driver, SEL.next)
    const line = await waitText(SEL.connected, 'the connection', /^Connected to shelf/)
    assert.equal(line, 'Connected to shelf; projects live in “Vantrel”.')
    const conn = await invokeInPage(driver, 'cloud_sync_get_connection')
    assert.deepEqual(conn.ok, { connected: true, remoteName: 'shelf', remoteBase: 'Vantrel' })
    ctx.connected = true
  }],

  ['the status says why two-way sync is off on this rclone', async () => {
    needs('connected')
    const status = await waitText(SEL.status, 'the sync status', /\S/)
    if (/v?1\.(7[4-9]|[89]\d)/.test(ctx.version)) {
      assert.doesNotMatch(status, /Two-way sync is off/)
    } else {
      assert.match(status, /^Two-way sync is off: it needs rclone 1\.74 or newer, and this computer has rclone v?1\.\d+/)
      assert.match(status, /Uploading, downloading and restoring projects still work\.$/)
      const disabled = await inPage(driver, `return document.querySelector(arguments[0]).disabled`, SEL.syncNow)
      assert.equal(disabled, true)
      // The newer engine is offered (installing it would download it, which this test does not).
      const offer = await inPage(
        driver,
        `const b = document.querySelector('[data-testid="cloud-engine-upgrade"]'); return b && !b.disabled ? b.textContent.trim() : null`,
      )
      assert.equal(offer, 'Install rclone 1.74 for two-way sync')
    }
    await shot('cloud-settings-connected')
    await closeSettings()
  }],

  ['a project is uploaded from the project view', async () => {
    needs('connected', 'project')
    await navigate(driver, `/project/${encodeURIComponent(ctx.project)}`)
    await waitFor(driver, SEL.chip, { timeout: 20000 })
    await shot('cloud-project-chip')
    await click(driver, SEL.chip)
    await waitFor(driver, SEL.dialog)
    await waitFor(driver, SEL.uploadNow)
    await click(driver, SEL.uploadNow)
    const uploaded = join(remoteDir, 'Vantrel', 'Harbour')
    await until(
      'the upload',
      async () => {
        const err = await textOf(driver, SEL.error)
        if (err) throw new Error(`the upload failed: ${err}`)
        return existsSync(join(uploaded, 'settings.json'))
      },
      { timeout: 30000 },
    ).catch((e) => {
      throw new Error(`${e.message}; the remote holds ${JSON.stringify(filesUnder(remoteDir))}`)
    })
    await waitInPage(
      driver,
      'the upload to end',
      `const b = document.querySelector(arguments[0]); return !!b && !b.disabled`,
      { args: [SEL.uploadNow], timeout: 30000 },
    )
    const local = filesUnder(ctx.project).filter((f) => f.endsWith('.md'))
    const remote = filesUnder(uploaded)
    assert.ok(local.length > 0, 'the new project has documents')
    for (const f of local) assert.ok(remote.includes(f), `${f} uploaded; remote has ${JSON.stringify(remote)}`)
    assert.ok(remote.includes('settings.json'), JSON.stringify(remote))
    assert.ok(!remote.includes('.vantrel/index.sqlite'), 'the search index stays on this computer')
    await shot('cloud-project-uploaded')
    await click(driver, SEL.dialogClose)
    await waitGone(driver, SEL.dialog)
    ctx.uploaded = true
  }],

  ['the home view lists the project in the cloud and downloads it to a new folder', async () => {
    needs('uploaded')
    await navigate(driver, '/')
    await waitFor(driver, SEL.homeCloud, { timeout: 20000 })
    await waitInPage(
      driver,
      'Harbour in the cloud section',
      `return [...document.querySelectorAll(arguments[0])].some((li) => li.querySelector('.cloud-name').textContent.trim() === 'Harbour')`,
      { args: [SEL.cloudProject], timeout: 20000 },
    )
    await shot('cloud-home')
    await answerDialogs(driver, [elsewhere])
    await click(driver, SEL.download)
    const target = join(elsewhere, 'Harbour.vantrel')
    await waitInPage(
      driver,
      'the downloaded project open',
      `const r = window.__router.currentRoute.value; return r.name === 'project' && r.params.id === arguments[0]`,
      { args: [target], timeout: 60000 },
    )
    const got = filesUnder(target)
    assert.ok(got.includes('settings.json'), JSON.stringify(got))
    for (const f of filesUnder(ctx.project).filter((f) => f.endsWith('.md'))) assert.ok(got.includes(f), `${f} downloaded`)
    await waitFor(driver, SEL.chip, { timeout: 20000 })
    await shot('cloud-downloaded-open')
    ctx.downloaded = target
  }],

  ['"Sync & open" on a recent project opens it', async () => {
    needs('downloaded')
    await navigate(driver, '/')
    await waitFor(driver, SEL.syncOpen, { timeout: 20000 })
    await shot('cloud-home-recent')
    // The downloaded project is now a recent one, so the cloud section leaves it out.
    const listed = await inPage(
      driver,
      `return [...document.querySelectorAll(arguments[0])].map((li) => li.querySelector('.cloud-name').textContent.trim())`,
      SEL.cloudProject,
    )
    assert.ok(!listed.includes('Harbour'), JSON.stringify(listed))
    await inPage(
      driver,
      `const card = [...document.querySelectorAll(arguments[0])].find((c) => c.dataset.path === arguments[2]);
       card.querySelector(arguments[1]).click(); return true`,
      SEL.card,
      SEL.syncOpen,
      ctx.downloaded,
    )
    await waitInPage(
      driver,
      'the project open after its sync',
      `const r = window.__router.currentRoute.value; return r.name === 'project' && r.params.id === arguments[0]`,
      { args: [ctx.downloaded], timeout: 60000 },
    )
  }],
]

// ---- with a newer rclone: two computers, one conflict ----

const standin = join(dirname(binary), '..', 'standin-rclone')
const two = join(iso.dir, 'two-way')
const sharedRemote = join(two, 'remote')
const other = { computer: null }
const DOC_BODY = 'one\ntwo\nthree\n'

/** Writes a document's body through the commands, as the editor saves it. */
async function writeBody(call, path, body) {
  const doc = await call('read_document_cmd', { path })
  const keys = ['title', 'synopsis', 'language', 'label', 'status', 'notes', 'keywords', 'target', 'deadline']
  const meta = { id: doc.ulid, ...Object.fromEntries(keys.map((k) => [k, doc[k]])) }
  await call('write_document_cmd', { args: { path, meta, body, expected_hash: doc.content_hash } })
}

const pageCall = async (cmd, args) => {
  const r = await invokeInPage(driver, cmd, args)
  if ('err' in r) throw new Error(`${cmd}: ${JSON.stringify(r.err)}`)
  return r.ok
}

const twoWayTests = [
  ['with a newer rclone, the project of another computer comes down and syncs both ways', async () => {
    if (!existsSync(join(standin, 'rclone'))) throw new Skip(`the rclone stand-in is not built at ${standin}`)
    mkdirSync(sharedRemote, { recursive: true })
    // The other computer makes the project and syncs it up.
    const a = otherComputer(join(two, 'a'), standin)
    other.computer = a
    a.mark()
    await a.call('rclone_start')
    await a.waitEvent('rclone_status', (p) => p.kind === 'ready')
    let step = await a.call('cloud_sync_connect_start', { remoteName: 'box', remoteType: 'alias' })
    for (let i = 0; i < 10 && !step.done; i++) {
      const asks = step.question && step.question.Name === 'remote'
      step = await a.call('cloud_sync_connect_continue', {
        remoteName: 'box', remoteType: 'alias', stateToken: step.state, result: asks ? sharedRemote : '',
      })
    }
    await a.call('cloud_sync_connect_finish', { remoteName: 'box', remoteBase: 'Vantrel' })
    const rootA = join(two, 'a', 'Novel.vantrel')
    await a.call('create_project_cmd', { path: rootA, name: 'Novel' })
    const node = await a.call('create_node', { args: { kind: 'document', title: 'Chapter' } })
    ctx.doc = node.disk_path
    await writeBody(a.call, ctx.doc, DOC_BODY)
    ctx.rootA = rootA
    await syncOther(a, rootA)
    assert.ok(existsSync(join(sharedRemote, 'Vantrel', 'Novel', ctx.doc)), 'the other computer synced its project up')

    // This computer connects to the same folder and downloads the project.
    await navigate(driver, '/')
    await connectFolder(sharedRemote)
    const status = await waitText(SEL.status, 'the sync status', /\S/)
    assert.doesNotMatch(status, /Two-way sync is off/)
    await closeSettings()
    await waitInPage(
      driver,
      'Novel in the cloud section',
      `return [...document.querySelectorAll(arguments[0])].some((li) => li.querySelector('.cloud-name').textContent.trim() === 'Novel')`,
      { args: [SEL.cloudProject], timeout: 20000 },
    )
    const parent = join(two, 'b')
    mkdirSync(parent, { recursive: true })
    await answerDialogs(driver, [parent])
    await inPage(
      driver,
      `[...document.querySelectorAll(arguments[0])].find((li) => li.querySelector('.cloud-name').textContent.trim() === 'Novel')
         .querySelector('button').click(); return true`,
      SEL.cloudProject,
    )
    ctx.rootB = join(parent, 'Novel.vantrel')
    await waitInPage(
      driver,
      'the downloaded project open',
      `const r = window.__router.currentRoute.value; return r.name === 'project' && r.params.id === arguments[0]`,
      { args: [ctx.rootB], timeout: 60000 },
    )
    // The open syncs the project; the status line says when.
    await waitText(SEL.chip, 'the first two-way sync', /^Synced /, 60000)
    await shot('cloud-two-way-synced')
  }],

  ['an edit of the same line on both computers becomes a conflict the writer settles', async () => {
    needs('rootA', 'rootB', 'doc')
    const a = other.computer
    await writeBody(a.call, ctx.doc, 'one, as the other computer has it\ntwo\nthree\n')
    await syncOther(a, ctx.rootA)
    await writeBody(pageCall, ctx.doc, 'one, as this computer has it\ntwo\nthree\n')
    await click(driver, SEL.chip)
    await waitFor(driver, SEL.dialog)
    // A save starts its own sync a few seconds later; the button waits while one runs.
    await waitInPage(
      driver,
      'Sync now to be free',
      `const b = document.querySelector(arguments[0]); return !!b && !b.disabled`,
      { args: [SEL.syncNow], timeout: 60000 },
    )
    // Every sync status of the project from now on, to know when the sync asked for here ends.
    await inPage(
      driver,
      `window.__e2eSync = [];
       window.__e2eSyncStop = await window.__VANTREL__.listen('cloud_sync_status', (e) => {
         if (e.payload && e.payload.projectRoot === arguments[0]) window.__e2eSync.push(e.payload.kind);
       });
       return true`,
      ctx.rootB,
    )
    await click(driver, SEL.syncNow)
    // Lines that cannot be merged come back as a conflict; anything else merges on its own.
    const outcome = await waitInPage(
      driver,
      'the sync to end in a merge or a conflict',
      `if (document.querySelector(arguments[0])) return 'conflict';
       const seen = window.__e2eSync, started = seen.indexOf('syncing');
       const end = started < 0 ? undefined : seen.slice(started + 1).find((k) => k !== 'syncing');
       return end === 'idle' ? 'merged' : end ? 'ended as ' + end : null`,
      { args: [SEL.conflict], timeout: 60000 },
    )
    await inPage(driver, `window.__e2eSyncStop(); return true`)
    if (outcome !== 'merged' && outcome !== 'conflict') {
      // A status that reports conflicts is followed by the conflict list.
      assert.equal(outcome, 'ended as conflictsPending', `the sync ${outcome}`)
      await waitFor(driver, SEL.conflict)
    }
    const read = () => pageCall('read_document_cmd', { path: ctx.doc })
    if (outcome !== 'merged') {
      await shot('cloud-conflict')
      assert.equal((await read()).body, 'one, as this computer has it\ntwo\nthree\n', 'this computer’s text stays meanwhile')
      await click(driver, SEL.keepBoth)
      await waitGone(driver, SEL.conflict, { timeout: 20000 })
      await shot('cloud-conflict-settled')
    }
    // Both edits are kept: in the document, or the other one beside it.
    const texts = filesUnder(ctx.rootB)
      .filter((f) => f.endsWith('.md') && !f.startsWith('conflicts/'))
      .map((f) => readFileSync(join(ctx.rootB, f), 'utf8'))
      .join('\n')
    assert.match(texts, /as this computer has it/)
    assert.match(texts, /as the other computer has it/)
    await click(driver, SEL.dialogClose)
  }],
]

async function syncOther(a, root) {
  // A sync of its own may still run: start one as soon as the engine is free.
  await until(
    'the other computer to start a sync',
    async () => {
      a.mark()
      const r = await a.call('cloud_sync_bisync_now', { projectRoot: root, projectName: 'Novel' })
      if (r.kind !== 'started' && r.kind !== 'busy') throw new Error(`the other computer's sync answered ${JSON.stringify(r)}`)
      return r.kind === 'started'
    },
    { timeout: 30000, interval: 500 },
  )
  const settled = await a.waitEvent('cloud_sync_status', (p) => p.projectRoot === root && p.kind !== 'syncing', 60000)
  assert.equal(settled.kind, 'idle', JSON.stringify(settled))
}

// The second window gets its own data folder and finds the stand-in first on PATH.
const windowTwo = () => {
  for (const d of ['data', 'config', 'home']) mkdirSync(join(two, 'win', d), { recursive: true })
  return {
    ...iso.env,
    XDG_DATA_HOME: join(two, 'win', 'data'),
    XDG_CONFIG_HOME: join(two, 'win', 'config'),
    HOME: join(two, 'win', 'home'),
    PATH: `${standin}:${process.env.PATH}`,
  }
}

await runWindows(
  [
    { tests, start: async () => ({ driver } = await startApplication(binary, iso.env)) },
    { tests: twoWayTests, start: async () => ({ driver } = await startApplication(binary, windowTwo())) },
  ],
  join(results, 'e2e-cloud.json'),
  {
    onFailure: (_name, n) => shot(`cloud-failure-${n}`),
    cleanup: async () => {
      await other.computer?.quit()
      stopOwnDaemons()
      iso.cleanup()
    },
  },
)
