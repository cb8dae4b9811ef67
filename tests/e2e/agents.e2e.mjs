// End-to-end tests of outside agents in the real window: with the agent bridge installed in the
// data folder, the application starts its endpoint; the writer finds it running in the AI agents
// (MCP) settings, turns agents off and on again, and takes a new token; the endpoint file follows
// each step, and an agent's raw request is admitted only with the token of the moment. With a project
// open, the writer sets what agents may do from the Agents indicator, allows and declines an
// agent's changes in the confirmation dialog, and undoes one from the activity panel. An agent on
// the official MCP client SDK, through the installed bridge, sees its new chapters in the writer's
// binder at once, reveals a passage, reads the word count, and edits the open chapter while the
// writer types in it with real key presses.
//   node agents.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync, spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import { Client } from '@modelcontextprotocol/sdk/client/index.js'
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js'
import { ResourceUpdatedNotificationSchema } from '@modelcontextprotocol/sdk/types.js'
import {
  Key,
  click,
  editorFor,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  runSuite,
  screenshot,
  startApplication,
  suiteArguments,
  tid,
  typeAtEnd,
  typeInto,
  waitFor,
  waitInPage,
  waitUsable,
  until,
  waitGone,
} from './helpers.mjs'

const { results, binary } = suiteArguments('agents.e2e.mjs')

const SEL = {
  settings: tid('settings-screen'),
  category: '[data-category="mcp"]',
  status: tid('mcp-status'),
  enabled: tid('mcp-enabled'),
  newToken: tid('mcp-new-token'),
  newProject: tid('home-new-project'),
  agents: tid('agents-button'),
  popover: tid('agents-popover'),
  level: tid('agents-level'),
  activity: tid('agents-activity'),
  confirm: tid('agent-confirm'),
  allow: '[data-answer="allow"]',
  deny: '[data-answer="deny"]',
  activityPanel: tid('agent-activity'),
  undo: tid('agent-activity-undo'),
  activityClose: tid('agent-activity-close'),
}

const iso = isolatedEnvironment('vantrel-e2e-agents-')
const data = join(iso.env.XDG_DATA_HOME, 'com.vantrel.app')
const endpointFile = join(data, 'mcp', 'endpoint.json')
// Installed as the installer leaves it: the bridge program and its version file.
mkdirSync(join(data, 'mcp', 'bin'), { recursive: true })
copyFileSync(join(dirname(binary), 'vantrel-mcp'), join(data, 'mcp', 'bin', 'vantrel-mcp'))
writeFileSync(join(data, 'mcp', 'bin', 'VERSION'), '0.1.0')
// Claude Desktop is "installed": its configuration folder exists, holding another server's entry.
const desktopConfig = join(iso.env.XDG_CONFIG_HOME, 'Claude', 'claude_desktop_config.json')
mkdirSync(dirname(desktopConfig), { recursive: true })
writeFileSync(desktopConfig, JSON.stringify({ mcpServers: { notes: { command: '/usr/bin/notes-mcp' } } }))

let driver
const shot = (name) => screenshot(driver, results, name)

async function waitStatus(text) {
  return waitInPage(
    driver,
    `the status "${text}"`,
    `const el = document.querySelector(arguments[0]); return el && el.textContent.trim() === arguments[1]`,
    { args: [SEL.status, text] },
  )
}

/** A raw hello to the endpoint the file names, with that file's token or another. */
async function hello(endpoint, token) {
  const res = await fetch(`http://127.0.0.1:${endpoint.port}/v1/hello`, {
    method: 'POST',
    headers: {
      authorization: `Bearer ${token}`,
      'x-vantrel-mcp-protocol': '1',
      'content-type': 'application/json',
    },
    body: JSON.stringify({ client: 'e2e' }),
  })
  return res.status
}

const projectRoot = join(iso.env.HOME, 'Agents.vantrel')

