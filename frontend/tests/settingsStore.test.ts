import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { useAppI18n } from '../src/i18n'
import { useSettingsStore } from '../src/stores/settings'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from './support/fakeBridge'

const FLAGS_OFF = {
  repetition: false,
  rhyme: false,
  adjective: false,
  adverb: false,
  gerund: false,
  structureSkeleton: false,
  structureOpenings: false,
  structureLength: false,
  structureAdverbPileup: false,
  structureNominal: false,
  structureGerundFreq: false,
  structureAdjPosition: false,
  structureIngOpener: false,
  multipleSpaces: false,
}

let bridge: FakeBridge

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  for (const cmd of ['menu_set_locale', 'menu_set_highlight_checks', 'set_backup_schedule']) bridge.on(cmd, () => null)
})

afterEach(() => {
  removeBridge()
  useAppI18n().global.locale.value = 'en'
})

describe('settings store', () => {
  it('loads checked values from settings.json without writing them back', async () => {
    bridge.seed('settings.json', { 'readAloud.rate': 5, theme: 'dark', rhymeEnabled: true, locale: 'en' })
    const settings = useSettingsStore()
    await settings.load()
    expect(settings.loaded).toBe(true)
    expect(settings.prefs['readAloud.rate']).toBe(2)
    expect(settings.prefs.chromeTheme).toBe('system-dark')
    expect(bridge.callsOf('plugin:store|set')).toEqual([])
    expect(bridge.files.get('settings.json')!.get('readAloud.rate')).toBe(5)
    expect(bridge.callsOf('menu_set_locale')).toEqual([{ lang: 'en', ...FLAGS_OFF, rhyme: true }])
    expect(bridge.callsOf('set_backup_schedule')).toEqual([{ intervalMinutes: 30 }])
  })

  it('reads the whole file in one call, a stored null standing for an absent value', async () => {
    bridge.seed('settings.json', { commentAuthor: null, 'readAloud.rate': 1.5, theme: 'dark' })
    const settings = useSettingsStore()
    await settings.load()
    expect(bridge.callsOf('plugin:store|entries')).toEqual([{ path: 'settings.json' }])
    expect(bridge.callsOf('plugin:store|get')).toEqual([])
    expect(settings.prefs.commentAuthor).toBe('You')
    expect(settings.prefs['readAloud.rate']).toBe(1.5)
    expect(settings.prefs.chromeTheme).toBe('system-dark')
  })

  it('loads once when asked twice at the same time', async () => {
    const settings = useSettingsStore()
    await Promise.all([settings.load(), settings.load()])
    expect(bridge.callsOf('plugin:store|load')).toHaveLength(1)
  })

  it('writes every change to its key at once', async () => {
    const settings = useSettingsStore()
    await settings.load()
    settings.prefs.commentAuthor = 'Ana'
    settings.prefs.toolbarCommands.push('editor.strike')
    await settle()
    const sets = bridge.callsOf('plugin:store|set')
    expect(sets[0]).toEqual({ path: 'settings.json', key: 'commentAuthor', value: 'Ana' })
    expect(sets[1].key).toBe('toolbarCommands')
    expect((sets[1].value as string[]).at(-1)).toBe('editor.strike')
  })

  it('switching the locale changes the catalogue, the page language and the menu', async () => {
    const settings = useSettingsStore()
    await settings.load()
    settings.prefs.locale = 'es'
    await settle()
    expect(useAppI18n().global.locale.value).toBe('es')
    expect(document.documentElement.lang).toBe('es')
    expect(bridge.callsOf('menu_set_locale').at(-1)).toEqual({ lang: 'es', ...FLAGS_OFF })
  })

  it('tells the menu about highlight changes, and passes the backup interval on', async () => {
    const settings = useSettingsStore()
    await settings.load()
    settings.prefs.adverbEnabled = true
    settings.prefs['backups.intervalMinutes'] = 90
    await settle()
    expect(bridge.callsOf('menu_set_highlight_checks')).toEqual([{ ...FLAGS_OFF, adverb: true }])
    expect(bridge.callsOf('set_backup_schedule').at(-1)).toEqual({ intervalMinutes: 90 })
  })

  it('broadcasts a change of the mascot frequency to the other windows', async () => {
    const settings = useSettingsStore()
    await settings.load()
    settings.prefs['assistant.mascot.frequency'] = 'chatty'
    settings.prefs.commentAuthor = 'Ana'
    await settle()
    expect(bridge.emitted).toEqual([
      { event: 'settings-changed', payload: { key: 'assistant.mascot.frequency', value: 'chatty' } },
    ])
  })

  it('the mascot switch opens and closes the mascot at once; loading the stored value does neither', async () => {
    bridge.seed('settings.json', { 'assistant.mascot.enabled': true })
    for (const cmd of ['mascot_open', 'mascot_close']) bridge.on(cmd, () => null)
    const settings = useSettingsStore()
    await settings.load()
    expect(settings.prefs['assistant.mascot.enabled']).toBe(true)
    expect(bridge.callsOf('mascot_open')).toEqual([])
    settings.prefs['assistant.mascot.enabled'] = false
    await settle()
    expect(bridge.callsOf('mascot_close')).toHaveLength(1)
    settings.prefs['assistant.mascot.enabled'] = true
    await settle()
    expect(bridge.callsOf('mascot_open')).toHaveLength(1)
    expect(bridge.files.get('settings.json')!.get('assistant.mascot.enabled')).toBe(true)
  })

  it('never writes when the store could not be read, so stored settings are not replaced by defaults', async () => {
    bridge.seed('settings.json', { commentAuthor: 'Ana' })
    const unreadable = () => {
      throw { kind: 'io', message: 'settings.json is unreadable' }
    }
    bridge.on('plugin:store|get', unreadable).on('plugin:store|entries', unreadable)
    const settings = useSettingsStore()
    await settings.load()
    settings.prefs.rhymeEnabled = true
    await settle()
    expect(settings.loaded).toBe(true)
    expect(bridge.callsOf('plugin:store|set')).toEqual([])
  })

  it('outside the desktop host keeps the defaults and calls nothing', async () => {
    removeBridge()
    const settings = useSettingsStore()
    await settings.load()
    settings.prefs.commentAuthor = 'Ana'
    await settle()
    expect(settings.loaded).toBe(true)
    expect(settings.prefs.locale).toBe('system')
    expect(bridge.calls).toEqual([])
  })
})
