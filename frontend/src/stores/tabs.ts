import { defineStore } from 'pinia'
import { computed, ref, watch, type WatchStopHandle } from 'vue'
import { invoke } from '../ipc/invoke'

// The tabs of the project view: one list of tabs spread over two panes, "a" and "b", each
// with its own active tab; the second pane shows only while the workspace is split.

export type PaneId = 'a' | 'b'
export type TabType = 'document' | 'entry' | 'canvas' | 'continuous'
export type SplitOrientation = 'h' | 'v'

/** What opening a tab needs. */
export interface TabData {
  type: TabType
  ulid: string
  diskPath: string
  title: string
  /** The documents of a continuous tab, in order. */
  ulids?: string[]
  /** The folder a continuous tab was opened on. */
  sourceFolderUlid?: string
}

export interface Tab extends TabData {
  key: string
  dirty: boolean
  paneId: PaneId
}

export const TAB_SESSION_PREFIX = 'vantrel.tabSession:'
export const SESSION_WRITE_DELAY_MS = 400
export const DEFAULT_DIVIDER_RATIO = 0.5
const MIN_DIVIDER_RATIO = 0.15
const MAX_DIVIDER_RATIO = 0.85

/**
 * The key of a tab: its type and ulid. A continuous tab keys on every document it shows, so
 * two selections that share their first document and their length still get tabs of their own.
 */
export function tabKey(tab: Pick<TabData, 'type' | 'ulid' | 'ulids'>): string {
  if (tab.type === 'continuous' && tab.ulids && tab.ulids.length > 0) return `continuous:${tab.ulids.join('+')}`
  return `${tab.type}:${tab.ulid}`
}

export const otherPane = (pane: PaneId): PaneId => (pane === 'a' ? 'b' : 'a')

// ---- saved session ----

export interface SavedTab {
  type: TabType
  ulid: string
  diskPath: string
  title: string
  ulids?: string[]
  sourceFolderUlid?: string
  /** How far the tab's view was scrolled, in pixels from its top. */
  scrollTop?: number
}

export interface SavedPane {
  openTabs: SavedTab[]
  activeKey: string | null
}

export interface SavedSession {
  isSplit: boolean
  splitOrientation: SplitOrientation
  dividerRatio: number
  paneA: SavedPane
  paneB: SavedPane
}

export interface TabsSnapshot {
  tabs: Tab[]
  activeKeys: Record<PaneId, string | null>
  isSplit: boolean
  splitOrientation: SplitOrientation
  dividerRatio: number
  /** How far each tab's view was scrolled, by tab key; a tab without one starts at the top. */
  scrollTops?: Record<string, number>
}

const TAB_TYPES = new Set<string>(['document', 'entry', 'canvas', 'continuous'])

function savedTabOf(tab: TabData, scrollTop: number | undefined): SavedTab {
  const out: SavedTab = { type: tab.type, ulid: tab.ulid, diskPath: tab.diskPath, title: tab.title }
  if (tab.ulids) out.ulids = [...tab.ulids]
  if (tab.sourceFolderUlid) out.sourceFolderUlid = tab.sourceFolderUlid
  if (scrollTop !== undefined && scrollTop > 0) out.scrollTop = scrollTop
  return out
}

/** A scroll offset worth keeping: a finite number of pixels, at least 0, whole. */
function scrollOffset(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? Math.round(value) : undefined
}

/** The session record written to local storage for the state `s`. */
export function sessionOf(s: TabsSnapshot): SavedSession {
  const pane = (id: PaneId): SavedPane => ({
    openTabs: s.tabs.filter((t) => t.paneId === id).map((t) => savedTabOf(t, s.scrollTops?.[t.key])),
    activeKey: s.activeKeys[id],
  })
  return {
    isSplit: s.isSplit,
    splitOrientation: s.splitOrientation,
    dividerRatio: s.dividerRatio,
    paneA: pane('a'),
    paneB: pane('b'),
  }
}

function readSavedTab(raw: unknown): SavedTab | null {
  if (typeof raw !== 'object' || raw === null) return null
  const r = raw as Record<string, unknown>
  if (typeof r.type !== 'string' || !TAB_TYPES.has(r.type)) return null
  if (typeof r.ulid !== 'string' || r.ulid === '') return null
  const tab: SavedTab = {
    type: r.type as TabType,
    ulid: r.ulid,
    diskPath: typeof r.diskPath === 'string' ? r.diskPath : '',
    title: typeof r.title === 'string' ? r.title : '',
  }
  if (Array.isArray(r.ulids)) tab.ulids = r.ulids.filter((u): u is string => typeof u === 'string' && u !== '')
  if (typeof r.sourceFolderUlid === 'string' && r.sourceFolderUlid !== '') tab.sourceFolderUlid = r.sourceFolderUlid
  const scrollTop = scrollOffset(r.scrollTop)
  if (scrollTop) tab.scrollTop = scrollTop
  return tab
}