/** An agent speaking the endpoint's protocol: one session, then tool calls. */
async function agentSession() {
  const endpoint = JSON.parse(readFileSync(endpointFile, 'utf8'))
  const post = async (path, body) => {
    const res = await fetch(`http://127.0.0.1:${endpoint.port}${path}`, {
      method: 'POST',
      headers: {
        authorization: `Bearer ${endpoint.token}`,
        'x-vantrel-mcp-protocol': '1',
        'content-type': 'application/json',
      },
      body: JSON.stringify(body),
    })
    return res.json()
  }
  const { session } = await post('/v1/hello', { client: 'claude-code' })
  return { call: (tool, args) => post('/v1/call', { session, tool, args }) }
}

/** An agent on the official MCP client SDK, started over stdio on the installed bridge. */
async function sdkAgent() {
  const transport = new StdioClientTransport({ command: join(data, 'mcp', 'bin', 'vantrel-mcp'), args: [], env: iso.env, stderr: 'ignore' })
  const client = new Client({ name: 'claude-code', version: '1.0.0' })
  await client.connect(transport)
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args })
    const answer = JSON.parse(r.content[0].text)
    return r.isError ? { error: answer } : { ok: answer }
  }
  return { client, call }
}

/** The plain text of the editor of the chapter `ulid` in the main window. */
const editorText = (ulid) => inPage(driver, `return document.querySelector(arguments[0])?.textContent ?? ''`, editorFor(ulid))

async function setLevel(level) {
  await click(driver, SEL.agents)
  await waitUsable(driver, SEL.level)
  await inPage(
    driver,
    `const s = document.querySelector(arguments[0]); s.value = arguments[1]; s.dispatchEvent(new Event('change')); return true`,
    SEL.level,
    level,
  )
  await waitInPage(
    driver,
    `the level ${level}`,
    `return (await window.__VANTREL__.invoke('agent_get_permission', {})) === arguments[0]`,
    { args: [level] },
  )
  await click(driver, SEL.agents)
  await waitGone(driver, SEL.popover)
}

const waitDialog = (description) =>
  waitInPage(
    driver,
    `the confirmation "${description}"`,
    `const el = document.querySelector('[data-testid="agent-confirm-description"]'); return !!el && el.textContent === arguments[0]`,
    { args: [description] },
  )

const fileText = (path) => readFileSync(join(projectRoot, path), 'utf8')
const ctx = {}

