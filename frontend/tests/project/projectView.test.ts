import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Router } from 'vue-router'
import { isNoProjectOpen, ensureProjectOpen } from '../../src/components/project/projectSession'
import { focusedTreeScope } from '../../src/commands/viewCommands'
import {
  clampSidebarWidth,
  dragFlex,
  projectNameOf,
  targetPercent,
  useProjectViewStore,
} from '../../src/stores/projectView'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'
import { plainRecord } from '../support/plainRecord'

let bridge: FakeBridge

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  bridge = installFakeBridge()
  bridge.on('list_binder_meta', () => [])
})

afterEach(() => removeBridge())

describe('project view state', () => {
  it('choosing the shown workspace goes back to the tabs; the boards read the metadata afresh', async () => {
    const view = useProjectViewStore()
    await view.setMode('corkboard')
    expect(view.mode).toBe('corkboard')
    await view.setMode('outliner')
    expect(view.mode).toBe('outliner')
    await view.setMode('outliner')
    expect(view.mode).toBe('tabs')
    await view.setMode('tabs')
    expect(view.mode).toBe('tabs')
    expect(bridge.callsOf('list_binder_meta')).toHaveLength(2)
  })

  it('keeps the sidebar width within bounds and remembers it', () => {
    expect([clampSidebarWidth(90), clampSidebarWidth(300.4), clampSidebarWidth(900), clampSidebarWidth(NaN)]).toEqual([
      160, 300, 480, 220,
    ])
    localStorage.setItem('vantrel.sidebarWidth', '9999')
    localStorage.setItem('vantrel.binderFlex', '-2')
    localStorage.setItem('vantrel.bibleFlex', '3')
    const view = useProjectViewStore()
    expect([view.sidebarWidth, view.binderFlex, view.bibleFlex]).toEqual([480, 1, 3])
    view.setSidebarWidth(250)
    expect(localStorage.getItem('vantrel.sidebarWidth')).toBe('250')
  })

  it.each([
    // binder, bible, drag, height, result
    [1, 1, 100, 400, [1.5, 0.5]],
    [1, 1, 1000, 400, [1.7, 0.3]],
    [1, 1, -1000, 400, [0.3, 1.7]],
    [2, 2, 0, 0, [2, 2]],
  ])('splitter %d/%d dragged %d over %d', (binder, bible, delta, height, expected) => {
    const [a, b] = dragFlex(binder, bible, delta, height)
    expect([a, b].map((x) => Math.round(x * 1000) / 1000)).toEqual(expected)
  })

  it('names the project after its folder and measures the word target', () => {
    expect(projectNameOf('/home/ana/Books/Winter Tale.VANTREL/')).toBe('Winter Tale')
    expect(projectNameOf('/home/ana/Books/draft')).toBe('draft')
    expect([targetPercent(0, 1000), targetPercent(334, 1000), targetPercent(5000, 1000), targetPercent(10, 0)]).toEqual([
      0, 33, 100, 0,
    ])
  })
})

