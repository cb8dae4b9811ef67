import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { followBinder, titleFromBinder, trashInTree } from '../../src/components/binder/binderActions'
import { useBinderStore } from '../../src/stores/binder'
import { useDocumentStore } from '../../src/stores/document'
import { useTabsStore } from '../../src/stores/tabs'
import type { TreeNode } from '../../src/stores/tree'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'
import { FakeDisk, record as diskRecord } from '../document/fakeDisk'
import { plainRecord } from '../support/plainRecord'

// Binder actions meeting open tabs: a trashed document's unsaved text is written first, and
// tabs follow renamed and moved documents.

const node = (ulid: string, parent: string | null, disk_path: string, kind = 'document'): TreeNode => ({
  ulid,
  parent_ulid: parent,
  kind,
  title: ulid,
  order: 0,
  disk_path,
  trashed: false,
})

const record = (ulid: string, body: string) => plainRecord({ ulid, title: ulid, body, content_hash: 'h0' })

let bridge: FakeBridge
let nodes: TreeNode[]

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  nodes = [node('part', null, 'Part', 'folder'), node('ch1', 'part', 'Part/ch1.md'), node('ch2', 'part', 'Part/ch2.md')]
  bridge.on('list_binder', () => nodes)
  bridge.on('read_document_cmd', (a) => record(String(a.path).includes('ch1') ? 'ch1' : 'ch2', 'Old text.\n'))
  bridge.on('write_document_cmd', () => 'h1')
})

afterEach(() => removeBridge())

async function openInTab(ulid: string) {
  const tabs = useTabsStore()
  const doc = useDocumentStore()
  const n = nodes.find((x) => x.ulid === ulid)!
  const key = tabs.open({ type: 'document', ulid, diskPath: n.disk_path, title: n.title })
  await doc.open(n.disk_path, key)
  return key
}

describe('binder actions and open tabs', () => {
  it('trashing a folder writes its unsaved documents first and closes their tabs', async () => {
    const binder = useBinderStore()
    await binder.load()
    const key1 = await openInTab('ch1')
    const key2 = await openInTab('ch2')
    useDocumentStore().setBody('New text nobody saved.\n', key1)
    bridge.on('trash_node', () => ({ ulid: 'part', old_disk_path: 'Part', new_disk_path: 'Trash/Part' }))

    await trashInTree('manuscript', ['part'])

    const order = bridge.calls.map((c) => c.cmd).filter((c) => c === 'write_document_cmd' || c === 'trash_node')
    expect(order).toEqual(['write_document_cmd', 'trash_node'])
    expect((bridge.callsOf('write_document_cmd')[0].args as { body: string }).body).toBe('New text nobody saved.\n')
    expect(useTabsStore().tabs).toEqual([])
    expect(useDocumentStore().openKeys()).not.toContain(key2)
    expect(binder.trashed.map((n) => n.ulid)).toEqual(['part'])
  })

  it('nothing goes to the trash while its unsaved text cannot be written', async () => {
    const binder = useBinderStore()
    await binder.load()
    const key = await openInTab('ch1')
    useDocumentStore().setBody('Unsaved.\n', key)
    bridge.on('write_document_cmd', () => {
      throw { kind: 'io', message: 'disk full' }
    })
    bridge.on('trash_node', () => ({ new_disk_path: 'Trash/ch1.md' }))
    await trashInTree('manuscript', ['ch1'])
    expect(bridge.callsOf('trash_node')).toEqual([])
    expect(useTabsStore().find(key)).toBeDefined()
    expect(useDocumentStore().getState(key)?.dirty).toBe(true)
    expect(binder.trashed).toEqual([])
  })

  it('tabs and open documents follow a renamed folder', async () => {
    const key = await openInTab('ch1')
    followBinder([{ ...nodes[1], disk_path: 'Book One/ch1.md', title: 'Arrival' }])
    const tab = useTabsStore().find(key)!
    expect([tab.diskPath, tab.title]).toEqual(['Book One/ch1.md', 'Arrival'])
    const state = useDocumentStore().getState(key)!
    expect([state.currentPath, state.doc?.title]).toEqual(['Book One/ch1.md', 'Arrival'])
  })

  it('a document opened after a rename in the binder takes the binder title, unedited', async () => {
    nodes[1] = { ...nodes[1], title: 'Chapter One' }
    await useBinderStore().load()
    const key = await openInTab('ch1')
    // The file still holds the title it was created with.
    expect(useDocumentStore().getState(key)?.doc?.title).toBe('ch1')
    titleFromBinder(key)
    const state = useDocumentStore().getState(key)!
    expect([state.doc?.title, state.dirty]).toEqual(['Chapter One', false])
  })
})

describe('a rename in the binder of an open document', () => {
  it('keeps the unsaved edits and saves over the renamed file without a conflict', async () => {
    const disk = new FakeDisk(bridge)
    disk.files.set('Part/ch1.md', diskRecord('Old text.\n', 'h0', { ulid: 'ch1', title: 'ch1' }))
    await useBinderStore().load()
    const key = await openInTab('ch1')
    const doc = useDocumentStore()
    doc.setBody('Old text, and new words.\n', key)

    // The native rename moved the file and wrote the new title into its front matter.
    disk.files.set('Part/Arrival.md', disk.get('Part/ch1.md'))
    disk.files.delete('Part/ch1.md')
    const renamed = disk.put('Part/Arrival.md', 'Old text.\n', { title: 'Arrival' })
    followBinder([{ ...nodes[1], disk_path: 'Part/Arrival.md', title: 'Arrival' }])
    for (let i = 0; i < 10; i++) await Promise.resolve()

    const state = doc.getState(key)!
    expect([state.dirty, state.conflict, state.doc?.body]).toEqual([true, null, 'Old text, and new words.\n'])
    expect(await doc.save(key)).toBe(true)
    const writes = bridge.callsOf('write_document_cmd') as { args: Record<string, any> }[]
    expect(writes).toHaveLength(1)
    expect(writes[0]!.args).toMatchObject({ path: 'Part/Arrival.md', expected_hash: renamed, meta: { title: 'Arrival' } })
    expect(disk.get('Part/Arrival.md')).toMatchObject({ title: 'Arrival', body: 'Old text, and new words.\n' })
    expect(state.conflict).toBeNull()
  })
})
