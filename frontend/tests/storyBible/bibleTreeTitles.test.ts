import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { useStoryBibleStore } from '../../src/stores/storyBible'
import { useStoryBibleTreeStore, withEntryTitles } from '../../src/stores/storyBibleTree'
import type { TreeNode } from '../../src/stores/tree'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'
import { plainRecord } from '../support/plainRecord'

// The side panel's story-bible tree names each entry by the title its file holds now, not the one
// the binder list kept from the entry's creation or last rename in the tree.

const A = '01HZZZZZZZZZZZZZZZZZZZZZAA'
const B = '01HZZZZZZZZZZZZZZZZZZZZZBB'
const PATH_A = 'StoryBible/Characters/anna.md'

function node(ulid: string, title: string, disk_path: string): TreeNode {
  return { ulid, parent_ulid: null, kind: 'document', title, order: 0, disk_path, trashed: false, scope: 'bible' } as TreeNode
}

let bridge: FakeBridge
/** What the project holds: the binder's titles and the entry files' titles. */
let binderTitles: Record<string, string>
let fileTitles: Record<string, string>

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  binderTitles = { [A]: 'Anna', [B]: 'Bob' }
  fileTitles = { [A]: 'Anna', [B]: 'Bob' }
  bridge
    .on('list_binder', () => [node(A, binderTitles[A], PATH_A), node(B, binderTitles[B], 'StoryBible/Characters/bob.md')])
    .on('list_story_entries_cmd', () =>
      [A, B].map((ulid) => ({ ulid, entryType: 'Character', title: fileTitles[ulid], synopsis: null, diskPath: '', cover: null })),
    )
    .on('rename_node', (a) => {
      binderTitles[a.ulid as string] = a.newTitle as string
      fileTitles[a.ulid as string] = a.newTitle as string
      return node(a.ulid as string, a.newTitle as string, '')
    })
    .on('read_story_entry_cmd', () =>
      plainRecord({ ulid: A, title: fileTitles[A], extra: { type: 'Character' }, body: 'Body\n', content_hash: 'h1' }),
    )
    .on('write_document_cmd', (a) => {
      fileTitles[A] = ((a.args as { meta: { title: string } }).meta).title
      return 'h2'
    })
    .on('get_backlinks_cmd', () => [])
    .on('get_relationships_cmd', () => [])
    .on('list_bible_tags_cmd', () => [])
    .on('list_entries_for_autocomplete_cmd', () => [])
})

afterEach(() => removeBridge())

const titleOf = (ulid: string) => useStoryBibleTreeStore().node(ulid)?.title

describe('story-bible tree titles', () => {
  it.each([
    ['the file title wins over the binder one', true, 'Anna Karenina'],
    ['the binder title stays when entries cannot be listed', false, 'Anna'],
  ])('%s', async (_name, listable, shown) => {
    fileTitles[A] = 'Anna Karenina'
    if (!listable)
      bridge.on('list_story_entries_cmd', () => {
        throw { kind: 'io', message: 'cannot read StoryBible' }
      })
    const tree = useStoryBibleTreeStore()
    await tree.load()
    expect(tree.error).toBe('')
    expect(titleOf(A)).toBe(shown)
    expect(titleOf(B)).toBe('Bob')
  })

  it('follows the writer title edit in the entry editor without undoing a rename made in the tree', async () => {
    const bible = useStoryBibleStore()
    await bible.loadEntries()
    const tree = useStoryBibleTreeStore()
    await tree.load()
    // Renamed in the tree: the entry list this window holds still says "Bob".
    await tree.renameNode(B, 'Robert')
    expect(titleOf(B)).toBe('Robert')

    await bible.open(`entry:${A}`, A, PATH_A)
    bible.setTitle(`entry:${A}`, 'Anna K')
    expect(await bible.save(`entry:${A}`)).toBe(true)
    await settle()
    expect(titleOf(A)).toBe('Anna K')
    expect(titleOf(B)).toBe('Robert')
    expect(bridge.callsOf('list_binder')).toHaveLength(2)
  })

  it('reads the titles again after an agent changed an entry no editor holds', async () => {
    const tree = useStoryBibleTreeStore()
    await tree.load()
    tree.startEvents()
    await settle()
    fileTitles[B] = 'Boris'
    bridge.deliver('agent-activity', null)
    await settle()
    expect(titleOf(B)).toBe('Boris')
    tree.stopEvents()
    await settle()
    expect(bridge.listenerCount('agent-activity')).toBe(0)
  })

  it('answers the same nodes when no title differs, so the tree is not rebuilt', () => {
    const nodes = [node(A, 'Anna', PATH_A)]
    expect(withEntryTitles(nodes, [{ ulid: A, title: 'Anna' }, { ulid: B, title: 'Other' }])).toBe(nodes)
    expect(withEntryTitles(nodes, [{ ulid: A, title: '' }])[0].title).toBe('')
  })
})

describe('pickers after the tree reloads', () => {
  it('offer an entry made after the picker was first read', async () => {
    const C = '01HZZZZZZZZZZZZZZZZZZZZZCC'
    let listed = [{ ulid: A, title: 'Anna', entryType: 'Character' }]
    bridge.on('list_entries_for_autocomplete_cmd', () => listed)
    const bible = useStoryBibleStore()
    const tree = useStoryBibleTreeStore()
    await tree.load()
    const before = bible.pickerVersion
    expect((await bible.picker()).map((p) => p.title)).toEqual(['Anna'])
    // A character made a minute later (in the tree, by an agent, by a sync): the tree reloads.
    listed = [...listed, { ulid: C, title: 'Mara Voss', entryType: 'Character' }]
    await tree.load()
    await settle()
    expect(bible.pickerVersion).toBeGreaterThan(before)
    expect((await bible.picker()).map((p) => p.title)).toEqual(['Anna', 'Mara Voss'])
  })
})
