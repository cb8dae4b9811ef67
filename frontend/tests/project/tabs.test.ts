import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import {
  closeTabsInTurn,
  restoreSession,
  tabKey,
  TAB_SESSION_PREFIX,
  useTabsStore,
  type CloseAnswer,
  type TabData,
} from '../../src/stores/tabs'

const doc = (ulid: string, title = ulid.toUpperCase()): TabData => ({
  type: 'document',
  ulid,
  diskPath: `${title}.md`,
  title,
})

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
})

afterEach(() => {
  vi.useRealTimers()
})

describe('tab model', () => {
  it('opening an open document activates its tab, in the pane that holds it', () => {
    const tabs = useTabsStore()
    tabs.split('v')
    const key = tabs.open(doc('d1'))
    tabs.open(doc('d2'), 'b')
    expect(tabs.activePaneId).toBe('b')

    expect(tabs.open(doc('d1'), 'b')).toBe(key)
    expect(tabs.tabs).toHaveLength(2)
    expect(tabs.find(key)?.paneId).toBe('a')
    expect(tabs.activePaneId).toBe('a')
    expect(tabs.activeTab?.key).toBe(key)
  })

  it.each([
    // closed, open tabs, active before, active after
    ['the active last tab', ['d1', 'd2', 'd3'], 'd3', 'd3', 'd2'],
    ['the active middle tab', ['d1', 'd2', 'd3'], 'd2', 'd2', 'd3'],
    ['a tab that is not active', ['d1', 'd2', 'd3'], 'd3', 'd1', 'd3'],
    ['the only tab', ['d1'], 'd1', 'd1', null],
  ])('closing %s', (_, open, active, closed, after) => {
    const tabs = useTabsStore()
    for (const u of open) tabs.open(doc(u))
    tabs.activate(`document:${active}`)
    tabs.close(`document:${closed}`)
    expect(tabs.activeKeyInPane('a')).toBe(after === null ? null : `document:${after}`)
    expect(tabs.tabs.map((t) => t.ulid)).toEqual(open.filter((u) => u !== closed))
  })

  it('reorders within a pane without disturbing the other pane', () => {
    const tabs = useTabsStore()
    tabs.split()
    tabs.open(doc('a1'), 'a')
    tabs.open(doc('b1'), 'b')
    tabs.open(doc('a2'), 'a')
    tabs.open(doc('a3'), 'a')
    tabs.reorder(2, 0, 'a')
    expect(tabs.tabsInPane('a').map((t) => t.ulid)).toEqual(['a3', 'a1', 'a2'])
    expect(tabs.tabsInPane('b').map((t) => t.ulid)).toEqual(['b1'])
  })

  it('moves a tab to the other pane and joins the panes again', () => {
    const tabs = useTabsStore()
    tabs.open(doc('d1'))
    tabs.open(doc('d2'))
    tabs.moveToOtherPane('document:d2')
    expect(tabs.find('document:d2')?.paneId).toBe('a') // not split: nothing moves

    tabs.split('h')
    tabs.moveToOtherPane('document:d2')
    expect(tabs.activeKeyInPane('a')).toBe('document:d1')
    expect(tabs.activeKeyInPane('b')).toBe('document:d2')
    expect(tabs.activePaneId).toBe('b')

    tabs.close('document:d1')
    expect(tabs.activeKeyInPane('a')).toBeNull()
    tabs.unsplit()
    expect(tabs.isSplit).toBe(false)
    expect(tabs.tabsInPane('a').map((t) => t.ulid)).toEqual(['d2'])
    expect(tabs.activeKeyInPane('a')).toBe('document:d2')
    expect(tabs.activePaneId).toBe('a')
  })

  it('keys a continuous tab on its whole list of documents', () => {
    const first = tabKey({ type: 'continuous', ulid: 'x', ulids: ['x', 'y', 'z'] })
    const second = tabKey({ type: 'continuous', ulid: 'x', ulids: ['x', 'q', 'r'] })
    expect(first).toBe('continuous:x+y+z')
    expect(second).not.toBe(first)

    const tabs = useTabsStore()
    tabs.open({ type: 'continuous', ulid: 'x', ulids: ['x', 'y', 'z'], diskPath: '', title: 'Part' })
    tabs.open({ type: 'continuous', ulid: 'x', ulids: ['x', 'q', 'r'], diskPath: '', title: '3 documents' })
    tabs.open({ type: 'continuous', ulid: 'x', ulids: ['x', 'y', 'z'], diskPath: '', title: 'Part' })
    expect(tabs.tabs.map((t) => t.key)).toEqual(['continuous:x+y+z', 'continuous:x+q+r'])
    expect(tabs.activeKey).toBe('continuous:x+y+z')
  })

  it('follows a moved folder with the tabs of the documents below it', () => {
    const tabs = useTabsStore()
    tabs.open({ type: 'document', ulid: 'a', diskPath: 'Part/One.md', title: 'One' })
    tabs.open({ type: 'document', ulid: 'b', diskPath: 'Part Two/One.md', title: 'One' })
    expect(tabs.updatePath('Part', 'Book/Part')).toEqual(['document:a'])
    expect(tabs.tabs.map((t) => t.diskPath)).toEqual(['Book/Part/One.md', 'Part Two/One.md'])
  })
})

