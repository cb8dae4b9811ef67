import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import ProjectTopBar from '../../src/components/project/ProjectTopBar.vue'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { enterProject, leaveProject } from '../../src/components/project/projectSession'
import { useBinderStore } from '../../src/stores/binder'
import { installDocumentReloadHooks, useDocumentStore } from '../../src/stores/document'
import { useSnapshotStore } from '../../src/stores/snapshot'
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

describe('the manuscript word total after a document is written', () => {
  // The native side writes the file, emits "document-changed" for its path and answers; the
  // stored count is the new one from then on.
  const writtenTo = (path: string, words: number) => {
    rows = rows.map((r) => (r.disk_path === path ? { ...r, words } : r))
    bridge.deliver('document-changed', { path, new_hash: `h${words}` })
  }
  let teardownHooks: () => void = () => {}

  beforeEach(() => {
    bridge.on('list_story_entries_cmd', () => [])
    bridge.on('write_document_cmd', (a) => {
      writtenTo((a.args as { path: string }).path, 505)
      return 'h505'
    })
    bridge.on('restore_snapshot_cmd', () => {
      writtenTo('Arrival.md', 480)
      return 'h480'
    })
    bridge.on('list_snapshots_cmd', () => [])
  })

  afterEach(async () => {
    teardownHooks()
    await leaveProject()
  })

  // The window of a project, as the project view sets it up, with Arrival open in a tab.
  async function projectShown() {
    bridge.on('read_document_cmd', (a) => {
      const row = rows.find((r) => r.disk_path === a.path)!
      return plainRecord({ ulid: row.ulid, title: row.title, body: 'A few words here.\n', content_hash: `h${row.words}` })
    })
    teardownHooks = installDocumentReloadHooks()
    await enterProject('/books/Tide')
    app = createApp(ProjectTopBar)
    app.use(useAppI18n())
    el = document.createElement('div')
    document.body.appendChild(el)
    app.mount(el)
    await settle()
    expect(shown()).toBe('674 words')
    const key = useTabsStore().open({ type: 'document', ulid: 'c1', diskPath: 'Arrival.md', title: 'Arrival' })
    await useDocumentStore().open('Arrival.md', key)
    return key
  }

  it.each([
    [
      'a save of the typed text',
      async (key: string) => {
        const doc = useDocumentStore()
        doc.setBody('A few more words here now.\n', key)
        expect(await doc.save(key)).toBe(true)
      },
      679,
    ],
    [
      'a snapshot restored (no save)',
      async () => {
        const snapshots = useSnapshotStore()
        expect(await snapshots.restore('01SNAP', 'c1')).toBe(true)
      },
      654,
    ],
  ])('follows %s as soon as it is written', async (_road, write, total) => {
    const key = await projectShown()
    await write(key)
    // No time passes here but the round trips: the header does not wait for a later save.
    await settle()
    expect(shown()).toBe(`${total} words`)
    expect(useBinderStore().wordTotal).toBe(total)
  })

  it('reads the counts once more for a burst of writes, not once each, and ends at the last', async () => {
    await projectShown()
    const reads = bridge.callsOf('list_binder_meta').length
    let release: () => void = () => {}
    const answer = () => rows.map((r, order) => ({ ...listed()[order], synopsis: null, label: null, status: null, word_count: r.words }))
    bridge.on('list_binder_meta', () => new Promise((resolve) => (release = () => resolve(answer()))))
    writtenTo('Arrival.md', 501)
    writtenTo('Part Two/Storm.md', 151)
    writtenTo('Arrival.md', 502)
    writtenTo('Part Two/Calm.md', 25)
    await settle()
    expect(bridge.callsOf('list_binder_meta').length).toBe(reads + 1)
    release()
    await settle()
    expect(bridge.callsOf('list_binder_meta').length).toBe(reads + 2)
    release()
    await settle()
    expect(bridge.callsOf('list_binder_meta').length).toBe(reads + 2)
    expect(shown()).toBe('678 words')
  })

  it('leaves the counts alone for a write outside the manuscript', async () => {
    await projectShown()
    const reads = bridge.callsOf('list_binder_meta').length
    bridge.deliver('document-changed', { path: 'StoryBible/Ines.md', new_hash: 'x' })
    bridge.deliver('document-changed', { path: 'Part Two' })
    bridge.deliver('document-changed', 'Arrival.md')
    await settle()
    expect(bridge.callsOf('list_binder_meta').length).toBe(reads)
  })
})
