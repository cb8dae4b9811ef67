import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { Editor } from '@tiptap/core'
import TabWorkspace from '../../src/components/tabs/TabWorkspace.vue'
import { useAppI18n } from '../../src/i18n'
import { AUTOSAVE_DELAY_MS, useDocumentStore } from '../../src/stores/document'
import { useStoryBibleStore } from '../../src/stores/storyBible'
import { useTabsStore } from '../../src/stores/tabs'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'
import { flush, docTab } from '../support/settle'
import { FakeDisk, record } from '../document/fakeDisk'

// Dragging a tab from one pane's strip onto the other's, with the real workspace, panes and
// editors: the document goes over with what the writer typed and not yet saved.

let bridge: FakeBridge
let disk: FakeDisk
let pinia: Pinia
let app: App | null = null
let host: HTMLElement

function mount() {
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(TabWorkspace)
  app.use(pinia)
  app.use(useAppI18n())
  app.use(createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { render: () => null } }] }))
  app.mount(host)
}

const strip = (pane: 'a' | 'b') => host.querySelector(`.strip[data-pane="${pane}"]`) as HTMLElement
const tabEl = (pane: 'a' | 'b', key: string) => strip(pane).querySelector(`[data-key="${key}"]`) as HTMLElement
const editorIn = (pane: 'a' | 'b', key: string) => {
  const dom = host.querySelector(`[data-pane="${pane}"] .document-editor[data-tab-key="${key}"] .ProseMirror`) as
    | (HTMLElement & { editor?: Editor })
    | null
  return dom?.editor ?? null
}

/** The page's drag events for dragging `from` and dropping it on `to`. */
async function drag(from: HTMLElement, to: HTMLElement) {
  const fire = (el: HTMLElement, type: string) => {
    const event = new Event(type, { bubbles: true, cancelable: true })
    Object.assign(event, { clientX: 0, clientY: 0, dataTransfer: null, relatedTarget: null })
    el.dispatchEvent(event)
  }
  fire(from, 'dragstart')
  fire(to, 'dragover')
  fire(to, 'drop')
  fire(from, 'dragend')
  await flush()
}

beforeEach(() => {
  vi.useFakeTimers()
  pinia = createPinia()
  setActivePinia(pinia)
  localStorage.clear()
  bridge = installFakeBridge()
  disk = new FakeDisk(bridge)
  disk.files.set('a.md', record('Alpha paragraph.\n', 'hash-a', { ulid: 'A', target: null, deadline: null }))
  disk.files.set('b.md', record('Beta paragraph.\n', 'hash-b', { ulid: 'B', target: null, deadline: null }))
  disk.files.set('c.md', record('Gamma paragraph.\n', 'hash-c', { ulid: 'C', target: null, deadline: null }))
  bridge.on('list_comments_cmd', () => [])
})

afterEach(() => {
  app?.unmount()
  app = null
  host?.remove()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  removeBridge()
})

