import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { useSettingsStore } from '../../src/stores/settings'
import { CANVAS_THEMES, CHROME_THEMES, CHROME_TOKENS, useThemingStore } from '../../src/stores/theming'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'
import { FakeColourScheme, installTokenStyleSheet, resetRoot } from './support'

let bridge: FakeBridge
let os: FakeColourScheme
let sheet: HTMLStyleElement
const root = document.documentElement
const chromeBg = () => getComputedStyle(root).getPropertyValue('--chrome-bg').trim()
const backgrounds = () => bridge.callsOf('set_webview_background_cmd').map((a) => a.rgb)

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  for (const cmd of ['menu_set_locale', 'menu_set_highlight_checks', 'set_backup_schedule', 'set_webview_background_cmd']) {
    bridge.on(cmd, () => null)
  }
  os = new FakeColourScheme().install()
  sheet = installTokenStyleSheet()
  resetRoot()
})

afterEach(() => {
  removeBridge()
  sheet.remove()
  resetRoot()
})

describe('chrome theme', () => {
  it('"nord" on a light system gives a dark interface; "system" then follows the system at once and later', async () => {
    const settings = useSettingsStore()
    await settings.load()
    settings.prefs.chromeTheme = 'nord'
    useThemingStore().start()

    expect(root.classList.contains('dark')).toBe(true)
    expect(root.style.getPropertyValue('color-scheme')).toBe('dark')
    expect(root.style.getPropertyValue('--chrome-accent')).toBe('#88c0d0')
    expect(backgrounds().at(-1)).toEqual([0x2e, 0x34, 0x40])
    expect(os.listenerCount).toBe(0)

    settings.prefs.chromeTheme = 'system'
    for (const token of CHROME_TOKENS) expect(root.style.getPropertyValue(token)).toBe('')
    expect(root.classList.contains('dark')).toBe(false)
    expect(root.style.getPropertyValue('color-scheme')).toBe('light')
    expect(chromeBg()).toBe('#f5f5f5')
    expect(backgrounds().at(-1)).toEqual([0xf5, 0xf5, 0xf5])

    os.set(true)
    expect(root.classList.contains('dark')).toBe(true)
    expect(root.style.getPropertyValue('color-scheme')).toBe('dark')
    expect(chromeBg()).toBe('#1c1c1e')
    expect(backgrounds().at(-1)).toEqual([0x1c, 0x1c, 0x1e])

    // Leaving the system theme stops following the system.
    settings.prefs.chromeTheme = 'catppuccin-latte'
    expect(os.listenerCount).toBe(0)
    os.set(false)
    os.set(true)
    expect(root.classList.contains('dark')).toBe(false)
    expect(chromeBg()).toBe('#eff1f5')
  })

  it('an unknown theme id is the system theme, and a failing background call changes nothing', async () => {
    bridge.on('set_webview_background_cmd', () => {
      throw { kind: 'internal', message: 'no window' }
    })
    os.dark = true
    const settings = useSettingsStore()
    await settings.load()
    settings.prefs.chromeTheme = 'no-such-theme'
    const theming = useThemingStore()
    theming.start()
    expect(theming.chromeTheme.id).toBe('system')
    expect(root.classList.contains('dark')).toBe(true)
    expect(root.style.getPropertyValue('--chrome-bg')).toBe('')
  })

  it('a stored theme is applied once the preferences are in', async () => {
    bridge.seed('settings.json', { chromeTheme: 'solarized-light', canvasTheme: 'sepia' })
    const theming = useThemingStore()
    theming.start()
    expect(chromeBg()).toBe('#f5f5f5')
    await useSettingsStore().load()
    expect(chromeBg()).toBe('#fdf6e3')
    expect(root.style.getPropertyValue('--canvas-bg')).toBe('#fbf0d9')
    expect(bridge.callsOf('plugin:store|set')).toEqual([])
  })
})

describe('canvas theme', () => {
  it.each([
    ['night', '#1a1a1a', '#fc8181'],
    ['parchment', '#f4ecd8', '#c0392b'],
    ['unknown', '#ffffff', '#e53e3e'],
  ])('%s sets the six surface tokens', async (id, bg, error) => {
    const settings = useSettingsStore()
    await settings.load()
    useThemingStore().start()
    settings.prefs.canvasTheme = id
    expect(root.style.getPropertyValue('--canvas-bg')).toBe(bg)
    expect(root.style.getPropertyValue('--canvas-error')).toBe(error)
    expect(root.style.getPropertyValue('--canvas-grammar')).not.toBe('')
  })
})

describe('theme tables', () => {
  it('every token of every theme is a six-digit colour, and the ids are unique', () => {
    const hex = /^#[0-9a-fA-F]{6}$/
    for (const theme of [...CHROME_THEMES, ...CANVAS_THEMES]) {
      for (const value of Object.values(theme.tokens)) expect([theme.id, value]).toEqual([theme.id, expect.stringMatching(hex)])
    }
    expect(new Set(CHROME_THEMES.map((t) => t.id)).size).toBe(CHROME_THEMES.length)
    expect(new Set(CANVAS_THEMES.map((t) => t.id)).size).toBe(CANVAS_THEMES.length)
  })

  it('the style sheet holds the system theme\'s light and dark colours', () => {
    const light = CHROME_THEMES.find((t) => t.id === 'system-light')!
    const dark = CHROME_THEMES.find((t) => t.id === 'system-dark')!
    for (const token of CHROME_TOKENS) {
      expect([token, getComputedStyle(root).getPropertyValue(token).trim().toLowerCase()]).toEqual([
        token,
        light.tokens[token].toLowerCase(),
      ])
    }
    root.classList.add('dark')
    for (const token of CHROME_TOKENS) {
      expect([token, getComputedStyle(root).getPropertyValue(token).trim().toLowerCase()]).toEqual([
        token,
        dark.tokens[token].toLowerCase(),
      ])
    }
  })
})