const tests = [
  ['the AI agents settings show the running endpoint, and the switch stops and starts it', async () => {
    await until('the endpoint file', () => existsSync(endpointFile))
    const first = JSON.parse(readFileSync(endpointFile, 'utf8'))
    assert.equal(await hello(first, first.token), 200)

    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.settings)
    await click(driver, SEL.category)
    await waitStatus('Running')
    const register = '[data-client="claude_desktop"] [data-testid="mcp-client-register"]'
    await waitUsable(driver, register, { text: 'Register' })
    await click(driver, register)
    await waitFor(driver, '[data-client="claude_desktop"] [data-testid="mcp-client-state"]', { text: 'Registered' })
    const config = JSON.parse(readFileSync(desktopConfig, 'utf8'))
    assert.deepEqual(Object.keys(config.mcpServers), ['notes', 'vantrel'])
    assert.equal(config.mcpServers.vantrel.command, join(data, 'mcp', 'bin', 'vantrel-mcp'))
    await shot('agents-settings-running')

    await waitUsable(driver, SEL.enabled)
    await click(driver, SEL.enabled)
    await waitStatus('Off')
    await until('the endpoint file removed', () => !existsSync(endpointFile))
    await shot('agents-settings-off')

    await waitUsable(driver, SEL.enabled)
    await click(driver, SEL.enabled)
    await waitStatus('Running')
    await until('the endpoint file back', () => existsSync(endpointFile))
  }],

  ['a new token replaces the old one for agents', async () => {
    // The endpoint's file, once the endpoint started by the step before has written it.
    await waitStatus('Running')
    const before = await until('the endpoint file', () =>
      existsSync(endpointFile) ? JSON.parse(readFileSync(endpointFile, 'utf8')) : null,
    )
    await waitUsable(driver, SEL.newToken)
    await click(driver, SEL.newToken)
    const after = await until('a new endpoint file', () => {
      if (!existsSync(endpointFile)) return null
      const now = JSON.parse(readFileSync(endpointFile, 'utf8'))
      return now.token !== before.token ? now : null
    })
    assert.equal(await hello(after, after.token), 200)
    assert.equal(await hello(after, before.token), 401)
    await waitStatus('Running')
  }],

  ['the writer allows and declines changes an agent asks for and undoes one from the activity', async () => {
    await driver.get('vantrel://app/index.html')
    await waitFor(driver, SEL.newProject)
    const created = await invokeInPage(driver, 'create_project_cmd', { path: projectRoot, name: 'Agents', language: 'en' })
    assert.ok('ok' in created, JSON.stringify(created))
    await inPage(driver, `await window.__router.push({ name: 'project', params: { id: arguments[0] } }); return true`, projectRoot)
    await waitUsable(driver, SEL.agents)
    const agent = await agentSession()
    // Earlier tests' sessions may still be counted until they expire.
    await waitInPage(
      driver,
      'the agent counted',
      `const state = await window.__VANTREL__.invoke('agent_get_state', {});
       const shown = Number(document.querySelector('[data-testid="agents-clients"]')?.textContent ?? 0);
       return state.clients.some((c) => c.name === 'Claude Code') && shown === state.clients.length`,
    )

    await setLevel('allow_edits')
    const made = await agent.call('create_item', { title: 'Harbour', text: 'The boat left at dawn.' })
    assert.ok(made.ok, JSON.stringify(made))
    ctx.chapter = made.ok
    assert.match(fileText(made.ok.path), /The boat left at dawn\./)

    await setLevel('ask')
    const pending = agent.call('replace_text', { item: made.ok.path, find: 'dawn', replace: 'dusk' })
    await waitDialog('Replace a passage in "Harbour"')
    await waitInPage(driver, 'the diff', `return !!document.querySelector('[data-testid="agent-confirm-diff"] .diff-insert')`)
    await shot('agents-confirm-replace')
    await click(driver, SEL.allow)
    const replaced = await pending
    assert.ok(replaced.ok, JSON.stringify(replaced))
    assert.match(fileText(made.ok.path), /The boat left at dusk\./)

    const declined = agent.call('trash_item', { item: made.ok.id })
    await waitDialog('Move "Harbour" to the Trash')
    await click(driver, SEL.deny)
    assert.equal((await declined).error.kind, 'declined')
    assert.ok(existsSync(join(projectRoot, made.ok.path)))

    const trashing = agent.call('trash_item', { item: made.ok.id })
    await waitDialog('Move "Harbour" to the Trash')
    await click(driver, SEL.allow)
    const trashed = await trashing
    assert.ok(trashed.ok, JSON.stringify(trashed))
    assert.ok(!existsSync(join(projectRoot, made.ok.path)))
    await waitGone(driver, SEL.confirm)

    await click(driver, SEL.agents)
    await click(driver, SEL.activity)
    await waitInPage(driver, 'four activity entries', `return document.querySelectorAll('[data-testid="agent-activity-entry"]').length === 4`)
    await shot('agents-activity')
    // The newest entry is the trash; its undo brings the chapter back.
    await click(driver, SEL.undo)
    await until('the chapter back from the Trash', () => existsSync(join(projectRoot, made.ok.path)))
    await click(driver, SEL.activityClose)
    await waitGone(driver, SEL.activityPanel)
  }],

  ['an agent comments on a passage and edits a chapter open in the editor through that editor', async () => {
    assert.ok(ctx.chapter, 'needs the chapter of the earlier test')
    const agent = await agentSession()
    await setLevel('allow_edits')
    const commented = await agent.call('add_comment', { item: ctx.chapter.id, quote: 'dusk', text: 'Why dusk?' })
    assert.ok(commented.ok, JSON.stringify(commented))
    assert.equal(commented.ok.thread[0].author, 'Claude Code')
    // The passage is marked in the editor the comment opened, and saved with the body.
    await waitFor(driver, `[data-testid="document-body"] [data-comment-id="${commented.ok.id}"]`, { text: 'dusk' })
    await until('the mark saved', () => fileText(ctx.chapter.path).includes(`<!--c:${commented.ok.id}-->dusk`))
    const edited = await agent.call('insert_text', { item: ctx.chapter.id, text: ' The gulls followed.' })
    assert.ok(edited.ok, JSON.stringify(edited))
    assert.equal(edited.ok.appliedInEditor, true)
    await waitFor(driver, '[data-testid="document-body"]', { text: /The gulls followed\./ })
    await until('the edit saved from the editor', () => fileText(ctx.chapter.path).includes('The gulls followed.'))
    await shot('agents-comment-and-edit-in-editor')
    await setLevel('ask')
  }],

  ['an agent updates a story-bible entry open in its editor, and what the writer typed there stays', async () => {
    const agent = await agentSession()
    await setLevel('allow_edits')
    const editor = '.pane-view:not([style*="display: none"]) [data-testid="entry-editor"]'
    await click(driver, '[data-action="new-entry"]')
    await click(driver, '.bible-tools [data-type="Character"]')
    await typeInto(driver, '.bible-tools .create-form input', ['Mara', Key.ENTER], { clear: true })
    const entry = await waitInPage(
      driver,
      'the entry Mara in the binder',
      `const r = await window.__VANTREL__.invoke('list_binder', {});
       return r.find((n) => n.title === 'Mara' && n.scope === 'bible' && !n.trashed) || null`,
    )
    const waitTitle = (title) =>
      waitInPage(
        driver,
        `the entry editor titled ${title}`,
        `const el = document.querySelector(arguments[0]); return !!el && el.value === arguments[1]`,
        { args: [`${editor} .entry-title`, title] },
      )
    await waitTitle('Mara')
    // Typed and not yet saved when the agent's change comes.
    await typeAtEnd(driver, `${editor} [data-testid="entry-body"] .ProseMirror`, 'Keeps the harbour light.')
    const updated = await agent.call('update_bible_entry', { item: entry.disk_path, title: 'Mara Quill', synopsis: 'The keeper.' })
    assert.ok(updated.ok, JSON.stringify(updated))
    await waitTitle('Mara Quill')
    // The story-bible tree in the side panel names the entry by its new title too.
    const treeTitle = `[role="treeitem"][data-ulid="${entry.ulid}"] .tree-title`
    await waitFor(driver, treeTitle, { text: 'Mara Quill' })
    await waitFor(driver, `${editor} [data-testid="entry-body"]`, { text: /Keeps the harbour light\./ })
    const file = fileText(entry.disk_path)
    assert.match(file, /Mara Quill/)
    assert.match(file, /The keeper\./)
    assert.match(file, /Keeps the harbour light\./)
    await waitFor(driver, `${editor} [data-testid="entry-status"]`, { text: 'Saved' })

    // A text edit goes through the editor, which shows it and saves it like typing.
    const edited = await agent.call('insert_text', { item: entry.disk_path, text: '\n\nShe never lets it go out.' })
    assert.ok(edited.ok, JSON.stringify(edited))
    assert.equal(edited.ok.appliedInEditor, true)
    await waitFor(driver, `${editor} [data-testid="entry-body"]`, { text: /She never lets it go out\./ })
    await until('the edit saved from the entry editor', () => fileText(entry.disk_path).includes('She never lets it go out.'))
    assert.match(fileText(entry.disk_path), /Keeps the harbour light\./)
    await shot('agents-entry-updated-in-editor')

    // The writer's own title edit reaches the tree once the entry is saved.
    await typeInto(driver, `${editor} .entry-title`, ['Mara Vell'], { clear: true })
    await until('the new title saved', () => /title: "?Mara Vell/.test(fileText(entry.disk_path)))
    await waitFor(driver, treeTitle, { text: 'Mara Vell' })
    await setLevel('ask')
  }],

  ['a document in a window of its own takes an agent’s edit in its editor; once it is closed, edits go to the file', async () => {
    const agent = await agentSession()
    await setLevel('allow_edits')
    const main = await driver.getWindowHandle()
    const made = await agent.call('create_item', { title: 'Lighthouse', text: 'The lamp was lit.' })
    assert.ok(made.ok, JSON.stringify(made))
    const before = await driver.getAllWindowHandles()
    const label = await invokeInPage(driver, 'open_document_window', { projectId: projectRoot, path: made.ok.path })
    assert.ok('ok' in label && label.ok.startsWith('doc-'), JSON.stringify(label))
    const popup = await until('the document window', async () => (await driver.getAllWindowHandles()).find((h) => !before.includes(h)) ?? null)
    await driver.switchTo().window(popup)
    await waitInPage(driver, 'the text in the popup', `return !!document.querySelector('.ProseMirror')?.textContent.includes('The lamp was lit.')`)
    // The window reports what it holds as its document loads; a later call from it is answered after that report.
    await invokeInPage(driver, 'agent_get_state', {})
    const edited = await agent.call('insert_text', { item: made.ok.id, text: ' It turned all night.' })
    assert.ok(edited.ok, JSON.stringify(edited))
    assert.equal(edited.ok.appliedInEditor, true)
    await waitFor(driver, '.ProseMirror', { text: /It turned all night\./ })
    await until('the popup saved the agent’s edit', () => fileText(made.ok.path).includes('The lamp was lit. It turned all night.'))
    await shot('agents-edit-in-document-popup')

    await inPage(driver, `await window.__VANTREL__.invoke('plugin:window|close', {}); return true`).catch(() => null)
    await driver.switchTo().window(main)
    await until('the document window gone', async () => !(await driver.getAllWindowHandles()).includes(popup))
    // Its tab comes back to the main window; closed there too, no editor holds the document.
    const tab = `.strip-tab[data-key="document:${made.ok.id}"]`
    await click(driver, `${tab} .strip-close`)
    await waitGone(driver, tab)
    await invokeInPage(driver, 'agent_get_state', {})
    const direct = await agent.call('insert_text', { item: made.ok.id, text: ' Ships kept away.' })
    assert.ok(direct.ok, JSON.stringify(direct))
    assert.equal(direct.ok.appliedInEditor, false)
    assert.match(fileText(made.ok.path), /It turned all night\.\s*Ships kept away\./)
    await setLevel('ask')
  }],

  ['what an agent creates or renames shows in the writer’s binder at once, and opens in the editor', async () => {
    await setLevel('allow_edits')
    const agent = await sdkAgent()
    try {
      const noticed = []
      agent.client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => noticed.push(n.params.uri))
      await agent.client.subscribeResource({ uri: 'vantrel://binder' })
      // Thirteen words.
      const text = 'The quay was empty. One lantern swung in the wind above the water.'
      const made = await agent.call('create_item', { title: 'Quay', text })
      assert.ok(made.ok, JSON.stringify(made))
      ctx.quay = made.ok
      const row = `[data-ulid="${made.ok.id}"] .tree-title`
      await waitFor(driver, row, { text: 'Quay' })
      await until('the binder notice', () => noticed.includes('vantrel://binder'))

      const opened = await agent.call('open_document', { item: made.ok.id })
      assert.deepEqual(opened, { ok: { ok: true } })
      await waitFor(driver, editorFor(made.ok.id), { text: /One lantern swung/ })
      const state = await agent.call('get_ui_state', {})
      assert.equal(state.ok.focused.id, made.ok.id)
      assert.equal(state.ok.focused.wordCount, 13)
      // The same count the editor shows.
      await waitFor(driver, `.document-editor[data-tab-key="document:${made.ok.id}"] [data-testid="counts-line"]`, { text: /Words\s*13(?!\d)/ })

      noticed.length = 0
      const renamed = await agent.call('rename_item', { item: made.ok.id, title: 'The Quay' })
      assert.ok(renamed.ok, JSON.stringify(renamed))
      await waitFor(driver, row, { text: 'The Quay' })
      await waitFor(driver, `.strip-tab[data-key="document:${made.ok.id}"]`, { text: /The Quay/ })
      await until('the binder notice of the rename', () => noticed.includes('vantrel://binder'))
      ctx.quay = renamed.ok
      await shot('agents-created-and-renamed-in-binder')
    } finally {
      await agent.client.close()
    }
  }],

  ['an agent reveals the one passage it names in the open chapter', async () => {
    assert.ok(ctx.quay, 'needs the chapter of the earlier test')
    const agent = await sdkAgent()
    try {
      const revealed = await agent.call('reveal_text', { item: ctx.quay.id, text: 'lantern swung' })
      assert.ok(revealed.ok, JSON.stringify(revealed))
      assert.equal(revealed.ok.ok, true)
      assert.equal(revealed.ok.to - revealed.ok.from, 'lantern swung'.length)
      await waitInPage(driver, 'the passage selected', `return window.getSelection().toString() === 'lantern swung'`)
      await shot('agents-reveal-text')
      assert.deepEqual(await agent.call('reveal_text', { item: ctx.quay.id, text: 'the' }), {
        error: { kind: 'ambiguous', message: 'the passage occurs 2 times' },
      })
      assert.deepEqual(await agent.call('reveal_text', { item: ctx.quay.id, text: 'harbour' }), {
        error: { kind: 'not_found', message: 'the passage occurs 0 times' },
      })
      assert.deepEqual(await agent.call('reveal_text', { item: ctx.quay.id }), { ok: { ok: true } })
    } finally {
      await agent.client.close()
    }
  }],

  ['the writer types at the end of the open chapter while an agent inserts text in it: nothing is lost or broken', async () => {
    assert.ok(ctx.quay, 'needs the chapter of the earlier test')
    const agent = await sdkAgent()
    const ulid = ctx.quay.id
    const editor = editorFor(ulid)
    const typed = ' the writer keeps on typing at the end of the chapter while the agent works on the first lines and not one of these letters may go missing or change its place in the words'
    let typing = null
    try {
      // The writer's cursor at the end of the chapter, and the keyboard on the main window.
      await inPage(
        driver,
        `const el = document.querySelector(arguments[0]);
         el.focus();
         const range = document.createRange();
         range.selectNodeContents(el.lastElementChild);
         range.collapse(false);
         const sel = window.getSelection();
         sel.removeAllRanges();
         sel.addRange(range);
         return true`,
        editor,
      )
      const r = await driver.manage().window().getRect()
      execFileSync('xdotool', ['mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2))], {
        env: process.env,
        stdio: 'ignore',
        timeout: 5000,
      })
      const before = (await editorText(ulid)).length
      typing = new Promise((resolve, reject) => {
        const child = spawn('xdotool', ['type', '--delay', '60', typed], { env: process.env, stdio: 'ignore' })
        child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdotool ended with ${code}`))))
        child.on('error', reject)
      })
      const insertions = Array.from({ length: 15 }, (_, i) => ` Note ${String(i + 1).padStart(2, '0')} by the agent.`)
      let seen = before
      for (const insertion of insertions) {
        // Each call comes while the writer is typing: after a few more of the writer's letters.
        seen = await until('the writer typing on', async () => {
          const now = (await editorText(ulid)).length
          return now >= seen + 3 || now >= before + typed.length ? now : null
        })
        const edited = await agent.call('insert_text', { item: ulid, after: 'The quay was empty.', text: insertion })
        assert.ok(edited.ok, JSON.stringify(edited))
        assert.equal(edited.ok.appliedInEditor, true)
        seen += insertion.length
      }
      await typing
      typing = null
      const text = await until('all the typing in the editor', async () => {
        const now = await editorText(ulid)
        return now.includes(typed.trim()) ? now : null
      })
      // Every letter typed is there, in its place, and every insertion is whole, each once.
      assert.ok(text.endsWith(typed), text)
      for (const insertion of insertions) assert.equal(text.split(insertion.trim()).length, 2, `${insertion} in ${text}`)
      const path = join(projectRoot, ctx.quay.path)
      await until('the chapter saved', () => readFileSync(path, 'utf8').includes(typed.trim()))
      const file = readFileSync(path, 'utf8')
      for (const insertion of insertions) assert.ok(file.includes(insertion.trim()), insertion)
      await shot('agents-edits-while-the-writer-types')
    } finally {
      if (typing) await typing.catch(() => {})
      await agent.client.close()
    }
  }],

  ['the activity panel names the items agents changed by their titles', async () => {
    assert.ok(ctx.quay, 'needs the chapter of the earlier test')
    await click(driver, SEL.agents)
    await click(driver, SEL.activity)
    await waitFor(driver, SEL.activityPanel)
    const targets = await inPage(
      driver,
      `return [...document.querySelectorAll('[data-testid="agent-activity-entry"] .target')].map((td) => td.textContent.trim())`,
    )
    assert.ok(targets.includes('The Quay'), JSON.stringify(targets))
    assert.ok(!targets.some((t) => t.includes(ctx.quay.id)), JSON.stringify(targets))
    await shot('agents-activity-titles')
    await click(driver, SEL.activityClose)
    await waitGone(driver, SEL.activityPanel)
    await setLevel('ask')
  }],

  ['the category in Spanish', async () => {
    const set = await invokeInPage(driver, 'plugin:store|set', { path: 'settings.json', key: 'locale', value: 'es' })
    assert.ok('ok' in set, JSON.stringify(set))
    await invokeInPage(driver, 'plugin:store|save', { path: 'settings.json' })
    await driver.navigate().refresh()
    await waitInPage(driver, 'the page in Spanish', `return document.documentElement.lang === 'es'`)
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, SEL.settings)
    await click(driver, SEL.category)
    await waitStatus('En marcha')
    await shot('agents-settings-es')
  }],

  ['the confirmation in Spanish', async () => {
    assert.ok(ctx.chapter, 'needs the chapter of the earlier test')
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await waitGone(driver, SEL.settings)
    await inPage(driver, `await window.__router.push({ name: 'project', params: { id: arguments[0] } }); return true`, projectRoot)
    await waitUsable(driver, SEL.agents)
    const agent = await agentSession()
    const pending = agent.call('rename_item', { item: ctx.chapter.id, title: 'Puerto' })
    await waitDialog('Rename "Harbour" to "Puerto"')
    await waitInPage(driver, 'the Spanish buttons', `return document.querySelector(arguments[0])?.textContent.trim() === 'Permitir'`, { args: [SEL.allow] })
    await shot('agents-confirm-es')
    await click(driver, SEL.deny)
    assert.equal((await pending).error.kind, 'declined')
  }],
]

await runSuite(tests, join(results, 'e2e-agents.json'), {
  start: async () => {
    const app = await startApplication(binary, iso.env)
    driver = app.driver
    return app
  },
  onFailure: async (_name, n) => {
    await screenshot(driver, results, `e2e-agents-failure-${n}`)
  },
  cleanup: () => iso.cleanup(),
})
