import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { continuousTabFor } from '../../src/components/binder/binderActions'
import { useBinderStore } from '../../src/stores/binder'
import { useNodeClipboardStore } from '../../src/stores/nodeClipboard'
import { useStoryBibleTreeStore } from '../../src/stores/storyBibleTree'
import { tabKey } from '../../src/stores/tabs'
import { placementOrders, pruneDescendants, visibleOrder, type TreeNode } from '../../src/stores/tree'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// A small book:
//   Part One (folder)
//     Ch 1
//     Scenes (folder)
//       Scene A
//       Scene B
//     Ch 2
//   Part Two (folder)
//     Ch 3
//   Notes
function node(ulid: string, parent: string | null, order: number, kind = 'document', extra: Partial<TreeNode> = {}) {
  return { ulid, parent_ulid: parent, kind, title: ulid, order, disk_path: `${ulid}.md`, trashed: false, ...extra }
}
const BOOK: TreeNode[] = [
  node('p2', null, 1, 'folder'),
  node('notes', null, 2),
  node('p1', null, 0, 'folder'),
  node('ch2', 'p1', 2),
  node('ch1', 'p1', 0),
  node('scenes', 'p1', 1, 'folder'),
  node('sb', 'scenes', 1),
  node('sa', 'scenes', 0),
  node('ch3', 'p2', 0),
  node('old', null, 3, 'document', { trashed: true }),
]

let bridge: FakeBridge

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  bridge.on('list_binder', () => BOOK)
})

afterEach(() => removeBridge())

async function loadedBinder(expanded: string[] = []) {
  const binder = useBinderStore()
  await binder.load()
  binder.expanded = new Set(expanded)
  return binder
}

describe('visible order', () => {
  it.each([
    [[], ['p1', 'p2', 'notes']],
    [['p1'], ['p1', 'ch1', 'scenes', 'ch2', 'p2', 'notes']],
    [['p1', 'scenes', 'p2'], ['p1', 'ch1', 'scenes', 'sa', 'sb', 'ch2', 'p2', 'ch3', 'notes']],
    // An open folder inside a closed one stays hidden.
    [['scenes'], ['p1', 'p2', 'notes']],
  ])('with %j open', (open, expected) => {
    expect(visibleOrder(BOOK, new Set(open))).toEqual(expected)
  })
})

describe('tree selection', () => {
  it('range selects between the anchor and the clicked node in visible order', async () => {
    const binder = await loadedBinder(['p1', 'scenes'])
    binder.single('sb')
    binder.range('ch1')
    expect(binder.selectedInOrder()).toEqual(['ch1', 'scenes', 'sa', 'sb'])
    expect(binder.anchor).toBe('sb')
    binder.range('p2')
    expect(binder.selectedInOrder()).toEqual(['sb', 'ch2', 'p2'])
  })

  it('range from a node inside a collapsed folder selects only the clicked node', async () => {
    const binder = await loadedBinder(['p1', 'scenes'])
    binder.single('sa')
    binder.toggleExpand('scenes')
    binder.range('notes')
    expect([...binder.selected]).toEqual(['notes'])
    expect(binder.anchor).toBe('notes')
  })

  it('toggle moves the anchor; removing the anchor falls back to the last selected node', async () => {
    const binder = await loadedBinder(['p1'])
    binder.single('ch1')
    binder.toggle('notes')
    binder.toggle('ch2')
    expect(binder.anchor).toBe('ch2')
    expect(binder.selectedUlid).toBe('ch2')
    binder.toggle('ch2')
    expect(binder.anchor).toBe('notes')
    binder.toggle('ch1')
    binder.toggle('notes')
    expect(binder.anchor).toBeNull()
    expect(binder.selectedUlid).toBeNull()
  })

  it('orders the selection by visible order, hidden nodes last', async () => {
    const binder = await loadedBinder(['p1'])
    for (const u of ['sa', 'notes', 'ch2', 'p1']) binder.toggle(u)
    expect(binder.selectedInOrder()).toEqual(['p1', 'ch2', 'notes', 'sa'])
    expect(pruneDescendants(BOOK, ['sa', 'notes', 'scenes', 'p1', 'ch3'])).toEqual(['notes', 'p1', 'ch3'])
  })
})

