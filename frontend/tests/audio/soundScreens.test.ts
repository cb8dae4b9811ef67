import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp, type Component } from 'vue'
import ReadAloudPlayer from '../../src/components/audio/ReadAloudPlayer.vue'
import SoundSettings from '../../src/components/settings/SoundSettings.vue'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { useAmbientSoundsStore } from '../../src/stores/ambientSounds'
import { setReadAloudBackend, useReadAloudStore } from '../../src/stores/readAloud'
import { useSettingsStore } from '../../src/stores/settings'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// The read-aloud player's lines and the read-aloud and sound settings against the fake bridge.

let bridge: FakeBridge
let app: VueApp | null = null
let el: HTMLElement
const q = (id: string) => el.querySelector<HTMLElement>(`[data-testid="${id}"]`)

const VOICES = [
  { name: 'English (America)', lang: 'en-us' },
  { name: 'English (Great Britain)', lang: 'en-gb' },
  { name: 'Spanish (Spain)', lang: 'es' },
]

async function mount(component: Component, locale: 'en' | 'es' = 'en') {
  setCatalogueLocale(useAppI18n(), locale)
  app = createApp(component).use(useAppI18n())
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  await settle(10)
  await nextTick()
}

beforeEach(() => {
  bridge = installFakeBridge()
  bridge.on('plugin:speech|voices', () => VOICES).on('ambient_sounds_get_status', () => ({ kind: 'not_installed' }))
  setActivePinia(createPinia())
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  setReadAloudBackend(null)
  removeBridge()
})

describe('the read-aloud player', () => {
  it.each([
    ['en', { kind: 'unavailable' }, 'No voices are installed on this computer.'],
    ['en', { kind: 'noEngine' }, 'The speech engine could not be started.'],
    ['en', { kind: 'noVoice', lang: 'ja' }, 'No installed voice reads this language (ja).'],
    ['en', { kind: 'failed', message: 'speech engine: broken' }, 'Reading aloud stopped: speech engine: broken'],
    ['es', { kind: 'noVoice', lang: 'ja' }, 'Ninguna voz instalada lee este idioma (ja).'],
    ['es', { kind: 'failed', message: 'x' }, 'La lectura se detuvo: x'],
  ] as const)('in %s shows the error %j as its line', async (locale, error, text) => {
    const reader = useReadAloudStore()
    reader.error = { ...error } as never
    await mount(ReadAloudPlayer, locale)
    expect(q('read-aloud-error')?.textContent?.trim()).toBe(text)
  })

  it('shows the export under way, then its notice, and nothing once dismissed', async () => {
    const reader = useReadAloudStore()
    Object.assign(reader.exporting, { running: true, done: 4, total: 9 })
    await mount(ReadAloudPlayer)
    expect(q('read-aloud-exporting')?.textContent?.trim()).toBe('Exporting audio… 4 of 9 sentences')
    Object.assign(reader.exporting, { running: false, finished: true })
    await nextTick()
    expect(q('read-aloud-exported')?.textContent?.trim()).toBe('The audio file is ready.')
    reader.dismiss()
    await nextTick()
    expect(q('read-aloud-player')).toBeNull()
  })
})

