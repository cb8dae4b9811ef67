import { Editor } from '@tiptap/core'
import { TextSelection } from '@tiptap/pm/state'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { answerAgentRequests, reportOpenDocuments } from '../../src/app/agentOperations'
import { startPopupWindow } from '../../src/app/windowDuties'
import type { CommandRegistry } from '../../src/commands/registry'
import { bodyExtensions, parseBody, serializeBody } from '../../src/editor'
import { useBinderStore } from '../../src/stores/binder'
import { useDocumentStore } from '../../src/stores/document'
import { useProjectViewStore } from '../../src/stores/projectView'
import { useStoryBibleStore } from '../../src/stores/storyBible'
import { useTabsStore } from '../../src/stores/tabs'
import { FakeDisk, record } from '../document/fakeDisk'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// A window's side of agents' changes to the documents it holds: what it reports as held, and the
// reads and writes the native side routes to it instead of to the files under its editors.

const ONE = 'Part/One.md'
const TWO = 'Part/Two.md'
const MARA = 'StoryBible/Characters/Mara.md'
const MARA_ID = '01HZZZZZZZZZZZZZZZZZZZZZMA'
const MARA_TAB = `entry:${MARA_ID}`

let bridge: FakeBridge
let disk: FakeDisk

beforeEach(() => {
  setActivePinia(createPinia())
  // The page's CSS.escape, which the test page lacks; no editor is mounted here.
  if (typeof CSS === 'undefined') vi.stubGlobal('CSS', { escape: (s: string) => s })
  bridge = installFakeBridge()
  bridge.on('agent_report_open_documents', () => null)
  bridge.on('agent_ui_reply', () => true)
  disk = new FakeDisk(bridge)
  disk.files.set(ONE, record('Calm sea.\n', 'h1', { synopsis: 'Old', label: 'Draft' }))
  disk.files.set(TWO, record('Storm.\n', 'h2'))
  disk.files.set(MARA, record('Keeps the light.\n', 'h3', { ulid: MARA_ID, title: 'Mara', synopsis: null, extra: { type: 'Character' } }))
  // The entry editor reads its entry and links through the story bible's own commands.
  bridge
    .on('read_story_entry_cmd', (a) => structuredClone(disk.get(String(a.path))))
    .on('get_backlinks_cmd', () => [])
    .on('get_relationships_cmd', () => [])
    .on('list_bible_tags_cmd', () => [])
})

/** Sends the window an agent's request and answers its reply. */
function asker() {
  let n = 0
  return async (op: string, args: Record<string, unknown>) => {
    const id = `r${++n}`
    bridge.deliver('agent-ui-request', { id, op, args })
    await vi.waitFor(() => expect(bridge.callsOf('agent_ui_reply').length).toBe(n))
    return bridge.callsOf('agent_ui_reply')[n - 1]
  }
}

let editors: Editor[] = []

afterEach(() => {
  for (const e of editors) e.destroy()
  editors = []
  document.body.innerHTML = ''
  removeBridge()
  vi.unstubAllGlobals()
})

// jsdom lays nothing out; ProseMirror asks for rectangles when it scrolls to the selection.
const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) })
Range.prototype.getBoundingClientRect = rect as unknown as Range['getBoundingClientRect']
Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']

/** A document editor of the tab `key` as a pane shows it, with the store's body. */
function showInEditor(key: string): Editor {
  const pane = document.createElement('div')
  pane.className = 'document-editor'
  pane.dataset.tabKey = key
  const element = document.createElement('div')
  pane.appendChild(element)
  document.body.appendChild(pane)
  const editor = new Editor({ element, extensions: bodyExtensions() })
  const body = useDocumentStore().getState(key)!.doc!.body
  editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, parseBody(body, editor.schema).content))
  editors.push(editor)
  return editor
}

/** Types `text` at the end of the editor's last paragraph, as the writer does. */
function typeAtEnd(editor: Editor, text: string) {
  const end = editor.state.doc.content.size - 1
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, end)).insertText(text))
}

