import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import {
  fontStack,
  parseFontValue,
  resolveEditorFont,
  snapFontScale,
  stepFontScale,
  useFontsStore,
  type FontChoice,
} from '../../src/stores/fonts'
import { useSettingsStore } from '../../src/stores/settings'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'
import { resetRoot } from './support'

let bridge: FakeBridge
const root = document.documentElement
const lexend: FontChoice = { family: 'Lexend', source: 'bundled' }
const georgia: FontChoice = { family: 'Georgia', source: 'system' }

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  for (const cmd of ['menu_set_locale', 'menu_set_highlight_checks', 'set_backup_schedule']) bridge.on(cmd, () => null)
  resetRoot()
})

afterEach(() => {
  removeBridge()
  resetRoot()
})

describe('font stacks', () => {
  it.each<[FontChoice, string]>([
    [lexend, '"Lexend", ui-serif, serif'],
    [georgia, '"Georgia", "Literata", "Source Serif 4", ui-serif, serif'],
    [{ family: 'Times New Roman', source: 'system' }, '"Times New Roman", "Literata", "Source Serif 4", ui-serif, serif'],
    // A generic family must stay unquoted to mean the generic family.
    [{ family: 'ui-monospace', source: 'stack' }, 'ui-monospace, "Literata", "Source Serif 4", ui-serif, serif'],
    [{ family: 'My "Odd" Font', source: 'system' }, '"My \\"Odd\\" Font", "Literata", "Source Serif 4", ui-serif, serif'],
  ])('%j gives %s', (choice, stack) => {
    expect(fontStack(choice)).toBe(stack)
  })

  it.each<[FontChoice | null, FontChoice | null, string | null, string]>([
    [georgia, lexend, 'EB Garamond', 'Georgia'],
    [null, lexend, 'EB Garamond', 'Lexend'],
    [null, null, 'EB Garamond', 'EB Garamond'],
    [null, null, null, 'Literata'],
  ])('editor font: project %j, default %j, pin %j → %s', (project, dflt, pin, family) => {
    expect(resolveEditorFont(project, dflt, pin).family).toBe(family)
  })

  it('a preset pin is taken as a bundled font', () => {
    expect(fontStack(resolveEditorFont(null, null, 'Times New Roman'))).toBe('"Times New Roman", ui-serif, serif')
  })

  it.each([
    ['bundled:Lexend', lexend],
    ['system:Font: With Colon', { family: 'Font: With Colon', source: 'system' }],
    ['stack:ui-serif', { family: 'ui-serif', source: 'stack' }],
    ['cloud:Lexend', null],
    ['system:', null],
    ['Lexend', null],
  ])('selection value %j reads as %j', (value, choice) => {
    expect(parseFontValue(value)).toEqual(choice)
  })
})

describe('editor font scale', () => {
  it.each([
    [1.3, 1.25],
    [1.175, 1.1],
    [0.85, 0.8],
    [2.25, 2],
    [0.1, 0.8],
    [7, 3],
    [1, 1],
    [Number.NaN, 1],
  ])('setting %s snaps to %s', (value, step) => {
    expect(snapFontScale(value)).toBe(step)
  })

  it.each<[number, 1 | -1, number]>([
    [3, 1, 3],
    [0.8, -1, 0.8],
    [1, 1, 1.1],
    [1.25, -1, 1.1],
    [1.3, 1, 1.1],
    [1.3, -1, 0.9],
  ])('from %s one step %s is %s', (current, direction, next) => {
    expect(stepFontScale(current, direction)).toBe(next)
  })
})

describe('fonts store', () => {
  it('asks for the installed fonts once, and a failure gives an empty list', async () => {
    let answer: () => unknown = () => ['Georgia', 'DejaVu Sans', 3]
    bridge.on('list_system_fonts', () => answer())
    const fonts = useFontsStore()
    await Promise.all([fonts.loadSystemFonts(), fonts.loadSystemFonts()])
    expect(fonts.systemFonts).toEqual(['Georgia', 'DejaVu Sans'])
    expect(bridge.callsOf('list_system_fonts')).toHaveLength(1)

    setActivePinia(createPinia())
    answer = () => {
      throw { kind: 'internal', message: 'fontconfig failed' }
    }
    const again = useFontsStore()
    expect(await again.loadSystemFonts()).toEqual([])
    expect(again.systemFontsLoaded).toBe(true)
  })

  it('writes the editor and interface faces and follows their preferences', async () => {
    const settings = useSettingsStore()
    await settings.load()
    const fonts = useFontsStore()
    fonts.start()
    expect(root.style.getPropertyValue('--editor-font')).toBe('"Literata", ui-serif, serif')
    expect(root.style.getPropertyValue('--chrome-font')).toBe('"Literata", ui-serif, serif')
    expect(root.style.getPropertyValue('--chrome-font-scale')).toBe('1')

    fonts.setPresetFontPin('Courier Prime')
    expect(root.style.getPropertyValue('--editor-font')).toBe('"Courier Prime", ui-serif, serif')
    settings.prefs.editorFont = lexend
    expect(root.style.getPropertyValue('--editor-font')).toBe('"Lexend", ui-serif, serif')
    fonts.setProjectFont(georgia)
    expect(root.style.getPropertyValue('--editor-font')).toBe('"Georgia", "Literata", "Source Serif 4", ui-serif, serif')

    settings.prefs.chromeFont = { family: 'Atkinson Hyperlegible', source: 'bundled' }
    settings.prefs.chromeFontScale = 1.15
    expect(root.style.getPropertyValue('--chrome-font')).toBe('"Atkinson Hyperlegible", ui-serif, serif')
    expect(root.style.getPropertyValue('--chrome-font-scale')).toBe('1.15')
    await settle()
    const saved = bridge.callsOf('plugin:store|set').map((c) => c.key)
    expect(saved).toEqual(expect.arrayContaining(['editorFont', 'chromeFont', 'chromeFontScale']))
  })
})