describe('the read-aloud and sound settings', () => {
  it('offers the default voice (the one the engine picks) and the voices of each language', async () => {
    await mount(SoundSettings)
    const options = (id: string) => [...el.querySelectorAll<HTMLOptionElement>(`[data-testid="${id}"] option`)].map((o) => o.textContent?.trim())
    // Named as a writer says them; the test page's locale is en-US, so the American voice is the default.
    expect(options('voice-en')).toEqual(['Default (English (United States))', 'English (United States)', 'English (United Kingdom)'])
    expect(options('voice-es')).toEqual(['Default (Spanish (Spain))', 'Spanish (Spain)'])
  })

  it.each([
    [[], 'No voices are installed on this computer.'],
    [new Error('no library'), 'The speech engine could not be started.'],
  ])('says when there is no voice to choose (%s)', async (answer, text) => {
    bridge.on('plugin:speech|voices', () => {
      if (answer instanceof Error) throw String(answer.message)
      return answer
    })
    await mount(SoundSettings)
    expect(el.querySelector('[role="alert"]')?.textContent?.trim()).toBe(text)
    expect(q('voice-en')).toBeNull()
  })

  it('the natural voices are offered only where their commands answer', async () => {
    await mount(SoundSettings)
    expect(q('supertonic-unavailable')?.textContent?.trim()).toBe('Natural voices are not available in this build.')
  })

  it.each([
    [0.42, 'Reads 2.4× faster than real time on this computer.'],
    [1.5, 'Reads slower than real time on this computer.'],
  ])('a ready install with the real-time factor %s says how fast it reads', async (rtf, text) => {
    bridge.on('supertonic_get_status', () => ({ kind: 'ready', rtf }))
    await mount(SoundSettings)
    expect(q('supertonic-speed')?.textContent?.trim()).toBe(text)
  })

  it('an install under way keeps the voice lists usable; the natural voices join them once ready', async () => {
    let status: Record<string, unknown> = { kind: 'not_installed' }
    bridge.on('supertonic_get_status', () => status).on('supertonic_install', () => null)
    await mount(SoundSettings)
    const select = () => el.querySelector<HTMLSelectElement>('[data-testid="voice-en"]')!
    const naturalOptions = () => [...select().options].filter((o) => o.value.startsWith('natural:')).map((o) => o.textContent?.trim())
    const listsAsked = () => bridge.callsOf('plugin:speech|voices').length
    const before = listsAsked()
    ;(el.querySelector('[data-testid="supertonic-install"]') as HTMLButtonElement).click()
    for (const downloaded of [0, 1000, 250000, 500000]) {
      status = { kind: 'downloading', downloaded, total: 500000 }
      bridge.deliver('supertonic_status', status)
      await nextTick()
      expect(select().disabled).toBe(false)
    }
    await settle(10)
    expect(q('supertonic-status')?.textContent?.trim()).toBe('Downloading 100%')
    expect(listsAsked()).toBe(before)
    expect(naturalOptions()).toEqual([])
    status = { kind: 'ready', rtf: 0.25 }
    bridge.deliver('supertonic_status', status)
    await settle(10)
    await nextTick()
    expect(q('supertonic-speed')?.textContent?.trim()).toBe('Reads 4.0× faster than real time on this computer.')
    expect(naturalOptions()).toContain('Natural voice F1')
    expect(naturalOptions()).toHaveLength(10)
  })

  it('uninstalling the natural voices shows them not installed and offers the install again', async () => {
    bridge.on('supertonic_get_status', () => ({ kind: 'ready', rtf: 0.5 })).on('supertonic_uninstall', () => null)
    await mount(SoundSettings)
    const remove = [...el.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Remove natural voices')!
    remove.click()
    await settle(10)
    await nextTick()
    expect(bridge.callsOf('supertonic_uninstall')).toHaveLength(1)
    expect(q('supertonic-status')?.textContent?.trim()).toBe('Status: Not installed')
    expect([...el.querySelectorAll('button')].some((b) => b.textContent?.trim() === 'Install natural voices')).toBe(true)
    expect(el.textContent).toContain('Download size: 438 MB')
  })
})

describe('the ambient sounds in the settings', () => {
  it.each([
    ['a build that pins no bundle', { kind: 'not_installed', installable: false, reason: 'not_pinned' }, true,
      'Ambient sounds cannot be installed from this version of Vantrel: no verified download is set up for it.', null],
    ['a failed download', { kind: 'error', message: 'download failed: Could not resolve host: sounds.example.org' }, false, null,
      'No internet connection: Vantrel could not reach sounds.example.org. Try again when you are online.'],
  ])('%s', async (_name, status, disabled, hint, words) => {
    bridge.on('ambient_sounds_get_status', () => status)
    useSettingsStore().prefs['ambientSounds.enabled'] = true
    await useAmbientSoundsStore().startWatch()
    await mount(SoundSettings)
    expect((q('ambient-install') as HTMLButtonElement).disabled).toBe(disabled)
    expect(q('ambient-not-installable')?.textContent?.trim() ?? null).toBe(hint)
    expect(q('failure-words')?.textContent ?? null).toBe(words)
  })
})