describe('moving nodes', () => {
  // The native move: take the node out of its list, insert it at the position (capped).
  function nativeMove(list: string[], ulid: string, at: number) {
    const i = list.indexOf(ulid)
    if (i >= 0) list.splice(i, 1)
    list.splice(Math.min(at, list.length), 0, ulid)
  }

  it.each([
    // siblings now, moving (already among them or coming from elsewhere), position among the others, result
    [['a', 'b', 'x', 'y'], ['a', 'b'], 2, ['x', 'y', 'a', 'b']],
    [['b', 's0', 's1', 'x'], ['a', 'b'], 2, ['s0', 's1', 'a', 'b', 'x']],
    [['x', 'y', 'a'], ['a', 'new'], 0, ['a', 'new', 'x', 'y']],
    [['x', 'y'], ['n1', 'n2'], 9, ['x', 'y', 'n1', 'n2']],
  ])('siblings %j, moving %j to %i', (siblings, moving, position, expected) => {
    const list = [...siblings]
    const orders = placementOrders(siblings, moving, position)
    moving.forEach((u, i) => nativeMove(list, u, orders[i]))
    expect(list).toEqual(expected)
  })

  it('moving a folder together with one of its children moves only the folder', async () => {
    const binder = await loadedBinder(['p1', 'scenes'])
    bridge.on('move_node', () => ({}))
    binder.single('scenes')
    binder.toggle('sa')
    binder.toggle('notes')
    const result = await binder.moveSelected('p2', 1)
    expect(bridge.callsOf('move_node')).toEqual([
      { ulid: 'scenes', newParentUlid: 'p2', newOrder: 1 },
      { ulid: 'notes', newParentUlid: 'p2', newOrder: 2 },
    ])
    expect(result).toEqual({ succeeded: ['scenes', 'notes'], failed: [] })
    expect(binder.selected.size).toBe(0)
    // The binder is read again after the move.
    expect(bridge.callsOf('list_binder')).toHaveLength(2)
  })

  it('a folder is never moved into itself or below itself', async () => {
    const binder = await loadedBinder(['p1', 'scenes'])
    bridge.on('move_node', () => ({}))
    binder.single('p1')
    binder.toggle('ch3')
    await binder.moveSelected('scenes', 0)
    expect(bridge.callsOf('move_node').map((a) => a.ulid)).toEqual(['ch3'])
  })
})

describe('bulk operations', () => {
  it('trash goes on past a failure and reports both lists', async () => {
    const binder = await loadedBinder(['p1', 'scenes'])
    bridge.on('trash_node', (a) => {
      if (a.ulid === 'ch2') throw { kind: 'io', message: 'disk full' }
      return { ulid: a.ulid, old_disk_path: 'x', new_disk_path: `Trash/${a.ulid}.md` }
    })
    for (const u of ['notes', 'ch2', 'scenes', 'sa']) binder.toggle(u)
    const result = await binder.trashSelected()
    expect(result).toEqual({ succeeded: ['scenes', 'notes'], failed: [{ ulid: 'ch2', error: 'disk full' }] })
    expect(binder.selected.size).toBe(0)
    expect(binder.visible).toEqual(['p1', 'ch1', 'ch2', 'p2'])
    expect(binder.trashed.map((n) => n.ulid)).toEqual(['notes', 'old', 'scenes'])

    // Trashed nodes stay listed in the trash when the binder is read again.
    bridge.on('list_binder', () => BOOK.filter((n) => !['scenes', 'sa', 'sb', 'notes'].includes(n.ulid)))
    await binder.load()
    expect(binder.trashed.map((n) => n.ulid)).toEqual(['notes', 'old', 'scenes'])
  })

  it('deleting a folder for good drops its branch', async () => {
    const binder = await loadedBinder(['p1', 'scenes'])
    bridge.on('delete_node_permanent', () => null)
    binder.single('scenes')
    binder.toggle('sb')
    const result = await binder.deleteSelectedPermanent()
    expect(result.succeeded).toEqual(['scenes'])
    expect(binder.nodes.map((n) => n.ulid)).not.toContain('sa')
    expect(binder.visible).toEqual(['p1', 'ch1', 'ch2', 'p2', 'notes'])
  })
})