describe('documents held by a window', () => {
  it('are reported as they open and close, sorted, and only when the set changes', async () => {
    const docs = useDocumentStore()
    const stop = reportOpenDocuments()
    const reports = () => bridge.callsOf('agent_report_open_documents').map((a) => a.paths)
    await vi.waitFor(() => expect(reports()).toEqual([[]]))
    await docs.open(TWO, 'document:two')
    await docs.open(ONE, 'document:one')
    // A second tab on a document already held adds nothing.
    await docs.open(ONE, 'document:one-again')
    docs.setBody('Typing.\n', 'document:one')
    await nextTick()
    docs.close('document:two')
    await nextTick()
    expect(reports()).toEqual([[], [TWO], [ONE, TWO], [ONE]])
    stop()
  })

  it('answer the reads and writes routed to them, and refuse a document they do not hold', async () => {
    const docs = useDocumentStore()
    await docs.open(ONE, 'document:one')
    void answerAgentRequests({} as Router, {} as CommandRegistry)
    let n = 0
    const ask = async (op: string, args: Record<string, unknown>) => {
      const id = `r${++n}`
      bridge.deliver('agent-ui-request', { id, op, args })
      await vi.waitFor(() => expect(bridge.callsOf('agent_ui_reply').length).toBe(n))
      return bridge.callsOf('agent_ui_reply')[n - 1]
    }

    expect(await ask('read_document', { path: ONE })).toEqual({ id: 'r1', result: { body: 'Calm sea.\n', dirty: false } })
    expect(await ask('set_document_text', { path: ONE, body: 'Calm sea!\n' })).toEqual({ id: 'r2', result: { ok: true } })
    expect(docs.getState('document:one')?.doc?.body).toBe('Calm sea!\n')
    expect((await ask('read_document', { path: ONE })).result).toEqual({ body: 'Calm sea!\n', dirty: true })
    // Null members of the patch leave the document's own values.
    await ask('set_document_meta', { path: ONE, patch: { synopsis: 'New', label: null, status: null, target: 900 } })
    expect(await ask('save_document', { path: ONE })).toEqual({ id: 'r5', result: { ok: true } })
    expect(disk.get(ONE)).toMatchObject({ body: 'Calm sea!\n', synopsis: 'New', label: 'Draft', target: 900 })
    expect(docs.getState('document:one')?.dirty).toBe(false)

    // A file changed on disk (as an agent's entry update does) is taken in on reload_entry.
    disk.put(ONE, 'Rewritten.\n')
    await ask('reload_entry', { path: ONE })
    expect(docs.getState('document:one')?.doc?.body).toBe('Rewritten.\n')

    expect(await ask('read_document', { path: TWO })).toEqual({
      id: 'r7',
      error: { kind: 'not_found', message: `"${TWO}" is not open in this window` },
    })
    expect(await ask('set_document_text', { path: TWO, body: 'x' })).toMatchObject({ error: { kind: 'not_found' } })
    expect(disk.get(TWO).body).toBe('Storm.\n')
  })
})

describe('an agent\'s edit of a document open in an editor', () => {
  it('is made to the text as it is now, keeping what the writer typed since the read, or refused as stale', async () => {
    disk.files.set(ONE, record('The keeper climbed.\n\nThe lamp was lit.\n', 'h1'))
    const docs = useDocumentStore()
    await docs.open(ONE, 'document:one')
    const editor = showInEditor('document:one')
    void answerAgentRequests({} as Router, {} as CommandRegistry)
    const ask = asker()

    const read = ((await ask('read_document', { path: ONE })).result as { body: string }).body
    typeAtEnd(editor, ' It burned')
    const slowly = read.replace('climbed', 'climbed slowly')
    expect(await ask('set_document_text', { path: ONE, base: read, body: slowly })).toEqual({ id: 'r2', result: { ok: true } })
    expect(serializeBody(editor.state.doc)).toBe('The keeper climbed slowly.\n\nThe lamp was lit. It burned\n')
    // The cursor stays where the writer was typing.
    typeAtEnd(editor, ' all night.')
    expect(serializeBody(editor.state.doc)).toBe('The keeper climbed slowly.\n\nThe lamp was lit. It burned all night.\n')

    // The writer typed in the very place the agent changes: nothing is written over it.
    const again = ((await ask('read_document', { path: ONE })).result as { body: string }).body
    typeAtEnd(editor, ' Out')
    const stale = await ask('set_document_text', { path: ONE, base: again, body: again.replace('night.', 'night, till dawn.') })
    expect(stale).toEqual({
      id: 'r4',
      error: { kind: 'stale', message: 'The document changed since you read it; read it again.' },
    })
    expect(serializeBody(editor.state.doc)).toBe('The keeper climbed slowly.\n\nThe lamp was lit. It burned all night. Out\n')
  })
})