function readSavedPane(raw: unknown): SavedPane {
  if (typeof raw !== 'object' || raw === null) return { openTabs: [], activeKey: null }
  const r = raw as Record<string, unknown>
  const openTabs = Array.isArray(r.openTabs) ? r.openTabs.map(readSavedTab).filter((t) => t !== null) : []
  return { openTabs, activeKey: typeof r.activeKey === 'string' ? r.activeKey : null }
}

/**
 * The state a saved session restores, given the ulids the project still has. Tabs of nodes
 * that are gone are dropped (a continuous tab when any of its documents is gone); an active
 * key that no longer names a tab of its pane falls back to the pane's first tab. The older
 * form with `openTabs` and `activeKey` at the top level is read as pane "a". Pane "a"
 * becomes the active pane.
 */
export function restoreSession(raw: unknown, liveUlids: ReadonlySet<string>): TabsSnapshot {
  const empty: TabsSnapshot = {
    tabs: [],
    activeKeys: { a: null, b: null },
    isSplit: false,
    splitOrientation: 'h',
    dividerRatio: DEFAULT_DIVIDER_RATIO,
    scrollTops: {},
  }
  if (typeof raw !== 'object' || raw === null) return empty
  const r = raw as Record<string, unknown>
  const legacy = !('paneA' in r) && 'openTabs' in r
  const paneA = readSavedPane(legacy ? r : r.paneA)
  const paneB = legacy ? { openTabs: [], activeKey: null } : readSavedPane(r.paneB)
  const isSplit = r.isSplit === true
  const ratio =
    typeof r.dividerRatio === 'number' && Number.isFinite(r.dividerRatio)
      ? clampRatio(r.dividerRatio)
      : DEFAULT_DIVIDER_RATIO

  const alive = (t: SavedTab) =>
    t.type === 'continuous' && t.ulids && t.ulids.length > 0
      ? t.ulids.every((u) => liveUlids.has(u))
      : liveUlids.has(t.ulid)

  const tabs: Tab[] = []
  const scrollTops: Record<string, number> = {}
  const seen = new Set<string>()
  const activeKeys: Record<PaneId, string | null> = { a: null, b: null }
  const panes: [PaneId, SavedPane][] = [
    ['a', paneA],
    ['b', paneB],
  ]
  for (const [id, pane] of panes) {
    // Without a split the second pane's tabs join the first.
    const target: PaneId = isSplit ? id : 'a'
    for (const saved of pane.openTabs) {
      if (!alive(saved)) continue
      const key = tabKey(saved)
      if (seen.has(key)) continue
      seen.add(key)
      const { scrollTop, ...data } = saved
      tabs.push({ ...data, key, dirty: false, paneId: target })
      if (scrollTop) scrollTops[key] = scrollTop
    }
  }
  for (const [id, pane] of panes) {
    const inPane = tabs.filter((t) => t.paneId === id)
    const wanted = pane.activeKey
    activeKeys[id] = wanted && inPane.some((t) => t.key === wanted) ? wanted : (inPane[0]?.key ?? null)
  }
  if (!isSplit && activeKeys.a === null) activeKeys.a = tabs[0]?.key ?? null
  return {
    tabs,
    activeKeys,
    isSplit,
    splitOrientation: r.splitOrientation === 'v' ? 'v' : 'h',
    dividerRatio: ratio,
    scrollTops,
  }
}

export function clampRatio(ratio: number): number {
  if (!Number.isFinite(ratio)) return DEFAULT_DIVIDER_RATIO
  return Math.min(MAX_DIVIDER_RATIO, Math.max(MIN_DIVIDER_RATIO, ratio))
}

/** The session kept for `projectId` as stored, null when there is none or it cannot be read. */
function savedSession(projectId: string): unknown {
  try {
    const text = storage()?.getItem(TAB_SESSION_PREFIX + projectId)
    return text ? JSON.parse(text) : null
  } catch {
    // A session that cannot be read is no session: the project opens without tabs.
    return null
  }
}

