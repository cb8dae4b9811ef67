import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { autoStartLanguageTool, handleMascotAction, maybeShowReleaseNotes } from '../src/app/windowDuties'
import { RELEASE_NOTES } from '../src/app/releaseNotes'
import { resetLogThrottle } from '../src/ipc/log'
import { useSettingsStore } from '../src/stores/settings'
import { useUiStore } from '../src/stores/ui'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from './support/fakeBridge'

let bridge: FakeBridge

beforeEach(() => {
  setActivePinia(createPinia())
  resetLogThrottle()
  bridge = installFakeBridge()
})

afterEach(() => {
  removeBridge()
  for (const key of Object.keys(RELEASE_NOTES)) delete RELEASE_NOTES[key]
})

describe('mascot actions in the main window', () => {
  it.each([
    ['compile', {}, (ui: ReturnType<typeof useUiStore>) => ui.compileOpen],
    ['statistics', {}, (ui: ReturnType<typeof useUiStore>) => ui.statisticsOpen],
    ['ambientMixer', {}, (ui: ReturnType<typeof useUiStore>) => ui.ambientMixerOpen],
    ['distractionFree', {}, (ui: ReturnType<typeof useUiStore>) => ui.distractionFree],
    ['settings', { category: 'spelling' }, (ui: ReturnType<typeof useUiStore>) => ui.settingsOpen && ui.settingsCategory === 'spelling'],
  ])('%s', (navigate, args, opened) => {
    const ui = useUiStore()
    handleMascotAction({ navigate, args })
    expect(opened(ui)).toBe(true)
  })

  it('settings with an empty category keeps the current category', () => {
    const ui = useUiStore()
    ui.settingsCategory = 'appearance'
    handleMascotAction({ navigate: 'settings', args: { category: '' } })
    expect(ui.settingsCategory).toBe('appearance')
  })

  it('ambient sound actions without playing sounds tell the mascot they cannot run', async () => {
    handleMascotAction({ navigate: 'ambientSoundsPlay', args: {} })
    await settle()
    expect(bridge.emitted).toEqual([
      { event: 'mascot-action-precondition-failed', payload: { navigate: 'ambientSoundsPlay' } },
    ])
  })
})

describe("what's new", () => {
  async function run(lastSeen: string, version: string) {
    bridge.on('get_app_version', () => version)
    const settings = useSettingsStore()
    settings.prefs.lastSeenVersion = lastSeen
    RELEASE_NOTES['1.92.3'] = ['whatsNew.body.1_92_3.palette']
    await maybeShowReleaseNotes()
    return { settings, ui: useUiStore() }
  }

  it.each([
    ['a first run', '', false],
    ['the same version', '1.92.3', false],
    ['an update to a version with notes', '1.91.0', true],
  ])('%s', async (_label, lastSeen, opens) => {
    const { settings, ui } = await run(lastSeen, '1.92.3')
    expect(ui.whatsNew.open).toBe(opens)
    expect(settings.prefs.lastSeenVersion).toBe('1.92.3')
  })

  it('an update to a version without notes opens nothing', async () => {
    const { ui } = await run('1.91.0', '1.93.0')
    expect(ui.whatsNew.open).toBe(false)
  })

  it('a failing version query is logged', async () => {
    await maybeShowReleaseNotes()
    await settle()
    expect(bridge.callsOf('log_event')).toEqual([
      { level: 'warn', target: 'releaseNotes', message: 'failed to check app version: Command get_app_version not found' },
    ])
  })
})

describe('LanguageTool auto-start', () => {
  it.each([
    ['starts a stopped server', { ltAutoStart: true, grammarEnabled: true }, { kind: 'stopped' }, 1],
    ['leaves a ready server alone', { ltAutoStart: true, grammarEnabled: true }, { kind: 'ready', using_system_java: true }, 0],
    ['does nothing without auto-start', { ltAutoStart: false, grammarEnabled: true }, { kind: 'stopped' }, 0],
    ['does nothing with grammar off', { ltAutoStart: true, grammarEnabled: false }, { kind: 'stopped' }, 0],
  ])('%s', async (_label, prefs, status, starts) => {
    bridge.on('lt_get_status', () => status).on('lt_start', () => null)
    Object.assign(useSettingsStore().prefs, prefs)
    await autoStartLanguageTool()
    expect(bridge.callsOf('lt_start')).toHaveLength(starts)
  })

  it('logs a failed start', async () => {
    bridge.on('lt_get_status', () => ({ kind: 'stopped' }))
    bridge.on('lt_start', () => {
      throw { kind: 'io', message: 'java missing' }
    })
    Object.assign(useSettingsStore().prefs, { ltAutoStart: true, grammarEnabled: true })
    await autoStartLanguageTool()
    await settle()
    expect(bridge.callsOf('log_event')).toEqual([{ level: 'warn', target: 'lt', message: 'auto-start failed: java missing' }])
  })
})