describe('copy and paste of nodes', () => {
  it('pastes into a folder, or beside a document, and selects the copy', async () => {
    const binder = await loadedBinder()
    const clipboard = useNodeClipboardStore()
    bridge.on('duplicate_node_cmd', () => 'copy1')
    bridge.on('list_binder', () => [...BOOK, node('copy1', 'p2', 1)])
    clipboard.copy('ch1', 'manuscript')

    binder.single('p2')
    expect(await binder.pasteFromClipboard()).toBe('copy1')
    binder.single('ch1')
    await binder.pasteFromClipboard()
    await binder.pasteFromClipboard('notes')
    expect(bridge.callsOf('duplicate_node_cmd')).toEqual([
      { srcUlid: 'ch1', targetParentUlid: 'p2', locale: 'en' },
      { srcUlid: 'ch1', targetParentUlid: 'p1', locale: 'en' },
      { srcUlid: 'ch1', targetParentUlid: null, locale: 'en' },
    ])
    expect([...binder.selected]).toEqual(['copy1'])
    expect(binder.expanded.has('p2')).toBe(true)
  })

  it('a manuscript node does not paste into the story bible', async () => {
    const bible = useStoryBibleTreeStore()
    bridge.on('list_binder', () => [node('ent', null, 0, 'document', { scope: 'bible' })])
    await bible.load()
    useNodeClipboardStore().copy('ch1', 'manuscript')
    expect(bible.canPaste).toBe(false)
    expect(await bible.pasteFromClipboard('ent')).toBeNull()
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('duplicate_node_cmd')
  })

  it('forgets a copied node that is gone when the copy fails', async () => {
    const binder = await loadedBinder()
    const clipboard = useNodeClipboardStore()
    bridge.on('duplicate_node_cmd', () => {
      throw { kind: 'not_found', message: 'Node not found' }
    })
    clipboard.copy('notes', 'manuscript')
    await expect(binder.pasteFromClipboard('p1')).rejects.toThrow('Node not found')
    expect(clipboard.content).not.toBeNull()
    bridge.on('trash_node', () => ({ new_disk_path: 'Trash/notes.md' }))
    await binder.trashNode('notes')
    await expect(binder.pasteFromClipboard('p1')).rejects.toThrow()
    expect(clipboard.content).toBeNull()
  })
})

describe('binder events', () => {
  it('keep the node list current', async () => {
    const binder = await loadedBinder()
    binder.startEvents()
    await settle()
    bridge.deliver('binder-node-added', { node: node('img', null, 4, 'image') })
    bridge.deliver('binder-node-added', { node: node('img', null, 4, 'image') })
    bridge.deliver('binder-node-added', { node: node('entry', null, 0, 'document', { scope: 'bible' }) })
    expect(binder.childrenOf(null).map((n) => n.ulid)).toEqual(['p1', 'p2', 'notes', 'img'])
    bridge.deliver('binder-node-removed', { ulid: 'notes' })
    expect(binder.childrenOf(null).map((n) => n.ulid)).toEqual(['p1', 'p2', 'img'])

    bridge.on('list_binder', () => {
      throw { kind: 'io', message: 'cannot read project.json' }
    })
    bridge.deliver('binder-reload', null)
    await settle()
    expect(binder.error).toBe('cannot read project.json')
    expect(binder.childrenOf(null)).toHaveLength(3)

    binder.stopEvents()
    await settle()
    expect(bridge.listenerCount('binder-node-added')).toBe(0)
  })

  it('a created node is selected and its folder opened', async () => {
    const binder = await loadedBinder()
    bridge.on('create_node', (a) => ({ ...node('new', 'scenes', 2), title: (a.args as { title: string }).title }))
    await binder.createNode('scenes', 'document', 'Scene C')
    expect(bridge.callsOf('create_node')).toEqual([
      { args: { parent_ulid: 'scenes', kind: 'document', title: 'Scene C' } },
    ])
    expect([...binder.selected]).toEqual(['new'])
    expect(binder.visible).toContain('new')
  })
})

describe('continuous tab of a selection', () => {
  it.each([
    ['a folder: every document below it, keyed on all of them', ['p1'], ['ch1', 'sa', 'sb', 'ch2'], 'p1'],
    ['a document: the documents of its folder', ['sa'], ['sa', 'sb'], 'scenes'],
    ['several nodes: their documents in the given order', ['ch2', 'p2', 'sa'], ['ch2', 'sa'], undefined],
    ['an empty folder: no tab', ['empty'], null, undefined],
  ])('%s', (_, selection, ulids, folder) => {
    const tab = continuousTabFor([...BOOK, node('empty', null, 5, 'folder')], selection)
    if (ulids === null) {
      expect(tab).toBeNull()
      return
    }
    expect(tab?.ulids).toEqual(ulids)
    expect(tab?.sourceFolderUlid).toBe(folder)
    expect(tabKey(tab!)).toBe(`continuous:${ulids.join('+')}`)
  })
})
