// A tab's view comes back scrolled where the writer left it: when its tab shows again (a hidden
// view loses its scroll offset) and when the project is opened again (the offsets are kept with
// the tab session).
import { nextTick, onBeforeUnmount, onMounted, watch, type Ref } from 'vue'
import { useProjectViewStore } from '../../stores/projectView'
import { useTabsStore } from '../../stores/tabs'

/** Frames to wait for the content to grow tall enough for the kept offset (images, fonts). */
const LAYOUT_FRAMES = 30

export interface RememberScroll {
  /** The element that scrolls. */
  el: Ref<HTMLElement | null>
  /** The tab whose offset it is. */
  tabKey: () => string
  /** True while the view is the one its pane shows and its content is in place. */
  ready: () => boolean
}

/** Whether the tab `key` is the one its pane shows in the tabs workspace. */
export function tabShown(key: string): boolean {
  const tabs = useTabsStore()
  const tab = tabs.find(key)
  return !!tab && useProjectViewStore().mode === 'tabs' && tabs.activeKeyInPane(tab.paneId) === key
}

export function rememberScroll({ el, tabKey, ready }: RememberScroll): void {
  const tabs = useTabsStore()
  // While an offset is being put back, the scrolling it causes is not the writer's.
  let restoring = 0

  function onScroll() {
    const box = el.value
    // A hidden view has no height; what it reports then is not where the writer left it.
    if (!box || restoring !== 0 || box.clientHeight === 0) return
    tabs.setScrollTop(tabKey(), box.scrollTop)
  }

  async function restore() {
    const run = ++restoring
    try {
      await nextTick()
      const target = tabs.scrollTopOf(tabKey())
      for (let frame = 0; frame < LAYOUT_FRAMES && run === restoring; frame++) {
        await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()))
        const box = el.value
        if (!box || !ready()) return
        if (box.clientHeight === 0) continue
        if (box.scrollHeight - box.clientHeight >= target || frame === LAYOUT_FRAMES - 1) {
          box.scrollTop = target
          return
        }
      }
    } finally {
      // Let the scroll event of the offset just set go by before listening again.
      if (run === restoring) requestAnimationFrame(() => {
        if (run === restoring) restoring = 0
      })
    }
  }

  watch(ready, (now, before) => {
    if (now && !before) void restore()
  })

  // The scrolling element may come and go with what the view shows.
  watch(
    el,
    (now, before) => {
      before?.removeEventListener('scroll', onScroll)
      now?.addEventListener('scroll', onScroll, { passive: true })
    },
    { immediate: true, flush: 'post' },
  )

  onMounted(() => {
    // Adding the same listener twice adds it once.
    el.value?.addEventListener('scroll', onScroll, { passive: true })
    if (ready()) void restore()
  })

  onBeforeUnmount(() => {
    restoring = -1
    el.value?.removeEventListener('scroll', onScroll)
  })
}
