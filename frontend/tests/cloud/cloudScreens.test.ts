import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, defineComponent, h, nextTick, type App as VueApp } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import CloudSyncPanel from '../../src/components/cloud/CloudSyncPanel.vue'
import ProjectSyncStatus from '../../src/components/cloud/ProjectSyncStatus.vue'
import SettingsScreen from '../../src/components/settings/SettingsScreen.vue'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { rcloneTooOld, resultOfStatus, twoWayOff } from '../../src/stores/cloudSync'
import { useSettingsStore } from '../../src/stores/settings'
import { useUiStore } from '../../src/stores/ui'
import HomeView from '../../src/views/HomeView.vue'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// The cloud-sync screens in the page: the settings category, the home view's cloud parts and the
// project's sync status with its conflicts. The native side is the fake bridge.

const TOO_OLD =
  'Two-way sync needs rclone 1.74 or newer, and this rclone is v1.60.1-DEV. Uploading, downloading and restoring projects still work.'

let bridge: FakeBridge
let app: VueApp | null = null
let el: HTMLElement

const q = (id: string) => el.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const all = (id: string) => [...el.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)]
const text = (id: string) => q(id)?.textContent?.replace(/\s+/g, ' ').trim()
async function click(target: HTMLElement | null) {
  expect(target).not.toBeNull()
  target!.click()
  await settle(10)
  await nextTick()
}

function connected(status: Record<string, unknown>, engine = 'ready') {
  bridge.on('rclone_get_status', () => ({ kind: engine }))
  bridge.on('cloud_sync_get_connection', () => ({ connected: true, remoteName: 'box', remoteBase: 'Vantrel' }))
  bridge.on('cloud_sync_get_status', () => status)
}

function mount(component: Parameters<typeof createApp>[0], props?: Record<string, unknown>, router?: Router) {
  const pinia = createPinia()
  setActivePinia(pinia)
  app = createApp(component, props).use(pinia).use(useAppI18n())
  if (router) app.use(router)
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
}

beforeEach(() => {
  setCatalogueLocale(useAppI18n(), 'en')
  bridge = installFakeBridge()
  for (const cmd of ['menu_set_locale', 'menu_set_highlight_checks', 'set_backup_schedule']) bridge.on(cmd, () => null)
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  removeBridge()
})

describe('an engine too old for two-way sync', () => {
  it('is recognised from the status message, and a sync before opening then opens quietly', () => {
    expect(rcloneTooOld(TOO_OLD)).toEqual({ need: '1.74', have: 'v1.60.1-DEV' })
    expect(rcloneTooOld('Two-way sync needs rclone 1.74 or newer, and this rclone is 1.60.1.')).toEqual({
      need: '1.74',
      have: '1.60.1',
    })
    expect(rcloneTooOld('Sync deferred (safety check); will retry on the next sync')).toBeNull()
    expect(twoWayOff({ kind: 'error', message: TOO_OLD })).toBe(false)
    expect(resultOfStatus({ kind: 'deferred', message: TOO_OLD })).toEqual({ kind: 'ok' })
    expect(resultOfStatus({ kind: 'deferred', message: 'later' })).toEqual({ kind: 'deferred', message: 'later' })
  })
})

