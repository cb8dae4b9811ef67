import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import ProjectTopBar from '../../src/components/project/ProjectTopBar.vue'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { useBinderStore } from '../../src/stores/binder'
import { useDocumentStore } from '../../src/stores/document'
import { useTabsStore } from '../../src/stores/tabs'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'
import { plainRecord } from '../support/plainRecord'

// The manuscript's word total in the top bar: one count, the stored one, whichever tab is shown,
// and without what the Trash holds.

interface Row {
  ulid: string
  kind: string
  title: string
  parent_ulid: string | null
  disk_path: string
  words: number | null
  trashed?: boolean
  scope?: string
}

let rows: Row[]
let bridge: FakeBridge
let app: VueApp | null = null
let el: HTMLElement

const listed = () =>
  rows.map(({ words: _w, ...n }, order) => ({ ...n, order, trashed: n.trashed ?? false, scope: n.scope ?? 'manuscript' }))

beforeEach(() => {
  setCatalogueLocale(useAppI18n(), 'en')
  setActivePinia(createPinia())
  rows = [
    { ulid: 'c1', kind: 'document', title: 'Arrival', parent_ulid: null, disk_path: 'Arrival.md', words: 500 },
    { ulid: 'f1', kind: 'folder', title: 'Part Two', parent_ulid: null, disk_path: 'Part Two', words: null },
    { ulid: 'c2', kind: 'document', title: 'Storm', parent_ulid: 'f1', disk_path: 'Part Two/Storm.md', words: 150 },
    { ulid: 'c3', kind: 'document', title: 'Calm', parent_ulid: 'f1', disk_path: 'Part Two/Calm.md', words: 24 },
    { ulid: 'b1', kind: 'document', title: 'Ines', parent_ulid: null, disk_path: 'StoryBible/Ines.md', words: 900, scope: 'bible' },
  ]
  bridge = installFakeBridge()
  bridge.on('list_binder', () => listed())
  bridge.on('list_binder_meta', () =>
    rows.map((r, order) => ({ ...listed()[order], synopsis: null, label: null, status: null, word_count: r.words })),
  )
  // Trashing a folder moves its whole branch into the Trash on disk; the binder lists the folder
  // as trashed and its documents no more.
  bridge.on('trash_node', (a) => {
    const gone = new Set([a.ulid, ...rows.filter((r) => r.parent_ulid === a.ulid).map((r) => r.ulid)])
    rows = rows.filter((r) => r.ulid === a.ulid || !gone.has(r.ulid)).map((r) => (r.ulid === a.ulid ? { ...r, trashed: true } : r))
    return { ulid: a.ulid, old_disk_path: 'Part Two', new_disk_path: 'Trash/Part Two' }
  })
  bridge.on('read_document_cmd', (a) =>
    plainRecord({ ulid: rows.find((r) => r.disk_path === a.path)!.ulid, title: 'x', body: 'A few words here.\n', content_hash: 'h' }),
  )
  for (const cmd of ['get_project_meta', 'menu_set_locale']) bridge.on(cmd, () => null)
})

afterEach(() => {
  app?.unmount()
  app = null
  el?.remove()
  removeBridge()
})

async function mountTopBar() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const binder = useBinderStore()
  await binder.load()
  await binder.loadMeta()
  app = createApp(ProjectTopBar)
  app.use(pinia).use(useAppI18n())
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  await nextTick()
  return binder
}

const shown = () => el.querySelector('.count-text')?.textContent?.trim()

describe('the manuscript word total', () => {
  it('is the stored count, the same whichever document tab is shown', async () => {
    await mountTopBar()
    expect(shown()).toBe('674 words')
    // A document shown with a live count of its own (the editor counts differently) leaves it.
    const tabs = useTabsStore()
    const doc = useDocumentStore()
    const key = tabs.open({ type: 'document', ulid: 'c1', diskPath: 'Arrival.md', title: 'Arrival' })
    await doc.open('Arrival.md', key)
    doc.setLiveCounts(505, 2600, key)
    await nextTick()
    expect(shown()).toBe('674 words')
    tabs.open({ type: 'document', ulid: 'c2', diskPath: 'Part Two/Storm.md', title: 'Storm' })
    await nextTick()
    expect(shown()).toBe('674 words')
  })

  it('leaves out what goes to the Trash, at once and after the metadata is read again', async () => {
    const binder = await mountTopBar()
    const reads = bridge.callsOf('list_binder_meta').length
    await binder.trashNode('f1')
    await settle()
    expect(shown()).toBe('500 words')
    // The stored counts were read again after the trash.
    expect(bridge.callsOf('list_binder_meta').length).toBeGreaterThan(reads)
    expect(binder.wordTotal).toBe(500)
  })

  it('counts no document whose folder the binder shows in the Trash before the metadata catches up', async () => {
    const binder = await mountTopBar()
    binder.setNodes(binder.nodes.map((n) => (n.ulid === 'f1' ? { ...n, trashed: true } : n)))
    await nextTick()
    expect(binder.wordTotal).toBe(500)
    expect(shown()).toBe('500 words')
  })
})
