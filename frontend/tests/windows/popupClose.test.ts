import { createPinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import { createMemoryHistory } from 'vue-router'
import PopupApp from '../../src/PopupApp.vue'
import { useAppI18n } from '../../src/i18n'
import { createAppRouter } from '../../src/router'
import { FakeDisk, record } from '../document/fakeDisk'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// A notes popup holds its window's close until the notes typed last are saved; a save that fails
// keeps the window open with the question instead of losing the text.
describe('closing a notes popup', () => {
  let bridge: FakeBridge
  let disk: FakeDisk
  let mounted: VueApp | null = null
  const PATH = 'Manuscript/Quay.md'

  beforeEach(() => {
    bridge = installFakeBridge()
    bridge.label = 'notes-0123456789ab'
    for (const cmd of ['menu_set_locale', 'set_backup_schedule', 'plugin:window|set_title', 'get_project_meta'])
      bridge.on(cmd, () => null)
    for (const cmd of ['plugin:window|set_close_guard', 'plugin:window|destroy', 'plugin:window|cancel_close'])
      bridge.on(cmd, () => null)
    disk = new FakeDisk(bridge)
    disk.files.set(PATH, record('The quay.\n', 'hash-0', { title: 'Quay' }))
  })

  afterEach(() => {
    mounted?.unmount()
    mounted = null
    document.body.innerHTML = ''
    removeBridge()
  })

  async function openNotes(): Promise<HTMLTextAreaElement> {
    const router = createAppRouter('popup', createMemoryHistory())
    const app = createApp(PopupApp)
    app.use(createPinia()).use(router).use(useAppI18n())
    await router.push(`/popup/notes?projectId=%2Fbooks%2FNovel.vantrel&path=${encodeURIComponent(PATH)}`)
    await router.isReady()
    const el = document.createElement('div')
    document.body.appendChild(el)
    app.mount(el)
    mounted = app
    await settle(20)
    await nextTick()
    const area = el.querySelector<HTMLTextAreaElement>('[data-testid="popup-notes-text"]')
    expect(area).not.toBeNull()
    return area!
  }

  function type(area: HTMLTextAreaElement, text: string) {
    area.value = text
    area.dispatchEvent(new Event('input'))
  }

  it('saves the last typing before the window goes', async () => {
    const area = await openNotes()
    expect(bridge.callsOf('plugin:window|set_close_guard')).toContainEqual({ guard: true })
    type(area, 'Check the tide tables.')
    bridge.deliver('close-requested', null)
    await settle(20)
    expect(disk.get(PATH).notes).toBe('Check the tide tables.')
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(1)
  })

  it('keeps the window open with the question when the save fails', async () => {
    const area = await openNotes()
    type(area, 'Do not lose me.')
    disk.writeFailures.push({ kind: 'io', message: 'IO error: disk full' })
    bridge.deliver('close-requested', null)
    await settle(20)
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(0)
    expect(bridge.callsOf('plugin:window|cancel_close')).toHaveLength(1)
    expect(document.querySelector('[data-testid="close-failed"]')).not.toBeNull()
  })
})
