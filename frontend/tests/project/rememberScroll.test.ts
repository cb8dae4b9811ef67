import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, defineComponent, h, nextTick, ref, type App } from 'vue'
import { rememberScroll } from '../../src/components/tabs/rememberScroll'
import { useTabsStore } from '../../src/stores/tabs'

// A view scrolled by the writer comes back there when its tab shows again, once its content is
// tall enough; the offset a hidden view reports is not taken for the writer's.

let pinia: Pinia
let app: App | null = null
let host: HTMLElement
let box: HTMLElement
const ready = ref(false)
// Whether the view draws its scrolling element (a view shows it only once its content is read).
const drawn = ref(true)
// The layout jsdom does not do: the box's height and its content's.
const layout = { clientHeight: 400, scrollHeight: 400 }

const frames = async (n = 3) => {
  for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r))
  await nextTick()
}

function mount(tabKey: string) {
  host = document.createElement('div')
  document.body.appendChild(host)
  const View = defineComponent({
    setup() {
      const el = ref<HTMLElement | null>(null)
      rememberScroll({ el, tabKey: () => tabKey, ready: () => ready.value })
      return () => (drawn.value ? h('div', { ref: el, class: 'scroller' }) : h('p', 'Loading'))
    },
  })
  app = createApp(View)
  app.use(pinia)
  app.mount(host)
  if (drawn.value) fakeLayout()
}

function fakeLayout() {
  box = host.querySelector('.scroller') as HTMLElement
  Object.defineProperty(box, 'clientHeight', { get: () => layout.clientHeight })
  Object.defineProperty(box, 'scrollHeight', { get: () => layout.scrollHeight })
}

function scrollTo(top: number) {
  box.scrollTop = top
  box.dispatchEvent(new Event('scroll'))
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  ready.value = false
  drawn.value = true
  Object.assign(layout, { clientHeight: 400, scrollHeight: 400 })
})

afterEach(() => {
  app?.unmount()
  app = null
  host?.remove()
})

describe('a tab view keeps its scroll offset', () => {
  it('records where the writer scrolls, but not what a hidden view reports', async () => {
    const tabs = useTabsStore()
    const key = tabs.open({ type: 'document', ulid: 'A', diskPath: 'a.md', title: 'A' })
    mount(key)
    layout.scrollHeight = 5000
    scrollTo(900)
    expect(tabs.scrollTopOf(key)).toBe(900)
    // Hidden: no height, and the offset drops to 0.
    layout.clientHeight = 0
    scrollTo(0)
    expect(tabs.scrollTopOf(key)).toBe(900)
  })

  it('puts the offset back when the view is ready, waiting for the content to grow tall enough', async () => {
    const tabs = useTabsStore()
    const key = tabs.open({ type: 'document', ulid: 'A', diskPath: 'a.md', title: 'A' })
    tabs.setScrollTop(key, 1500)
    mount(key)
    await frames()
    expect(box.scrollTop).toBe(0) // not ready: the body is not in place yet

    ready.value = true
    await frames()
    // Only 400 px of content: setting the offset now would stop short of it.
    expect(box.scrollTop).toBe(0)
    layout.scrollHeight = 4000
    await frames()
    expect(box.scrollTop).toBe(1500)
    // Putting it back is not a scroll of the writer's that could change what is kept.
    expect(tabs.scrollTopOf(key)).toBe(1500)

    // Hidden and shown again (another tab of the pane in between): back at the same place.
    ready.value = false
    await nextTick()
    box.scrollTop = 0
    ready.value = true
    await frames()
    expect(box.scrollTop).toBe(1500)
  })

  it('follows a scrolling element drawn only once the content is read', async () => {
    const tabs = useTabsStore()
    const key = tabs.open({ type: 'entry', ulid: 'E', diskPath: 'e.md', title: 'E' })
    tabs.setScrollTop(key, 700)
    drawn.value = false
    mount(key)
    layout.scrollHeight = 3000
    drawn.value = true
    ready.value = true
    await nextTick()
    fakeLayout()
    await frames()
    expect(box.scrollTop).toBe(700)
    scrollTo(1100)
    expect(tabs.scrollTopOf(key)).toBe(1100)
  })
})
