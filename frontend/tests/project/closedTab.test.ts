import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { Editor } from '@tiptap/core'
import TabWorkspace from '../../src/components/tabs/TabWorkspace.vue'
import { closeTab } from '../../src/components/tabs/tabActions'
import { useAppI18n } from '../../src/i18n'
import { useAnalysisStore } from '../../src/stores/analysis'
import { useDocumentStore } from '../../src/stores/document'
import { useSpellcheckStore } from '../../src/stores/spellcheck'
import { useTabsStore } from '../../src/stores/tabs'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'
import { flush, docTab } from '../support/settle'
import { FakeDisk, record } from '../document/fakeDisk'

// A closed tab lets go of everything its view held: the editor, the store's entry and the
// subscriptions its marks had to the stores that outlive it.

let bridge: FakeBridge
let pinia: Pinia
let app: App | null = null
let host: HTMLElement

/** Lets every checker's pause run out and its answers come back. */
async function settle() {
  await vi.advanceTimersByTimeAsync(5000)
  await flush()
}

function editorOf(key: string): Editor | null {
  const dom = host.querySelector(`.document-editor[data-tab-key="${key}"] .ProseMirror`) as (HTMLElement & { editor?: Editor }) | null
  return dom?.editor ?? null
}

const checks = () => bridge.callsOf('check_text').length

beforeEach(() => {
  vi.useFakeTimers()
  pinia = createPinia()
  setActivePinia(pinia)
  localStorage.clear()
  bridge = installFakeBridge()
  const disk = new FakeDisk(bridge)
  disk.files.set('a.md', record('The tide turned under the pier.\n', 'hash-a', { ulid: 'A', target: null, deadline: null }))
  disk.files.set('b.md', record('The ropes creaked against the posts.\n', 'hash-b', { ulid: 'B', target: null, deadline: null }))
  bridge.on('list_comments_cmd', () => [])
  bridge.on('check_text', () => [])
  bridge.on('check_grammar', () => [])
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(TabWorkspace)
  app.use(pinia)
  app.use(useAppI18n())
  app.use(createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { render: () => null } }] }))
  app.mount(host)
})

afterEach(() => {
  app?.unmount()
  app = null
  host?.remove()
  vi.useRealTimers()
  removeBridge()
})

describe('closing a document tab', () => {
  it('destroys its editor, forgets its document and leaves no marks subscribed to the stores', async () => {
    const tabs = useTabsStore()
    const documents = useDocumentStore()
    const spelling = useSpellcheckStore()
    const analysis = useAnalysisStore()
    tabs.open(docTab('A', 'a.md'), 'a')
    await flush()
    tabs.open(docTab('B', 'b.md'), 'a')
    await flush()
    await settle()
    const a = editorOf('document:A')!
    const b = editorOf('document:B')!
    expect(a.getText()).toBe('The tide turned under the pier.')

    // While open, a recheck from the store reaches the editor's marks.
    const open = checks()
    spelling.refreshMarks(true)
    await settle()
    expect(checks()).toBeGreaterThan(open)

    await closeTab('document:A')
    await flush()
    expect(a.isDestroyed).toBe(true)
    expect(b.isDestroyed).toBe(false)
    expect(documents.getState('document:A')).toBeUndefined()
    // The tab still open is checked afresh; the closed one no longer is.
    const one = checks()
    spelling.refreshMarks(true)
    await settle()
    expect(bridge.callsOf('check_text').slice(one).map((c) => c.text)).toEqual(['The ropes creaked against the posts.'])

    await closeTab('document:B')
    await flush()
    expect(b.isDestroyed).toBe(true)
    expect(documents.openKeys()).toEqual([])
    expect(host.querySelector('.ProseMirror')).toBeNull()
    const calls = bridge.calls.length
    spelling.refreshMarks(true)
    analysis.refresh()
    analysis.ignoreGrammar('pier')
    await settle()
    expect(bridge.calls.slice(calls).map((c) => c.cmd)).toEqual([])
  })
})