// Every node counts as present: what a session would show before the project's nodes are known.
const EVERY_NODE: ReadonlySet<string> = { has: () => true } as unknown as ReadonlySet<string>

/**
 * The document tabs the session kept for `projectId` shows in its panes, taking every document
 * as still present; the session restored once the nodes are known may show others.
 */
export function savedShownDocuments(projectId: string): Tab[] {
  const saved = restoreSession(savedSession(projectId), EVERY_NODE)
  const panes: PaneId[] = saved.isSplit ? ['a', 'b'] : ['a']
  return panes.flatMap((pane) => {
    const tab = saved.tabs.find((t) => t.key === saved.activeKeys[pane])
    return tab?.type === 'document' ? [tab] : []
  })
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export const useTabsStore = defineStore('tabs', () => {
  const tabs = ref<Tab[]>([])
  const activeKeys = ref<Record<PaneId, string | null>>({ a: null, b: null })
  const activePaneId = ref<PaneId>('a')
  const isSplit = ref(false)
  const splitOrientation = ref<SplitOrientation>('h')
  const dividerRatio = ref(DEFAULT_DIVIDER_RATIO)
  const scrollTops = ref<Record<string, number>>({})

  const activeKey = computed(() => activeKeys.value[activePaneId.value])
  const activeTab = computed(() => tabs.value.find((t) => t.key === activeKey.value) ?? null)

  function find(key: string): Tab | undefined {
    return tabs.value.find((t) => t.key === key)
  }

  function tabsInPane(pane: PaneId): Tab[] {
    return tabs.value.filter((t) => t.paneId === pane)
  }

  function activeKeyInPane(pane: PaneId): string | null {
    return activeKeys.value[pane]
  }

  function activeTabInPane(pane: PaneId): Tab | null {
    const key = activeKeys.value[pane]
    return key === null ? null : (find(key) ?? null)
  }

  function setActivePaneId(pane: PaneId) {
    activePaneId.value = pane
  }

  /**
   * Opens a tab, or activates it in its own pane when one with the same key is open already.
   * A new tab goes to `paneId` (default the active pane). Answers the tab's key.
   */
  function open(data: TabData, paneId?: PaneId): string {
    const key = tabKey(data)
    const existing = find(key)
    if (existing) {
      activeKeys.value[existing.paneId] = key
      activePaneId.value = existing.paneId
      return key
    }
    const pane: PaneId = paneId === 'b' && !isSplit.value ? 'a' : (paneId ?? activePaneId.value)
    const tab: Tab = { ...data, key, dirty: false, paneId: pane }
    if (data.ulids) tab.ulids = [...data.ulids]
    tabs.value.push(tab)
    activeKeys.value[pane] = key
    activePaneId.value = pane
    return key
  }

  /** Makes the tab its pane's active tab and that pane the active one. */
  function activate(key: string) {
    const tab = find(key)
    if (!tab) return
    activeKeys.value[tab.paneId] = key
    activePaneId.value = tab.paneId
  }

  /**
   * Removes the tab. When it was its pane's active tab, the tab now at the same position in the
   * pane becomes active (or the pane's last tab); an emptied pane has no active tab.
   */
  function close(key: string, paneId?: PaneId) {
    const tab = find(key)
    if (!tab || (paneId && tab.paneId !== paneId)) return
    const pane = tab.paneId
    const before = tabsInPane(pane)
    const index = before.findIndex((t) => t.key === key)
    tabs.value = tabs.value.filter((t) => t.key !== key)
    forgetClosedScrolls()
    if (activeKeys.value[pane] === key) {
      const after = tabsInPane(pane)
      activeKeys.value[pane] = after.length === 0 ? null : after[Math.min(index, after.length - 1)].key
    }
  }

  /** Moves a tab within its pane, by positions in that pane. */
  function reorder(from: number, to: number, pane: PaneId) {
    const inPane = tabsInPane(pane)
    if (from < 0 || from >= inPane.length || to < 0 || to >= inPane.length || from === to) return
    const moved = inPane.splice(from, 1)[0]
    inPane.splice(to, 0, moved)
    // The pane's tabs keep their slots in the whole list; only their order among themselves changes.
    let i = 0
    tabs.value = tabs.value.map((t) => (t.paneId === pane ? inPane[i++] : t))
  }

  /** Closes every other tab of the tab's pane; the tab becomes active. */
  function closeOthers(key: string) {
    const tab = find(key)
    if (!tab) return
    tabs.value = tabs.value.filter((t) => t.paneId !== tab.paneId || t.key === key)
    forgetClosedScrolls()
    activeKeys.value[tab.paneId] = key
  }

  /** Closes every tab of `pane`, or of both panes. */
  function closeAll(pane?: PaneId) {
    tabs.value = pane ? tabs.value.filter((t) => t.paneId !== pane) : []
    forgetClosedScrolls()
    if (pane) activeKeys.value[pane] = null
    else activeKeys.value = { a: null, b: null }
  }

  /** A closed tab's scroll offset goes with it: opened again, it starts at the top. */
  function forgetClosedScrolls() {
    const open = new Set(tabs.value.map((t) => t.key))
    if (Object.keys(scrollTops.value).every((k) => open.has(k))) return
    scrollTops.value = Object.fromEntries(Object.entries(scrollTops.value).filter(([k]) => open.has(k)))
  }

  /** Keeps how far the open tab `key`'s view is scrolled. */
  function setScrollTop(key: string, top: number) {
    const value = scrollOffset(top)
    if (value === undefined || !find(key) || (scrollTops.value[key] ?? 0) === value) return
    scrollTops.value = { ...scrollTops.value, [key]: value }
  }

  /** How far the tab's view was scrolled when last seen; 0 for one never scrolled. */
  function scrollTopOf(key: string): number {
    return scrollTops.value[key] ?? 0
  }

  function setDirty(key: string, dirty: boolean) {
    const tab = find(key)
    if (tab && tab.dirty !== dirty) tab.dirty = dirty
  }

  function updateTitle(key: string, title: string) {
    const tab = find(key)
    if (tab && tab.title !== title) tab.title = title
  }

  /**
   * A node moved on disk: tabs at `oldPath`, or below it when it was a folder, follow to
   * `newPath`. Answers the keys of the tabs that changed.
   */
  function updatePath(oldPath: string, newPath: string): string[] {
    if (oldPath === '' || oldPath === newPath) return []
    const changed: string[] = []
    for (const tab of tabs.value) {
      if (tab.diskPath === oldPath) tab.diskPath = newPath
      else if (tab.diskPath.startsWith(`${oldPath}/`)) tab.diskPath = newPath + tab.diskPath.slice(oldPath.length)
      else continue
      changed.push(tab.key)
    }
    return changed
  }

  /**
   * Moves a tab to the other pane, where it becomes active; only while split. It goes before
   * the tab at position `at` of the other pane, or to its end. The tab keeps its key, so its
   * editing state (unsaved text included) goes with it.
   */
  function moveToOtherPane(key: string, at?: number) {
    if (!isSplit.value) return
    const tab = find(key)
    if (!tab) return
    const from = tab.paneId
    const to = otherPane(from)
    const rest = tabs.value.filter((t) => t.key !== key)
    const before = at === undefined ? undefined : rest.filter((t) => t.paneId === to)[Math.max(0, at)]
    const slot = before ? rest.indexOf(before) : rest.length
    rest.splice(slot, 0, tab)
    tabs.value = rest
    tab.paneId = to
    if (activeKeys.value[from] === key) activeKeys.value[from] = tabsInPane(from)[0]?.key ?? null
    activeKeys.value[to] = key
    activePaneId.value = to
  }

  function split(orientation: SplitOrientation = 'h') {
    if (isSplit.value) return
    isSplit.value = true
    splitOrientation.value = orientation
  }

  /** Joins the panes: pane "b"'s tabs move to pane "a", which becomes active. */
  function unsplit() {
    if (!isSplit.value) return
    for (const tab of tabs.value) tab.paneId = 'a'
    tabs.value = [...tabs.value]
    if (activeKeys.value.a === null) activeKeys.value.a = activeKeys.value.b
    activeKeys.value.b = null
    isSplit.value = false
    activePaneId.value = 'a'
  }

  function setDividerRatio(ratio: number) {
    dividerRatio.value = clampRatio(ratio)
  }

  function snapshot(): TabsSnapshot {
    return {
      tabs: tabs.value,
      activeKeys: activeKeys.value,
      isSplit: isSplit.value,
      splitOrientation: splitOrientation.value,
      dividerRatio: dividerRatio.value,
      scrollTops: scrollTops.value,
    }
  }

  function apply(s: TabsSnapshot) {
    tabs.value = s.tabs
    activeKeys.value = { ...s.activeKeys }
    isSplit.value = s.isSplit
    splitOrientation.value = s.splitOrientation
    dividerRatio.value = s.dividerRatio
    scrollTops.value = { ...(s.scrollTops ?? {}) }
    activePaneId.value = 'a'
  }

  // ---- the saved session ----

  let sessionProject: string | null = null
  let stopWatch: WatchStopHandle | null = null
  let pendingWrite: ReturnType<typeof setTimeout> | null = null

  function writeSession() {
    pendingWrite = null
    if (sessionProject === null) return
    try {
      storage()?.setItem(TAB_SESSION_PREFIX + sessionProject, JSON.stringify(sessionOf(snapshot())))
    } catch {
      // A full or unavailable storage only loses the session.
    }
  }

  /**
   * Restores the project's saved tabs (keeping those whose nodes still exist) and from then on
   * writes the tabs, active keys, split, ratio and scroll offsets 400 ms after the last change.
   */
  function startSession(projectId: string, liveUlids: ReadonlySet<string>) {
    stopSession()
    apply(restoreSession(savedSession(projectId), liveUlids))
    sessionProject = projectId
    stopWatch = watch(
      [tabs, activeKeys, isSplit, splitOrientation, dividerRatio, scrollTops],
      () => {
        if (pendingWrite !== null) clearTimeout(pendingWrite)
        pendingWrite = setTimeout(writeSession, SESSION_WRITE_DELAY_MS)
      },
      { deep: true },
    )
  }

  /** Stops watching and drops a write that has not happened yet. */
  function stopSession() {
    stopWatch?.()
    stopWatch = null
    if (pendingWrite !== null) clearTimeout(pendingWrite)
    pendingWrite = null
    sessionProject = null
  }

  /** Opens a document or an entry of the project at `projectRoot` in a window of its own (or brings that window forward). */
  async function openWindow(type: 'document' | 'entry', projectRoot: string, diskPath: string): Promise<void> {
    await invoke<string>(type === 'entry' ? 'open_entry_window' : 'open_document_window', { projectId: projectRoot, path: diskPath })
  }

  /** Opens the notes of a document in a window of their own (or brings that window forward). */
  async function openNotesWindow(projectRoot: string, diskPath: string): Promise<void> {
    await invoke<string>('open_notes_window', { projectId: projectRoot, path: diskPath })
  }

  /** Forgets every tab (leaving a project). */
  function reset() {
    apply({
      tabs: [],
      activeKeys: { a: null, b: null },
      isSplit: false,
      splitOrientation: 'h',
      dividerRatio: DEFAULT_DIVIDER_RATIO,
    })
  }

  return {
    tabs,
    activeKeys,
    activePaneId,
    isSplit,
    splitOrientation,
    dividerRatio,
    activeKey,
    activeTab,
    find,
    tabsInPane,
    activeKeyInPane,
    activeTabInPane,
    setActivePaneId,
    open,
    activate,
    close,
    reorder,
    closeOthers,
    closeAll,
    setDirty,
    setScrollTop,
    scrollTopOf,
    updateTitle,
    openWindow,
    openNotesWindow,
    updatePath,
    moveToOtherPane,
    split,
    unsplit,
    setDividerRatio,
    startSession,
    stopSession,
    reset,
  }
})

// ---- closing with the unsaved-changes question ----

export type CloseAnswer = 'save' | 'discard' | 'cancel'

export interface CloseSteps {
  /** The tab's unsaved state, asked at the moment its turn comes. */
  isDirty: (key: string) => boolean
  /** Asks "… has unsaved changes. Save before closing?" for the tab. */
  ask: (key: string) => Promise<CloseAnswer>
  /** Saves the tab's document; false when the save failed. */
  save: (key: string) => Promise<boolean>
  /** Closes the tab's editing state (unsaved text is dropped). */
  release: (key: string) => void | Promise<void>
  /** Removes the tab. */
  close: (key: string) => void
}

/**
 * Closes the tabs in turn. A clean tab closes at once; a dirty one asks first: "save" saves
 * and closes (a failed save keeps the tab open and ends the walk, so no text is lost),
 * "discard" closes without saving, "cancel" ends the walk. Answers true when every tab closed.
 */
export async function closeTabsInTurn(keys: readonly string[], steps: CloseSteps): Promise<boolean> {
  for (const key of keys) {
    if (steps.isDirty(key)) {
      const answer = await steps.ask(key)
      if (answer === 'cancel') return false
      if (answer === 'save') {
        if (!(await steps.save(key))) return false
      }
    }
    await steps.release(key)
    steps.close(key)
  }
  return true
}
