import { createPinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp, type Component } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import App from '../src/App.vue'
import { laterDialogsMounted } from '../src/app/laterDialogs'
import PopupApp from '../src/PopupApp.vue'
import { useCommandRegistry } from '../src/commands'
import { COMMAND_IDS } from '../src/commands/ids'
import { defaultMessages, useAppI18n, type MessageTable } from '../src/i18n'
import { createAppRouter, type WindowKind } from '../src/router'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from './support/fakeBridge'

let bridge: FakeBridge

async function waitFor(ready: () => boolean, timeoutMs = 10000): Promise<void> {
  const until = Date.now() + timeoutMs
  while (!ready()) {
    if (Date.now() > until) throw new Error('timed out')
    await new Promise((r) => setTimeout(r, 10))
  }
}
let mounted: VueApp | null = null

async function mount(kind: WindowKind, path: string, root: Component): Promise<{ el: HTMLElement; router: Router }> {
  const router = createAppRouter(kind, createMemoryHistory())
  const app = createApp(root)
  app.use(createPinia()).use(router).use(useAppI18n())
  await router.push(path)
  await router.isReady()
  const el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  mounted = app
  await settle(10)
  // The main window's dialogs and bars come in once its first view is drawn.
  if (kind === 'main') await waitFor(() => laterDialogsMounted.value)
  await nextTick()
  return { el, router }
}

beforeEach(() => {
  bridge = installFakeBridge()
  for (const cmd of ['menu_set_locale', 'set_backup_schedule', 'take_pending_vanl_file']) bridge.on(cmd, () => null)
  bridge.on('get_app_version', () => '1.92.3')
})

afterEach(() => {
  mounted?.unmount()
  mounted = null
  document.body.innerHTML = ''
  removeBridge()
})

describe('main window', () => {
  it('shows home, loads the preferences and records the version', async () => {
    bridge.seed('settings.json', { locale: 'es' })
    const { el } = await mount('main', '/', App)
    expect(el.querySelector('h1')?.textContent).toBe('Vantrel')
    expect(el.textContent).toContain('Tus proyectos')
    expect(document.documentElement.lang).toBe('es')
    expect(bridge.files.get('settings.json')!.get('lastSeenVersion')).toBe('1.92.3')
    expect(bridge.callsOf('take_pending_vanl_file')).toHaveLength(1)
    useAppI18n().global.locale.value = 'en'
  })

  it('runs menu clicks through the registry and stops listening when unmounted', async () => {
    const { el } = await mount('main', '/', App)
    expect(el.querySelector('[role="dialog"]')).toBeNull()
    bridge.deliver('menu-invoke', 'app.openPalette')
    await nextTick()
    expect(el.querySelector('[role="dialog"]')).not.toBeNull()
    mounted!.unmount()
    mounted = null
    await settle()
    expect(bridge.listenerCount('menu-invoke')).toBe(0)
  })

  it('opens a dialog asked for before the dialogs came in, once they are in', async () => {
    const router = createAppRouter('main', createMemoryHistory())
    const app = createApp(App)
    app.use(createPinia()).use(router).use(useAppI18n())
    await router.push('/')
    await router.isReady()
    const el = document.createElement('div')
    document.body.appendChild(el)
      app.mount(el)
    mounted = app
    // The palette is asked for before the window's first view is drawn.
    bridge.deliver('menu-invoke', 'app.openPalette')
    await nextTick()
    expect(laterDialogsMounted.value).toBe(false)
    await waitFor(() => laterDialogsMounted.value)
    expect(el.querySelector('[role="dialog"] input')).not.toBeNull()
  })

  it('registers only known commands, in their fixed order, each with a title in both languages', async () => {
    await mount('main', '/', App)
    const ids = useCommandRegistry().list().map((c) => c.id)
    const order = ids.map((id) => COMMAND_IDS.indexOf(id as (typeof COMMAND_IDS)[number]))
    expect(order.every((i) => i >= 0)).toBe(true)
    expect([...order].sort((a, b) => a - b)).toEqual(order)
    const has = (table: MessageTable, id: string) =>
      typeof `cmd.${id}`.split('.').reduce<unknown>((t, k) => (t as MessageTable | undefined)?.[k], table) === 'string'
    for (const id of ids) {
      expect([id, has(defaultMessages.en, id), has(defaultMessages.es, id)]).toEqual([id, true, true])
    }
  })

  it('opens a project from the route and goes home with Mod+Shift+W', async () => {
    const { el, router } = await mount('main', '/project/%2Fhome%2Fana%2FWinter%20Tale.vantrel', App)
    await settle(10)
    expect(el.querySelector('.project-name')?.textContent).toBe('Winter Tale')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'W', ctrlKey: true, shiftKey: true, cancelable: true }))
    await settle(10)
    expect(router.currentRoute.value.name).toBe('home')
  })
})

describe('popup windows', () => {
  it.each([
    ['/popup/entry', 'This window was opened without a document.'],
    ['/popup/notes', 'No document selected'],
  ])('%s without a path says so', async (path, text) => {
    const { el } = await mount('popup', path, PopupApp)
    await settle(10)
    expect(el.textContent).toContain(text)
  })
})
