import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { useBinderStore } from './binder'

// The project view's own state: which workspace shows, the open project, and the sidebar sizes.

export type WorkspaceMode = 'tabs' | 'corkboard' | 'outliner'

export const SIDEBAR_WIDTH_KEY = 'vantrel.sidebarWidth'
export const BINDER_FLEX_KEY = 'vantrel.binderFlex'
export const BIBLE_FLEX_KEY = 'vantrel.bibleFlex'
export const SIDEBAR_MIN = 160
export const SIDEBAR_MAX = 480
export const SIDEBAR_DEFAULT = 220
export const INSPECTOR_WIDTH_KEY = 'vantrel.inspectorWidth'
export const INSPECTOR_MIN = 260
export const INSPECTOR_MAX = 600
export const INSPECTOR_DEFAULT = 340
/** Neither tree of the sidebar gets less than this share of their common height. */
export const MIN_FLEX_SHARE = 0.15

export function clampSidebarWidth(width: number): number {
  if (!Number.isFinite(width)) return SIDEBAR_DEFAULT
  return Math.round(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, width)))
}

export function clampInspectorWidth(width: number): number {
  if (!Number.isFinite(width)) return INSPECTOR_DEFAULT
  return Math.round(Math.min(INSPECTOR_MAX, Math.max(INSPECTOR_MIN, width)))
}

/**
 * The binder and story-bible heights after dragging their splitter by `delta` pixels over a
 * sidebar `height` pixels tall: the height moves between them in proportion to the drag, and
 * neither keeps less than 0.15 of their sum.
 */
export function dragFlex(binder: number, bible: number, delta: number, height: number): [number, number] {
  const sum = binder + bible
  if (!(sum > 0) || !(height > 0)) return [binder, bible]
  const shift = (delta / height) * sum
  const min = MIN_FLEX_SHARE * sum
  const nextBinder = Math.min(sum - min, Math.max(min, binder + shift))
  return [nextBinder, sum - nextBinder]
}

/** The project's name: the last part of its folder, without a ".vantrel" ending in any case. */
export function projectNameOf(root: string): string {
  const last = root.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? ''
  return last.replace(/\.vantrel$/i, '')
}

/** The share of a word target reached, in whole percent, at most 100. */
export function targetPercent(words: number, target: number): number {
  if (!(target > 0)) return 0
  return Math.min(100, Math.round((words / target) * 100))
}

function readNumber(key: string): number | null {
  try {
    const text = typeof localStorage === 'undefined' ? null : localStorage.getItem(key)
    if (text === null) return null
    const value = Number(text)
    return Number.isFinite(value) ? value : null
  } catch {
    return null
  }
}

function writeNumber(key: string, value: number) {
  try {
    localStorage.setItem(key, String(value))
  } catch {
    // Sizes that cannot be kept are simply not remembered.
  }
}

export const useProjectViewStore = defineStore('projectView', () => {
  const mode = ref<WorkspaceMode>('tabs')
  const root = ref('')
  const projectId = computed(() => root.value)
  const name = computed(() => projectNameOf(root.value))

  const sidebarWidth = ref(clampSidebarWidth(readNumber(SIDEBAR_WIDTH_KEY) ?? SIDEBAR_DEFAULT))
  const inspectorWidth = ref(clampInspectorWidth(readNumber(INSPECTOR_WIDTH_KEY) ?? INSPECTOR_DEFAULT))
  const binderFlex = ref(positive(readNumber(BINDER_FLEX_KEY)))
  const bibleFlex = ref(positive(readNumber(BIBLE_FLEX_KEY)))

  function positive(value: number | null): number {
    return value !== null && value > 0 ? value : 1
  }

  /**
   * Shows a workspace. Choosing the one already shown goes back to the tabs; the corkboard and
   * the outliner read the binder metadata afresh.
   */
  async function setMode(next: WorkspaceMode): Promise<void> {
    mode.value = next === mode.value ? 'tabs' : next
    if (mode.value === 'corkboard' || mode.value === 'outliner') await useBinderStore().loadMeta()
  }

  function setSidebarWidth(width: number, save = true) {
    sidebarWidth.value = clampSidebarWidth(width)
    if (save) writeNumber(SIDEBAR_WIDTH_KEY, sidebarWidth.value)
  }

  function saveSidebarWidth() {
    writeNumber(SIDEBAR_WIDTH_KEY, sidebarWidth.value)
  }

  /** Sets the inspector's width while it is dragged; `saveInspectorWidth` keeps it. */
  function setInspectorWidth(width: number) {
    inspectorWidth.value = clampInspectorWidth(width)
  }

  function saveInspectorWidth() {
    writeNumber(INSPECTOR_WIDTH_KEY, inspectorWidth.value)
  }

  /** Moves the binder / story-bible splitter by `delta` pixels over a sidebar `height` tall. */
  function dragSplitter(delta: number, height: number) {
    const [a, b] = dragFlex(binderFlex.value, bibleFlex.value, delta, height)
    binderFlex.value = a
    bibleFlex.value = b
  }

  function saveFlex() {
    writeNumber(BINDER_FLEX_KEY, binderFlex.value)
    writeNumber(BIBLE_FLEX_KEY, bibleFlex.value)
  }

  /** Starts showing the project at `projectRoot`, in the tabs workspace. */
  function enter(projectRoot: string) {
    root.value = projectRoot
    mode.value = 'tabs'
  }

  function leave() {
    root.value = ''
    mode.value = 'tabs'
  }

  return {
    mode,
    root,
    projectId,
    name,
    sidebarWidth,
    inspectorWidth,
    binderFlex,
    bibleFlex,
    setMode,
    setSidebarWidth,
    saveSidebarWidth,
    setInspectorWidth,
    saveInspectorWidth,
    dragSplitter,
    saveFlex,
    enter,
    leave,
  }
})