describe('dragging a tab to the other pane', () => {
  it('moves the document with its unsaved text, which is then saved from the new pane', async () => {
    const tabs = useTabsStore()
    tabs.split('h')
    tabs.open(docTab('A', 'a.md'), 'a')
    tabs.open(docTab('C', 'c.md'), 'a')
    tabs.open(docTab('B', 'b.md'), 'b')
    tabs.activate('document:A')
    mount()
    await flush()
    const before = editorIn('a', 'document:A')!
    before.commands.insertContentAt(before.state.doc.content.size - 1, ' Not saved yet')
    await flush()
    expect(tabEl('a', 'document:A').classList.contains('dirty')).toBe(true)

    // Dropped on the left half of pane b's only tab: it goes before it.
    await drag(tabEl('a', 'document:A'), tabEl('b', 'document:B'))

    expect(tabs.tabsInPane('a').map((t) => t.key)).toEqual(['document:C'])
    expect(tabs.tabsInPane('b').map((t) => t.key)).toEqual(['document:A', 'document:B'])
    expect(tabs.activeKeyInPane('b')).toBe('document:A')
    expect(tabs.activeKeyInPane('a')).toBe('document:C')
    expect(editorIn('a', 'document:A')).toBeNull()
    const after = editorIn('b', 'document:A')!
    expect(after.getText()).toBe('Alpha paragraph. Not saved yet')
    expect(tabEl('b', 'document:A').classList.contains('dirty')).toBe(true)
    expect(useDocumentStore().getState('document:A')!.dirty).toBe(true)

    after.commands.insertContentAt(after.state.doc.content.size - 1, ', now.')
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    await flush()
    expect(disk.get('a.md').body).toBe('Alpha paragraph. Not saved yet, now.\n')
    expect(useDocumentStore().getState('document:A')!.dirty).toBe(false)
  })

  it('appends when dropped past the tabs, and reorders when dropped on its own strip', async () => {
    const tabs = useTabsStore()
    tabs.split('v')
    tabs.open(docTab('A', 'a.md'), 'a')
    tabs.open(docTab('B', 'b.md'), 'a')
    tabs.open(docTab('C', 'c.md'), 'b')
    mount()
    await flush()

    await drag(tabEl('a', 'document:A'), strip('b').querySelector('.strip-tabs') as HTMLElement)
    expect(tabs.tabsInPane('b').map((t) => t.key)).toEqual(['document:C', 'document:A'])

    // Within a strip the same drag reorders and nothing changes pane.
    await drag(tabEl('b', 'document:A'), tabEl('b', 'document:C'))
    expect(tabs.tabsInPane('b').map((t) => t.key)).toEqual(['document:A', 'document:C'])
    expect(tabs.tabsInPane('a').map((t) => t.key)).toEqual(['document:B'])

    // The last tab of a pane can leave it; the emptied pane still takes a drop.
    await drag(tabEl('a', 'document:B'), tabEl('b', 'document:C'))
    expect(tabs.tabsInPane('a')).toEqual([])
    await drag(tabEl('b', 'document:C'), strip('a'))
    expect(tabs.tabsInPane('a').map((t) => t.key)).toEqual(['document:C'])
    expect(tabs.tabsInPane('b').map((t) => t.key)).toEqual(['document:A', 'document:B'])
  })

  it('keeps a story-bible entry open, with its unsaved title, in the pane it goes to', async () => {
    const entryFile = { ...record('Keeps the lighthouse.\n', 'hash-e', { ulid: 'E', title: 'Ana' }), extra: { type: 'character' } }
    let writes = 0
    // The write answers only when released: the editor left behind is still saving when the
    // new one shows the entry.
    let release: () => void = () => {}
    bridge.on('read_story_entry_cmd', () => structuredClone(entryFile))
    bridge.on('write_document_cmd', async (a) => {
      writes++
      await new Promise<void>((r) => (release = r))
      entryFile.title = String((a.args as { meta: { title: string } }).meta.title)
      return 'hash-e2'
    })
    const tabs = useTabsStore()
    const entries = useStoryBibleStore()
    tabs.split('h')
    tabs.open({ type: 'entry', ulid: 'E', diskPath: 'bible/ana.md', title: 'Ana' }, 'a')
    tabs.open(docTab('B', 'b.md'), 'b')
    mount()
    await flush()
    expect(host.querySelector('[data-pane="a"] [data-testid="entry-editor"]')).not.toBeNull()
    entries.setTitle('entry:E', 'Ana Ferreira')

    await drag(tabEl('a', 'entry:E'), tabEl('b', 'document:B'))
    release()
    await flush()

    expect(tabs.tabsInPane('b').map((t) => t.key)).toEqual(['entry:E', 'document:B'])
    expect(entries.state('entry:E')?.doc?.title).toBe('Ana Ferreira')
    expect(host.querySelector('[data-pane="b"] [data-testid="entry-editor"][data-ulid="E"] .entry-scroll')).not.toBeNull()
    expect(writes).toBe(1)
    expect(entryFile.title).toBe('Ana Ferreira')
    expect(entries.state('entry:E')?.dirty).toBe(false)
  })

  it('reads a moved canvas only once the view it left has saved it', async () => {
    // The canvas measures its box; jsdom lays nothing out.
    vi.stubGlobal(
      'ResizeObserver',
      class {
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    )
    const order: string[] = []
    let release: () => void = () => {}
    bridge.on('list_story_entries_cmd', () => [])
    bridge.on('storybible_load_canvas_cmd', () => {
      order.push('load')
      return null
    })
    bridge.on('storybible_save_canvas_cmd', async () => {
      order.push('save')
      await new Promise<void>((r) => (release = r))
      order.push('saved')
      return null
    })
    const tabs = useTabsStore()
    tabs.split('h')
    tabs.open({ type: 'canvas', ulid: 'K', diskPath: 'bible/board.canvas', title: 'Board' }, 'a')
    mount()
    await flush()
    expect(order).toEqual(['load'])

    await drag(tabEl('a', 'canvas:K'), strip('b'))
    expect(order).toEqual(['load', 'save'])
    release()
    await flush()
    expect(order).toEqual(['load', 'save', 'saved', 'load'])
    expect(host.querySelector('[data-pane="b"] [data-testid="bible-canvas"][data-ulid="K"]')).not.toBeNull()
  })
})
