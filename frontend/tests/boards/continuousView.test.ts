import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, ref, type App as VueApp } from 'vue'
import { createMemoryHistory, createRouter, RouterView, type Router } from 'vue-router'
import type { Editor } from '@tiptap/core'
import ContinuousView from '../../src/components/boards/ContinuousView.vue'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { useBinderStore } from '../../src/stores/binder'
import type { DocumentRecord } from '../../src/ipc/documents'
import { continuousTab } from '../../src/model/boards'
import { useTabsStore } from '../../src/stores/tabs'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

const nodes = [
  { ulid: 'A', kind: 'document', title: 'Arrival', parent_ulid: 'F', order: 0, disk_path: 'Part/Arrival.md' },
  { ulid: 'B', kind: 'document', title: 'Storm', parent_ulid: 'F', order: 1, disk_path: 'Part/Storm.md' },
  { ulid: 'F', kind: 'folder', title: 'Part', parent_ulid: null, order: 0, disk_path: 'Part' },
].map((n) => ({ ...n, trashed: false, scope: 'manuscript' }))

let bridge: FakeBridge
let files: Map<string, DocumentRecord>
let hashes = 0
let app: VueApp | null = null
let router: Router
let el: HTMLElement
const shown = ref(true)
// Changing it replaces the view by a new one in the same update, as moving the tab to the other pane does.
const viewKey = ref(0)
const KEY = 'continuous:A+B'

function put(path: string, ulid: string, title: string, body: string) {
  files.set(path, {
    ulid, title, synopsis: `about ${title}`, language: 'en', label: 'red', status: 'draft', notes: null,
    keywords: [], target: 800, deadline: '2031-01-01', extra: { pov: 'Ana' }, body, content_hash: `h${++hashes}`,
  })
}

beforeEach(async () => {
  setCatalogueLocale(useAppI18n(), 'en')
  bridge = installFakeBridge()
  files = new Map()
  hashes = 0
  put('Part/Arrival.md', 'A', 'Arrival', 'The train was late.\n')
  put('Part/Storm.md', 'B', 'Storm', 'Wind.\n')
  bridge.on('list_binder', () => structuredClone(nodes))
  bridge.on('read_document_cmd', (a) => {
    const f = files.get(String(a.path))
    if (!f) throw { kind: 'not_found', message: `Document not found: ${a.path}` }
    return structuredClone(f)
  })
  bridge.on('write_document_cmd', (a) => {
    const args = a.args as { path: string; body: string; expected_hash: string; meta: Record<string, unknown> }
    const f = files.get(args.path)!
    if (args.expected_hash && args.expected_hash !== f.content_hash)
      throw { kind: 'conflict', message: 'Document was modified externally since last read', details: {} }
    const next = { ...f, body: args.body, content_hash: `h${++hashes}` }
    files.set(args.path, next)
    return next.content_hash
  })
  const pinia = createPinia()
  setActivePinia(pinia)
  await useBinderStore().load()
  useTabsStore().open({ type: 'continuous', ulid: 'A', diskPath: '', title: 'Part', ulids: ['A', 'B'] })
  shown.value = true
  viewKey.value = 0
  // The view sits in a route, as in the project view, so leaving the route can be refused.
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: { render: () => (shown.value ? h(ContinuousView, { key: viewKey.value, tabKey: KEY, ulids: ['A', 'B'] }) : null) } },
      { path: '/elsewhere', component: { render: () => null } },
    ],
  })
  await router.push('/')
  await router.isReady()
  app = createApp({ render: () => h(RouterView) })
  app.use(pinia).use(router).use(useAppI18n())
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  await settle(20)
})

afterEach(async () => {
  app?.unmount()
  app = null
  el.remove()
  await settle()
  removeBridge()
})

const editor = () => (el.querySelector('.ProseMirror') as HTMLElement & { editor: Editor }).editor
/** Puts the cursor at the end of the paragraph holding `text` and types `more`. */
function typeAfter(text: string, more: string) {
  const ed = editor()
  let at = -1
  ed.state.doc.descendants((node, pos) => {
    if (at < 0 && node.isTextblock && node.textContent.includes(text)) at = pos + node.nodeSize - 1
  })
  ed.chain().setTextSelection(at).insertContent(more).run()
}
const writes = () => bridge.callsOf('write_document_cmd').map((c) => c.args as { path: string; body: string; expected_hash: string; meta: Record<string, unknown> })

