import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { dismissHighlightDataNotice } from '../../src/app/highlightDataInstall'
import { resetHighlightEngines } from '../../src/app/highlightEngines'
import { registerAppCommands } from '../../src/commands/appCommands'
import { CommandRegistry } from '../../src/commands/registry'
import HighlightDataNotice from '../../src/components/window/HighlightDataNotice.vue'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { createAppRouter, projectRoute } from '../../src/router'
import { useSettingsStore } from '../../src/stores/settings'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// Switching on a highlight that needs the part-of-speech data installs the data; when the install
// fails, the window's notice says what is missing, why in the writer's words, and installs again.

let bridge: FakeBridge
let router: Router
let registry: CommandRegistry
let app: VueApp | null = null
let el: HTMLElement

const q = (id: string) => el.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const text = (id: string) => q(id)?.textContent?.trim() ?? null

async function mountNotice(locale: 'en' | 'es') {
  setCatalogueLocale(useAppI18n(), locale)
  app = createApp(HighlightDataNotice).use(useAppI18n())
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  await settle()
}

const switchOn = async (id: string) => {
  await registry.get(id)!.run('menu')
  await settle()
}

const OFFLINE = 'HTTP error: Could not resolve host: packs.example.org'

beforeEach(async () => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  resetHighlightEngines()
  for (const engine of ['lemmatization', 'rhyme', 'pos']) bridge.on(`${engine}_get_status`, () => ({ kind: 'not_installed' }))
  bridge.on('pos_install', () => null)
  router = createAppRouter('main', createMemoryHistory())
  await router.push(projectRoute('/home/ana/Winter Tale.vantrel'))
  registry = new CommandRegistry()
  registerAppCommands(registry, { router })
  await settle()
}, 30000)

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  dismissHighlightDataNotice()
  removeBridge()
})

describe('a highlight whose part-of-speech data cannot be installed', () => {
  it.each([
    [
      'en',
      'tools.adjectiveHighlight',
      'Highlight adjectives marks nothing yet: it needs the part-of-speech data for English, and that could not be installed.',
      'No internet connection: Vantrel could not reach packs.example.org. Try again when you are online.',
      'Install again',
    ],
    [
      'es',
      'tools.structureAdjPositionHighlight',
      'Resaltar la posición del adjetivo aún no marca nada: necesita los datos de categorías gramaticales del inglés, y no se pudieron instalar.',
      'Sin conexión a internet: Vantrel no pudo llegar a packs.example.org. Vuelve a intentarlo cuando tengas conexión.',
      'Instalar de nuevo',
    ],
  ] as const)('in %s, %s says what is missing and why, the engine’s text under Details', async (locale, id, missing, why, retry) => {
    await mountNotice(locale)
    await switchOn(id)
    // The install is under way: nothing to tell yet.
    expect(bridge.callsOf('pos_install')).toEqual([{ lang: 'en' }])
    expect(q('highlight-data-notice')).toBeNull()
    bridge.deliver('pos_status_en', { kind: 'downloading', downloaded: 0, total: null })
    await nextTick()
    expect(q('highlight-data-notice')).toBeNull()

    bridge.deliver('pos_status_en', { kind: 'error', message: OFFLINE })
    await nextTick()
    expect(q('highlight-data-notice')?.dataset.phase).toBe('failed')
    expect(text('highlight-data-missing')).toBe(missing)
    expect(text('failure-words')).toBe(why)
    expect(text('failure-text')).toBe(OFFLINE)
    expect(text('highlight-data-retry')).toBe(retry)
    // The highlight stays on, and the failure is in the log.
    const pref = id === 'tools.adjectiveHighlight' ? 'adjectiveEnabled' : 'structureAdjPositionEnabled'
    expect(useSettingsStore().prefs[pref]).toBe(true)
    expect(bridge.callsOf('log_event')).toEqual(
      expect.arrayContaining([expect.objectContaining({ level: 'warn', target: 'pos', message: `install failed: ${OFFLINE}` })]),
    )
    // The install's events are followed no longer.
    expect(bridge.listenerCount('pos_status_en')).toBe(0)
  })

  it('"Install again" installs once more, tells it is under way, and closes when the data is ready', async () => {
    await mountNotice('en')
    await switchOn('tools.adjectiveHighlight')
    bridge.deliver('pos_status_en', { kind: 'error', message: 'download failed: HTTP status 503' })
    await nextTick()
    q('highlight-data-retry')!.click()
    await settle()
    expect(bridge.callsOf('pos_install')).toEqual([{ lang: 'en' }, { lang: 'en' }])
    expect(q('highlight-data-notice')?.dataset.phase).toBe('installing')
    expect(text('highlight-data-notice')).toContain('Installing the part-of-speech data for English…')
    expect(q('highlight-data-retry')).toBeNull()
    // It fails again: the notice says so again.
    bridge.deliver('pos_status_en', { kind: 'error', message: 'download failed: HTTP status 503' })
    await nextTick()
    expect(q('highlight-data-notice')?.dataset.phase).toBe('failed')
    expect(q('failure-notice')?.dataset.reason).toBe('httpStatus')
    q('highlight-data-retry')!.click()
    await settle()
    bridge.deliver('pos_status_en', { kind: 'ready' })
    await nextTick()
    expect(q('highlight-data-notice')).toBeNull()
    expect(bridge.listenerCount('pos_status_en')).toBe(0)
  })

  it('an install refused at once is told the same way; Close puts the notice away', async () => {
    bridge.on('pos_install', () => {
      throw { kind: 'io', message: 'No space left on device' }
    })
    await mountNotice('en')
    await switchOn('tools.adjectiveHighlight')
    expect(q('failure-notice')?.dataset.reason).toBe('diskFull')
    expect(text('failure-text')).toBe('No space left on device')
    expect(bridge.listenerCount('pos_status_en')).toBe(0)
    q('highlight-data-close')!.click()
    await nextTick()
    expect(q('highlight-data-notice')).toBeNull()
  })

  it('a data install that ends ready, or a switch turned off, tells nothing', async () => {
    await mountNotice('en')
    await switchOn('tools.adjectiveHighlight')
    bridge.deliver('pos_status_en', { kind: 'ready' })
    await nextTick()
    // A later failure of another install (from the settings, say) is not this highlight's.
    bridge.deliver('pos_status_en', { kind: 'error', message: OFFLINE })
    await nextTick()
    expect(q('highlight-data-notice')).toBeNull()
    await switchOn('tools.adjectiveHighlight')
    expect(useSettingsStore().prefs.adjectiveEnabled).toBe(false)
    expect(bridge.callsOf('pos_install')).toHaveLength(1)
  })
})