describe('opening the project natively', () => {
  it('opens the project only when the native side has none open', async () => {
    bridge.on('list_binder', () => [])
    await ensureProjectOpen('/books/A.vantrel')
    expect(bridge.callsOf('open_project_cmd')).toEqual([])

    bridge.on('list_binder', () => {
      throw { kind: 'internal', message: 'No project open' }
    })
    bridge.on('open_project_cmd', () => ({ root: '/books/A.vantrel', name: 'A' }))
    await ensureProjectOpen('/books/A.vantrel')
    expect(bridge.callsOf('open_project_cmd')).toEqual([{ path: '/books/A.vantrel' }])

    bridge.on('list_binder', () => {
      throw { kind: 'io', message: 'disk gone' }
    })
    await expect(ensureProjectOpen('/books/A.vantrel')).rejects.toThrow('disk gone')
    expect(isNoProjectOpen(new Error('disk gone'))).toBe(false)
  })

  it('asks nothing for the project the home view just opened for it; every other entry asks', async () => {
    const { openProjectAt } = await import('../../src/app/projects')
    bridge.on('open_project_cmd', (args) => ({ root: args.path, name: 'A' }))
    bridge.on('list_binder', () => [])
    const asked = () => bridge.callsOf('list_binder').length
    // The view comes up while the router takes the project's address.
    const showing = (root: string) => ({ push: () => ensureProjectOpen(root) }) as unknown as Router
    await openProjectAt(showing('/books/A.vantrel'), '/books/A.vantrel')
    expect(asked()).toBe(0)
    // The same project entered again later, without an open in between.
    await ensureProjectOpen('/books/A.vantrel')
    expect(asked()).toBe(1)
    // A view that came up on another project than the one opened.
    await openProjectAt(showing('/books/B.vantrel'), '/books/A.vantrel')
    expect(asked()).toBe(2)
    // A navigation that did not show the view leaves nothing for a later entry.
    await openProjectAt({ push: async () => undefined } as unknown as Router, '/books/A.vantrel')
    await ensureProjectOpen('/books/A.vantrel')
    expect(asked()).toBe(3)
  })
})

describe('tree focus for copy and paste', () => {
  it('is the tree holding the focus, never a text field inside it', () => {
    document.body.innerHTML = `
      <div data-tree-scope="manuscript" tabindex="0" id="tree"><input id="rename" /></div>
      <div data-tree-scope="bible" tabindex="0" id="bible"></div>
      <textarea id="text"></textarea>`
    const el = (id: string) => document.getElementById(id)
    expect(focusedTreeScope(el('tree'))).toBe('manuscript')
    expect(focusedTreeScope(el('bible'))).toBe('bible')
    expect(focusedTreeScope(el('rename'))).toBeNull()
    expect(focusedTreeScope(el('text'))).toBeNull()
  })
})

describe('open binder folders', () => {
  const folder = (ulid: string, trashed = false) => ({
    ulid,
    parent_ulid: null,
    kind: 'folder',
    title: ulid,
    order: 0,
    disk_path: ulid,
    scope: 'manuscript',
    trashed,
  })

  it('come back open when the project is shown again, without folders that went', async () => {
    const { keepExpandedFolders } = await import('../../src/components/project/expandedFolders')
    const { useBinderStore } = await import('../../src/stores/binder')
    const { nextTick } = await import('vue')
    let nodes = [folder('A'), folder('B'), folder('C')]
    bridge.on('list_binder', () => nodes)
    const binder = useBinderStore()
    await binder.load()
    const stop = keepExpandedFolders('/books/One.vantrel')
    binder.toggleExpand('A')
    binder.toggleExpand('C')
    await nextTick()
    stop()
    binder.reset()
    expect([...binder.expanded]).toEqual([])

    // C went to the Trash meanwhile; another project keeps its own list.
    nodes = [folder('A'), folder('B'), folder('C', true)]
    await binder.load()
    const again = keepExpandedFolders('/books/One.vantrel')
    expect([...binder.expanded].sort()).toEqual(['A'])
    again()
    binder.reset()
    await binder.load()
    keepExpandedFolders('/books/Two.vantrel')()
    expect([...binder.expanded]).toEqual([])
  })
})