describe('the continuous view', () => {
  it('shows every document after a divider with its title', () => {
    expect([...el.querySelectorAll('.continuous-divider-title')].map((n) => n.textContent)).toEqual(['Arrival', 'Storm'])
    expect(el.querySelectorAll('.ProseMirror hr[data-continuous-divider]')).toHaveLength(2)
    expect(el.querySelector('.ProseMirror')!.textContent).toContain('The train was late.')
    expect(useTabsStore().find(KEY)!.dirty).toBe(false)
  })

  it('saves only the edited document, with its own hash and all its metadata as read', async () => {
    typeAfter('Wind.', ' Rain.')
    await nextTick()
    expect(useTabsStore().find(KEY)!.dirty).toBe(true)
    expect(await continuousTab(KEY)!.save()).toBe(true)
    expect(writes()).toEqual([
      {
        path: 'Part/Storm.md',
        body: 'Wind. Rain.\n',
        expected_hash: 'h2',
        meta: {
          id: 'B', title: 'Storm', synopsis: 'about Storm', language: 'en', label: 'red', status: 'draft',
          notes: null, keywords: [], target: 800, deadline: '2031-01-01', extra: { pov: 'Ana' },
        },
      },
    ])
    await nextTick()
    expect(useTabsStore().find(KEY)!.dirty).toBe(false)
  })

  it('shows a conflict for the document changed elsewhere and settles it as the writer chooses', async () => {
    typeAfter('Wind.', ' Mine.')
    put('Part/Storm.md', 'B', 'Storm', 'Theirs.\n')
    expect(await continuousTab(KEY)!.save()).toBe(false)
    await nextTick()
    const notice = el.querySelector('.notice.conflict')!
    expect(notice.textContent).toContain('“Storm” was changed outside this view')
    notice.querySelector('button')!.click()
    await nextTick()
    expect(el.querySelector('.conflict-dialog')).not.toBeNull()
    el.querySelector<HTMLButtonElement>('.conflict-dialog button.primary')!.click()
    await settle(10)
    expect(writes().at(-1)).toMatchObject({ path: 'Part/Storm.md', body: 'Wind. Mine.\n', expected_hash: '' })
    expect(el.querySelector('.conflict-dialog')).toBeNull()
    expect(el.querySelector('.notice.conflict')).toBeNull()
  })

  it('follows a change made elsewhere to a document it has not edited', async () => {
    put('Part/Arrival.md', 'A', 'Arrival', 'The train was early.\n')
    bridge.deliver('document-changed', { path: 'Part/Arrival.md', new_hash: files.get('Part/Arrival.md')!.content_hash })
    await settle(10)
    expect(el.querySelector('.ProseMirror')!.textContent).toContain('The train was early.')
    expect(writes()).toEqual([])
  })

  it('saves every unsaved document when it is left', async () => {
    typeAfter('The train was late.', ' Again.')
    shown.value = false
    await settle(10)
    expect(writes().map((w) => [w.path, w.body])).toEqual([['Part/Arrival.md', 'The train was late. Again.\n']])
  })

  it('asks before leaving the project while a document could not be saved', async () => {
    typeAfter('Wind.', ' Mine.')
    put('Part/Storm.md', 'B', 'Storm', 'Theirs.\n')
    const answers = [false, true]
    bridge.on('plugin:dialog|message', () => answers.shift())
    await router.push('/elsewhere')
    expect(router.currentRoute.value.path).toBe('/')
    expect(String(bridge.callsOf('plugin:dialog|message')[0]!.message)).toContain('1 document that could not be saved')
    await router.push('/elsewhere')
    expect(router.currentRoute.value.path).toBe('/elsewhere')
  })

  it('hands its text and its unsettled conflict to the view that replaces it', async () => {
    typeAfter('Wind.', ' Mine.')
    put('Part/Storm.md', 'B', 'Storm', 'Theirs.\n')
    await continuousTab(KEY)!.save()
    typeAfter('The train was late.', ' Unsaved.')
    const reads = bridge.callsOf('read_document_cmd').length
    viewKey.value++
    await settle(20)
    expect(el.querySelectorAll('.ProseMirror')).toHaveLength(1)
    expect(el.querySelector('.ProseMirror')!.textContent).toContain('Wind. Mine.')
    expect(el.querySelector('.notice.conflict')!.textContent).toContain('Storm')
    expect(files.get('Part/Arrival.md')!.body).toBe('The train was late. Unsaved.\n')
    expect(bridge.callsOf('read_document_cmd').length - reads).toBeLessThanOrEqual(1) // the read-back of that save only
    expect(continuousTab(KEY)!.hasUnsaved()).toBe(true)
  })
})