describe('the cloud category of the settings screen', () => {
  it('shows the engine, the connection and why two-way sync is off, in both languages', async () => {
    connected({ kind: 'deferred', projectRoot: null, message: TOO_OLD })
    mount(SettingsScreen)
    await useSettingsStore().load()
    useUiStore().openSettings('cloud')
    await settle(10)
    await nextTick()
    expect(el.querySelector('#settings-heading')?.textContent).toBe('Cloud Sync')
    expect(el.querySelector('[data-category="cloud"]')?.getAttribute('aria-current')).toBe('page')
    expect(text('cloud-engine-status')).toBe('Running')
    expect(text('cloud-connected')).toBe('Connected to box; projects live in “Vantrel”.')
    expect(text('cloud-sync-status')).toBe(
      'Two-way sync is off: it needs rclone 1.74 or newer, and this computer has rclone v1.60.1-DEV. Uploading, downloading and restoring projects still work.',
    )
    // No project is open: nothing to sync or upload.
    expect((q('cloud-sync-now') as HTMLButtonElement).disabled).toBe(true)
    expect((q('cloud-upload-now') as HTMLButtonElement).disabled).toBe(true)

    setCatalogueLocale(useAppI18n(), 'es')
    await nextTick()
    expect(el.querySelector('#settings-heading')?.textContent).toBe('Sincronización en la nube')
    expect(text('cloud-sync-status')).toMatch(/^La sincronización bidireccional está desactivada: necesita rclone 1\.74/)
  })

  it('offers the newer engine while the running one is too old, and then syncs the open project both ways', async () => {
    connected({ kind: 'deferred', projectRoot: '/books/Novel.vantrel', message: TOO_OLD })
    bridge.on('cloud_sync_get_conflicts', () => [])
    bridge.on('rclone_install', () => null)
    bridge.on('cloud_sync_bisync_now', () => ({ kind: 'started' }))
    mount(CloudSyncPanel, { projectRoot: '/books/Novel.vantrel', projectName: 'Novel' })
    await settle(10)
    await nextTick()
    expect((q('cloud-sync-now') as HTMLButtonElement).disabled).toBe(true)
    expect(text('cloud-engine-upgrade')).toBe('Install rclone 1.74 for two-way sync')
    await click(q('cloud-engine-upgrade'))
    expect(bridge.callsOf('rclone_install')).toHaveLength(1)

    // While it downloads, nothing more is offered.
    bridge.deliver('rclone_status', { kind: 'downloading', downloaded: 10, total: 100 })
    await settle(10)
    expect(q('cloud-engine-upgrade')).toBeNull()
    expect(bridge.callsOf('cloud_sync_bisync_now')).toHaveLength(0)

    // The new engine runs: the project syncs at once, and the writer may sync again.
    bridge.deliver('rclone_status', { kind: 'ready' })
    await settle(10)
    await nextTick()
    expect(bridge.callsOf('cloud_sync_bisync_now')).toEqual([{ projectRoot: '/books/Novel.vantrel', projectName: 'Novel' }])
    expect(q('cloud-engine-upgrade')).toBeNull()
    expect((q('cloud-sync-now') as HTMLButtonElement).disabled).toBe(false)

    bridge.deliver('cloud_sync_status', { kind: 'deferred', projectRoot: '/books/Novel.vantrel', message: TOO_OLD })
    await settle(10)
    await nextTick()
    // Reported again by the new engine, it is what holds (it is not hidden by the upgrade).
    expect((q('cloud-sync-now') as HTMLButtonElement).disabled).toBe(true)
  })

  it('connects a folder remote by answering its question, then shows the connection', async () => {
    bridge.on('rclone_get_status', () => ({ kind: 'ready' }))
    let connection = { connected: false, remoteName: '', remoteBase: '' }
    bridge.on('cloud_sync_get_connection', () => connection)
    bridge.on('cloud_sync_get_status', () => ({ kind: connection.connected ? 'idle' : 'disconnected', projectRoot: null }))
    bridge.on('cloud_sync_connect_start', () => ({
      state: '*all-set,0,false',
      question: { Name: 'remote', Help: 'Remote or path to alias.', DefaultStr: '', Required: true },
      done: false,
    }))
    bridge.on('cloud_sync_connect_continue', () => ({ state: '', question: null, done: true }))
    bridge.on('cloud_sync_connect_finish', (a) => {
      connection = { connected: true, remoteName: String(a.remoteName), remoteBase: String(a.remoteBase) }
      return null
    })
    mount(SettingsScreen)
    await useSettingsStore().load()
    useUiStore().openSettings('cloud')
    await settle(10)
    expect(text('cloud-sync-status')).toBeUndefined()
    const provider = q('cloud-provider') as HTMLSelectElement
    expect(provider.value).toBe('pcloud')
    provider.value = 'alias'
    provider.dispatchEvent(new Event('change'))
    const name = q('cloud-remote-name') as HTMLInputElement
    name.value = 'shelf'
    name.dispatchEvent(new Event('input'))
    await click(q('cloud-connect'))
    const answer = q('cloud-answer') as HTMLInputElement
    answer.value = '/srv/books'
    answer.dispatchEvent(new Event('input'))
    await click(q('cloud-next'))
    expect(bridge.callsOf('cloud_sync_connect_start')).toEqual([{ remoteName: 'shelf', remoteType: 'alias' }])
    expect(bridge.callsOf('cloud_sync_connect_continue')).toEqual([
      { remoteName: 'shelf', remoteType: 'alias', stateToken: '*all-set,0,false', result: '/srv/books' },
    ])
    expect(bridge.callsOf('cloud_sync_connect_finish')).toEqual([{ remoteName: 'shelf', remoteBase: 'Vantrel' }])
    expect(text('cloud-connected')).toBe('Connected to shelf; projects live in “Vantrel”.')
  })
})