describe('revealing a passage', () => {
  const ID = '01HZX3K9Q8W7E6R5T4Y3V2J1K0'
  const KEY = `document:${ID}`

  async function shown(body: string) {
    disk.files.set(ONE, record(body, 'h1'))
    useProjectViewStore().root = '/p/Novel.vantrel'
    useBinderStore().setNodes([
      { ulid: ID, kind: 'document', title: 'Chapter One', parent_ulid: null, order: 0, disk_path: ONE, trashed: false },
    ])
    await useDocumentStore().open(ONE, KEY)
    const editor = showInEditor(KEY)
    void answerAgentRequests({} as Router, {} as CommandRegistry)
    return editor
  }

  it.each<[string, unknown, Record<string, unknown>, string]>([
    ['the one occurrence is selected', 'lamp was', { result: { ok: true, from: 26, to: 34 } }, 'lamp was'],
    ['no passage: the document is opened', null, { result: { ok: true } }, ''],
    ['twice', 'The', { error: { kind: 'ambiguous', message: 'the passage occurs 2 times' } }, ''],
    ['not there', 'lamp is', { error: { kind: 'not_found', message: 'the passage occurs 0 times' } }, ''],
    ['over a paragraph break', 'climbed.\nThe', { error: { kind: 'not_found', message: 'the passage occurs 0 times' } }, ''],
  ])('%s', async (_name, passage, answer, selected) => {
    const editor = await shown('The keeper climbed.\n\nThe lamp was lit.\n')
    const reply = await asker()('reveal_text', { ulid: ID, scope: 'manuscript', path: ONE, text: passage })
    expect(reply).toEqual({ id: 'r1', ...answer })
    const { from, to } = editor.state.selection
    expect(editor.state.doc.textBetween(from, to)).toBe(selected)
    expect(useTabsStore().activeTab?.key).toBe(KEY)
  })

  it('the focused chapter reports the words its editor counts', async () => {
    const editor = await shown('The keeper climbed the stairs.\n\nThe lamp was lit at dusk, every night.\n')
    useTabsStore().open({ type: 'document', ulid: ID, diskPath: ONE, title: 'Chapter One' })
    const ask = asker()
    const focused = async () => ((await ask('get_ui_state', {})).result as { focused: Record<string, unknown> }).focused
    expect(await focused()).toMatchObject({ id: ID, path: ONE, wordCount: 13 })
    typeAtEnd(editor, ' Still')
    expect((await focused()).wordCount).toBe(14)
    useTabsStore().open({ type: 'entry', ulid: MARA_ID, diskPath: MARA, title: 'Mara' })
    expect(await focused()).toMatchObject({ type: 'entry', wordCount: null })
  })
})