describe('closing tabs with unsaved changes', () => {
  it.each<[string, CloseAnswer[], boolean, string[], string[]]>([
    // answers given to the dirty tabs in turn, save succeeds, tabs closed, tabs saved
    ['save goes on', ['save', 'discard'], true, ['t1', 't2', 't3', 't4'], ['t2']],
    ['cancel ends the walk', ['discard', 'cancel'], true, ['t1', 't2', 't3'], []],
    ['a failed save keeps the tab and ends the walk', ['save'], false, ['t1'], []],
  ])('%s', async (_, answers, saveWorks, closed, saved) => {
    const dirty = new Set(['t2', 't4'])
    const queue = [...answers]
    const done: string[] = []
    const savedKeys: string[] = []
    const finished = await closeTabsInTurn(['t1', 't2', 't3', 't4'], {
      isDirty: (k) => dirty.has(k),
      ask: async () => queue.shift() ?? 'cancel',
      save: async (k) => {
        if (saveWorks) savedKeys.push(k)
        return saveWorks
      },
      release: () => {},
      close: (k) => void done.push(k),
    })
    expect(done).toEqual(closed)
    expect(savedKeys).toEqual(saved)
    expect(finished).toBe(closed.length === 4)
  })
})

describe('saved tab session', () => {
  const live = new Set(['d1', 'd2', 'd3', 'c1', 'c2'])

  it('restores the other tabs when one names a deleted document', () => {
    const saved = {
      isSplit: true,
      splitOrientation: 'v',
      dividerRatio: 0.3,
      paneA: { openTabs: [doc('gone'), doc('d1'), doc('d2')], activeKey: 'document:gone' },
      paneB: {
        openTabs: [{ type: 'continuous', ulid: 'c1', ulids: ['c1', 'gone'], diskPath: '', title: 'Part' }, doc('d3')],
        activeKey: 'document:d3',
      },
    }
    const s = restoreSession(saved, live)
    expect(s.tabs.map((t) => [t.key, t.paneId])).toEqual([
      ['document:d1', 'a'],
      ['document:d2', 'a'],
      ['document:d3', 'b'],
    ])
    expect(s.activeKeys).toEqual({ a: 'document:d1', b: 'document:d3' })
    expect([s.isSplit, s.splitOrientation, s.dividerRatio]).toEqual([true, 'v', 0.3])
  })

  it('reads the older single-pane form as pane "a"', () => {
    const s = restoreSession({ openTabs: [doc('d1'), doc('d2')], activeKey: 'document:d2' }, live)
    expect(s.tabs.map((t) => t.paneId)).toEqual(['a', 'a'])
    expect(s.activeKeys).toEqual({ a: 'document:d2', b: null })
    expect([s.isSplit, s.splitOrientation, s.dividerRatio]).toEqual([false, 'h', 0.5])
  })

  it.each([null, 'not json', 42, { paneA: 'junk' }])('starts empty from %j', (raw) => {
    expect(restoreSession(raw, live).tabs).toEqual([])
  })

  it('writes the session 400 ms after the last change and not after leaving', async () => {
    vi.useFakeTimers()
    const key = TAB_SESSION_PREFIX + '/books/Novel.vantrel'
    localStorage.setItem(key, JSON.stringify({ openTabs: [doc('d1'), doc('gone')], activeKey: 'document:gone' }))
    const tabs = useTabsStore()
    tabs.startSession('/books/Novel.vantrel', live)
    expect(tabs.tabs.map((t) => t.ulid)).toEqual(['d1'])
    expect(tabs.activeKey).toBe('document:d1')
    expect(tabs.activePaneId).toBe('a')

    tabs.open(doc('d2'))
    await nextTick()
    vi.advanceTimersByTime(300)
    tabs.split('v')
    await nextTick()
    vi.advanceTimersByTime(300)
    // The second change restarted the wait.
    expect(JSON.parse(localStorage.getItem(key)!).paneA).toBeUndefined()
    vi.advanceTimersByTime(100)
    const written = JSON.parse(localStorage.getItem(key)!)
    expect(written.isSplit).toBe(true)
    expect(written.splitOrientation).toBe('v')
    expect(written.paneA.openTabs.map((t: TabData) => t.ulid)).toEqual(['d1', 'd2'])
    expect(written.paneA.activeKey).toBe('document:d2')

    tabs.close('document:d1')
    await nextTick()
    tabs.stopSession()
    vi.advanceTimersByTime(1000)
    expect(JSON.parse(localStorage.getItem(key)!).paneA.openTabs).toHaveLength(2)
  })

  it("keeps each tab's scroll offset with the session, across panes, and forgets it when the tab closes", async () => {
    vi.useFakeTimers()
    const project = '/books/Novel.vantrel'
    const key = TAB_SESSION_PREFIX + project
    let tabs = useTabsStore()
    tabs.startSession(project, live)
    tabs.split('h')
    tabs.open(doc('d1'), 'a')
    tabs.open(doc('d2'), 'a')
    tabs.open(doc('d3'), 'b')
    tabs.setScrollTop('document:d1', 1234.4)
    tabs.setScrollTop('document:d2', 80)
    tabs.setScrollTop('document:gone', 500) // no such tab: not kept
    tabs.setScrollTop('document:d3', Number.NaN)
    // Moving keeps the offset: the view in the other pane comes back where it was.
    tabs.moveToOtherPane('document:d1')
    expect(tabs.scrollTopOf('document:d1')).toBe(1234)
    tabs.close('document:d2')
    expect(tabs.scrollTopOf('document:d2')).toBe(0)
    await nextTick()
    vi.advanceTimersByTime(400)
    const written = JSON.parse(localStorage.getItem(key)!)
    expect(written.paneB.openTabs.map((t: { ulid: string; scrollTop?: number }) => [t.ulid, t.scrollTop])).toEqual([
      ['d3', undefined],
      ['d1', 1234],
    ])
    tabs.stopSession()

    // The project opened again, in a fresh window.
    setActivePinia(createPinia())
    tabs = useTabsStore()
    tabs.startSession(project, live)
    expect(tabs.scrollTopOf('document:d1')).toBe(1234)
    expect(tabs.scrollTopOf('document:d3')).toBe(0)
    // Opened again after closing, a document starts at the top.
    tabs.open(doc('d2'))
    expect(tabs.scrollTopOf('document:d2')).toBe(0)
  })

  it.each([-5, '300', Infinity, null])('reads a saved scroll offset of %j as none', (scrollTop) => {
    const s = restoreSession({ paneA: { openTabs: [{ ...doc('d1'), scrollTop }], activeKey: null } }, live)
    expect(s.tabs.map((t) => t.key)).toEqual(['document:d1'])
    expect(s.scrollTops).toEqual({})
    expect('scrollTop' in s.tabs[0]!).toBe(false)
  })
})