describe('entering a project', () => {
  const ROOT = '/books/Harbour.vantrel'
  const node = (ulid: string, disk_path: string) => ({
    ulid,
    parent_ulid: null,
    kind: 'document',
    title: ulid,
    order: 0,
    disk_path,
    scope: 'manuscript',
    trashed: false,
  })
  const tab = (ulid: string, diskPath: string) => ({ type: 'document', ulid, diskPath, title: ulid })
  const single = { openTabs: [tab('d1', 'd1.md'), tab('d2', 'd2.md')], activeKey: 'document:d2' }
  const split = {
    isSplit: true,
    splitOrientation: 'v',
    dividerRatio: 0.5,
    paneA: { openTabs: [tab('d1', 'd1.md'), tab('d2', 'd2.md')], activeKey: 'document:d1' },
    paneB: { openTabs: [tab('d3', 'd3.md')], activeKey: 'document:d3' },
  }

  const record = (path: string) =>
    plainRecord({ ulid: path.replace(/^.*\/|\.md$/g, ''), title: 'T', body: `Body of ${path}.\n`, content_hash: 'h' })

  it.each([
    // the saved session, the binder's documents as [ulid, path], the files read, the tabs shown
    ['one pane: only its shown tab', single, [['d1', 'd1.md'], ['d2', 'd2.md'], ['d3', 'd3.md']], ['d2.md'], ['d2']],
    ['two panes: the tab each shows', split, [['d1', 'd1.md'], ['d2', 'd2.md'], ['d3', 'd3.md']], ['d1.md', 'd3.md'], ['d1', 'd3']],
    // d2 was moved since the session was kept: the read at its old place finds nothing, and it is
    // read where the binder has it now.
    ['a moved document: at its new place', single, [['d1', 'd1.md'], ['d2', 'Part/d2.md']], ['Part/d2.md', 'd2.md'], ['d2']],
    // d2 went to the Trash: the pane shows d1, and nothing of d2 stays open.
    ['a document gone: the tab shown instead', single, [['d1', 'd1.md']], ['d1.md', 'd2.md'], ['d1']],
  ])('reads the documents the panes show beside the trees, before the view is ready (%s)', async (_, session, nodes, read, shown) => {
    const { enterProject, leaveProject } = await import('../../src/components/project/projectSession')
    const { useDocumentStore } = await import('../../src/stores/document')
    const { useTabsStore } = await import('../../src/stores/tabs')
    localStorage.setItem('vantrel.tabSession:' + ROOT, JSON.stringify(session))
    const files = new Set(nodes.map(([, path]) => path))
    let readsBeforeTrees = -1
    bridge.on('list_binder', () => {
      readsBeforeTrees = Math.max(readsBeforeTrees, bridge.callsOf('read_document_cmd').length)
      return nodes.map(([ulid, path]) => node(ulid, path))
    })
    bridge.on('list_story_entries_cmd', () => [])
    bridge.on('get_project_meta', () => null)
    bridge.on('read_document_cmd', (args) => {
      const path = String(args.path)
      if (!files.has(path)) throw { kind: 'not_found', message: `Document not found: ${path}` }
      return record(path)
    })
    await enterProject(ROOT)
    expect(bridge.callsOf('read_document_cmd').map((a) => String(a.path)).sort()).toEqual(read)
    expect(readsBeforeTrees).toBeGreaterThan(0)
    const tabs = useTabsStore()
    const doc = useDocumentStore()
    // The store holds the shown documents with their text, and nothing else.
    expect(doc.openKeys().sort()).toEqual(shown.map((ulid) => `document:${ulid}`))
    for (const ulid of shown) {
      const tab = tabs.find(`document:${ulid}`)!
      expect([tab.diskPath, doc.getState(tab.key)?.currentPath, doc.getState(tab.key)?.doc?.body]).toEqual([
        files.has(tab.diskPath) ? tab.diskPath : 'missing',
        tab.diskPath,
        `Body of ${tab.diskPath}.\n`,
      ])
    }
    await leaveProject()
  })

  it('a shown document that cannot be read leaves its error and the project opens', async () => {
    const { enterProject, leaveProject } = await import('../../src/components/project/projectSession')
    const { useDocumentStore } = await import('../../src/stores/document')
    localStorage.setItem('vantrel.tabSession:' + ROOT, JSON.stringify(single))
    bridge.on('list_binder', () => [node('d1', 'd1.md'), node('d2', 'd2.md')])
    bridge.on('list_story_entries_cmd', () => [])
    bridge.on('get_project_meta', () => null)
    bridge.on('read_document_cmd', (args) => {
      throw { kind: 'not_found', message: `Document not found: ${args.path}` }
    })
    await enterProject(ROOT)
    const st = useDocumentStore().getState('document:d2')
    expect(st?.doc).toBeNull()
    expect(st?.error).toBe('Document not found: d2.md')
    await leaveProject()
  })
})