describe('the home view with cloud sync', () => {
  let router: Router
  const Project = defineComponent({ render: () => h('p', 'project') })

  async function mountHome() {
    router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/', name: 'home', component: HomeView },
        { path: '/project/:id', name: 'project', component: Project },
      ],
    })
    await router.push('/')
    await router.isReady()
    const Root = defineComponent({ setup: () => () => h(HomeView) })
    mount(Root, undefined, router)
    await settle(10)
  }

  beforeEach(() => {
    bridge.seed('recent-projects.json', {
      projects: [{ path: '/books/Harbour.vantrel', name: 'Harbour', openedAt: Date.now() - 3_600_000 }],
    })
    bridge.on('home_project_quick_stats_cmd', () => ({ wordCount: 10, documentCount: 1 }))
    bridge.on('open_project_cmd', (a) => ({ root: a.path, name: 'Harbour' }))
    bridge.on('cloud_sync_list_remote_projects', () => [
      { name: 'harbour ', remotePath: 'box:Vantrel/harbour ' },
      { name: 'Lighthouse', remotePath: 'box:Vantrel/Lighthouse' },
    ])
  })

  it('shows no cloud section and no "Sync & open" while cloud sync is not ready', async () => {
    connected({ kind: 'idle', projectRoot: null }, 'stopped')
    await mountHome()
    expect(q('home-cloud')).toBeNull()
    expect(q('home-sync-open')).toBeNull()
    expect(bridge.callsOf('cloud_sync_list_remote_projects')).toEqual([])
    // A plain click opens without a sync.
    await click(el.querySelector<HTMLElement>('.card-open'))
    expect(bridge.callsOf('cloud_sync_bisync_now')).toEqual([])
    expect(router.currentRoute.value.name).toBe('project')
  })

  it('lists the cloud projects not on this computer once connected and ready', async () => {
    connected({ kind: 'idle', projectRoot: null })
    await mountHome()
    expect(all('home-cloud-project').map((p) => p.querySelector('.cloud-name')?.textContent)).toEqual(['Lighthouse'])
    expect(bridge.callsOf('cloud_sync_list_remote_projects')).toHaveLength(1)
  })

  it('after a failed sync, "Sync & open" stays and a click on the card opens the local copy', async () => {
    connected({ kind: 'idle', projectRoot: null })
    bridge.on('cloud_sync_bisync_now', () => {
      setTimeout(() => bridge.deliver('cloud_sync_status', { kind: 'error', projectRoot: '/books/Harbour.vantrel', message: 'no route' }), 5)
      return { kind: 'started' }
    })
    await mountHome()
    await click(q('home-sync-open'))
    await settle(20)
    expect(bridge.callsOf('cloud_sync_bisync_now')).toEqual([{ projectRoot: '/books/Harbour.vantrel', projectName: 'Harbour' }])
    expect(router.currentRoute.value.name).toBe('home')
    expect(text('home-error')).toContain('Sync failed (no route).')
    expect(q('home-sync-failed')).not.toBeNull()

    await click(el.querySelector<HTMLElement>('.card-open'))
    await settle(20)
    expect(bridge.callsOf('cloud_sync_bisync_now')).toHaveLength(2)
    expect(router.currentRoute.value.name).toBe('project')
  })
})

describe('the project’s sync status', () => {
  const conflicts = [
    { path: 'Manuscript/one.md', localVersion: 'a', remoteVersion: 'b', kind: 'document' },
    { path: 'project.json', localVersion: 'a', remoteVersion: 'b', kind: 'structural', structuralFlags: ['moved'] },
  ]

  it('counts the conflicts and resolves one from the screen it opens', async () => {
    connected({ kind: 'idle', projectRoot: null })
    let left = [...conflicts]
    bridge.on('cloud_sync_list_conflicts', () => left)
    bridge.on('cloud_sync_resolve_conflict', (a) => {
      left = left.filter((c) => c.path !== a.conflictPath)
      return null
    })
    mount(ProjectSyncStatus, { projectRoot: '/books/Harbour.vantrel', projectName: 'Harbour' })
    await settle(10)
    expect(text('project-sync-status')).toBe('2 conflicts')
    await click(q('project-sync-status'))
    expect(all('cloud-conflict')).toHaveLength(2)
    expect(el.textContent).toContain('2 conflicts need your attention')
    await click(q('conflict-keep-mine'))
    expect(bridge.callsOf('cloud_sync_resolve_conflict')).toEqual([
      { projectRoot: '/books/Harbour.vantrel', conflictPath: 'Manuscript/one.md', keep: 'local' },
    ])
    expect(all('cloud-conflict')).toHaveLength(1)
    expect(text('project-sync-status')).toBe('1 conflict')
  })

  it('says when two-way sync is off, and hides itself while not connected', async () => {
    connected({ kind: 'deferred', projectRoot: null, message: TOO_OLD })
    mount(ProjectSyncStatus, { projectRoot: '/books/Harbour.vantrel', projectName: 'Harbour' })
    bridge.on('cloud_sync_list_conflicts', () => [])
    await settle(10)
    expect(text('project-sync-status')).toBe('Two-way sync off')
    expect(q('project-sync-status')?.title).toMatch(/needs rclone 1\.74 or newer/)
    // An upload says when it synced; why two-way sync is off stays in the tooltip.
    bridge.deliver('cloud_sync_status', { kind: 'idle', projectRoot: '/books/Harbour.vantrel', lastSynced: '2026-01-02T10:20:00Z' })
    await nextTick()
    expect(text('project-sync-status')).toMatch(/^Synced \d\d:20/)
    expect(q('project-sync-status')?.title).toMatch(/\nTwo-way sync is off: it needs rclone 1\.74 or newer/)
    app!.unmount()
    document.body.innerHTML = ''
    bridge.on('cloud_sync_get_connection', () => ({ connected: false, remoteName: '', remoteBase: '' }))
    mount(ProjectSyncStatus, { projectRoot: '/books/Harbour.vantrel', projectName: 'Harbour' })
    await settle(10)
    expect(q('project-sync-status')).toBeNull()
  })
})