describe('story-bible entries held by a window', () => {
  it('are reported with the documents while their editor has them loaded', async () => {
    const docs = useDocumentStore()
    const entries = useStoryBibleStore()
    const stop = reportOpenDocuments()
    const reports = () => bridge.callsOf('agent_report_open_documents').map((a) => a.paths)
    await vi.waitFor(() => expect(reports()).toEqual([[]]))
    await docs.open(ONE, 'document:one')
    await entries.open(MARA_TAB, MARA_ID, MARA)
    // The same entry in a second window of this page (a popup's key) adds nothing.
    await entries.open(`popup-entry:${MARA}`, MARA_ID, MARA)
    await nextTick()
    entries.close(MARA_TAB)
    await nextTick()
    entries.close(`popup-entry:${MARA}`)
    await nextTick()
    expect(reports()).toEqual([[], [ONE], [ONE, MARA], [ONE]])
    stop()
  })

  it('are read, edited, saved and reloaded in their editor, keeping what the writer typed', async () => {
    const entries = useStoryBibleStore()
    const tabs = useTabsStore()
    tabs.open({ type: 'entry', ulid: MARA_ID, diskPath: MARA, title: 'Mara' })
    await entries.open(MARA_TAB, MARA_ID, MARA)
    void answerAgentRequests({} as Router, {} as CommandRegistry)
    const ask = asker()

    entries.setBody(MARA_TAB, 'Keeps the light, unsaved.\n')
    expect((await ask('read_document', { path: MARA })).result).toEqual({ body: 'Keeps the light, unsaved.\n', dirty: true })
    // The agent's update is saved over what the writer typed, not under it: the save first...
    expect((await ask('save_document', { path: MARA })).result).toEqual({ ok: true })
    expect(disk.get(MARA)).toMatchObject({ body: 'Keeps the light, unsaved.\n', title: 'Mara', extra: { type: 'Character' } })
    // ...then the file changed by the agent, which the editor takes in, its tab title too.
    disk.put(MARA, 'Keeps the light, unsaved.\n', { title: 'Mara Quill', synopsis: 'A keeper.' })
    expect((await ask('reload_entry', { path: MARA })).result).toEqual({ ok: true })
    expect(entries.state(MARA_TAB)).toMatchObject({
      dirty: false,
      doc: { title: 'Mara Quill', synopsis: 'A keeper.', body: 'Keeps the light, unsaved.\n', content_hash: disk.get(MARA).content_hash },
    })
    expect(tabs.find(MARA_TAB)?.title).toBe('Mara Quill')

    // Text and metadata edits land in the editor and are saved with the hash it holds.
    await ask('set_document_text', { path: MARA, body: 'Keeps two lights.\n' })
    await ask('set_document_meta', { path: MARA, patch: { synopsis: null, label: 'Blue', status: null, target: 300 } })
    expect(entries.state(MARA_TAB)).toMatchObject({ dirty: true, doc: { body: 'Keeps two lights.\n', synopsis: 'A keeper.', label: 'Blue', target: 300 } })
    expect(disk.get(MARA).body).toBe('Keeps the light, unsaved.\n')
    expect((await ask('save_document', { path: MARA })).result).toEqual({ ok: true })
    expect(disk.get(MARA)).toMatchObject({ body: 'Keeps two lights.\n', title: 'Mara Quill', synopsis: 'A keeper.', label: 'Blue', target: 300 })

    // A save that cannot be written answers so, and the writer's text stays in the editor.
    entries.setBody(MARA_TAB, 'Mine.\n')
    disk.put(MARA, 'Changed elsewhere.\n')
    expect((await ask('save_document', { path: MARA })).result).toEqual({ ok: false })
    expect(entries.state(MARA_TAB)).toMatchObject({ dirty: true, doc: { body: 'Mine.\n' } })
    expect(await ask('read_document', { path: 'StoryBible/Other.md' })).toMatchObject({ error: { kind: 'not_found' } })
  })
})

describe('popup windows', () => {
  // The document and entry popups key their editors by path, as their pages do.
  it.each([
    ['a document popup', 'popup-document-1', ONE, 'popup:' + ONE, 'Calm sea.\n'],
    ['an entry popup', 'popup-entry-1', MARA, 'popup-entry:' + MARA, 'Keeps the light.\n'],
  ])('%s reports what its editor holds and answers the requests about it', async (_name, label, path, key, body) => {
    bridge.label = label
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: {} }] })
    startPopupWindow(router)
    const reports = () => bridge.callsOf('agent_report_open_documents').map((a) => a.paths)
    await vi.waitFor(() => expect(reports()).toEqual([[]]))
    if (path === ONE) await useDocumentStore().open(ONE, key)
    else await useStoryBibleStore().open(key, MARA_ID, MARA)
    await vi.waitFor(() => expect(reports()).toEqual([[], [path]]))
    const ask = asker()
    expect(await ask('read_document', { path })).toEqual({ id: 'r1', result: { body, dirty: false } })
    expect(await ask('set_document_text', { path, body: 'Agent text.\n' })).toEqual({ id: 'r2', result: { ok: true } })
    expect(await ask('save_document', { path })).toEqual({ id: 'r3', result: { ok: true } })
    expect(disk.get(path).body).toBe('Agent text.\n')
    disk.put(path, 'Changed on disk.\n')
    await ask('reload_entry', { path })
    expect((await ask('read_document', { path })).result).toEqual({ body: 'Changed on disk.\n', dirty: false })
  })

  it('the mascot window neither reports nor answers', async () => {
    bridge.label = 'mascot'
    startPopupWindow(createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: {} }] }))
    await settle()
    expect(bridge.callsOf('agent_report_open_documents')).toEqual([])
    expect(bridge.listenerCount('agent-ui-request')).toBe(0)
  })
})
