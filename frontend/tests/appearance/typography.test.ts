import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { acceptStored } from '../../src/model/preferences'
import { useSettingsStore } from '../../src/stores/settings'
import {
  BUILTIN_PRESETS,
  TYPE_TOKENS,
  applyTypographyTokens,
  presetIdFor,
  useTypographyPresetsStore,
} from '../../src/stores/typographyPresets'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'
import { resetRoot } from './support'

let bridge: FakeBridge
const root = document.documentElement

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

describe('custom preset ids', () => {
  it.each<[string, string, string[]]>([
    ['Mi Estilo!', 'mi-estilo', []],
    ['Mi Estilo!', 'mi-estilo-2', ['mi-estilo']],
    ['  --Café  con leche--', 'caf-con-leche', []],
    ['!!!', 'preset', []],
    ['', 'preset-3', ['preset', 'preset-2']],
    ['Block', 'block-2', ['block']],
  ])('%j gives %j when %j are taken', (name, expected, taken) => {
    expect(presetIdFor(name, new Set(taken))).toBe(expected)
  })

  it('past -999 the id takes the time in milliseconds', () => {
    const taken = new Set(['draft', ...Array.from({ length: 998 }, (_, i) => `draft-${i + 2}`)])
    expect(presetIdFor('Draft', taken, () => 1234567)).toBe('draft-1234567')
  })
})

describe('typography presets store', () => {
  it('adds presets with unique ids, lists them after the built-ins by name, and saves the whole list', async () => {
    const settings = useSettingsStore()
    await settings.load()
    settings.prefs.locale = 'es'
    const presets = useTypographyPresetsStore()
    const first = presets.add({ name: 'Mi Estilo!', tokens: { '--type-size': '18px' }, fontPin: null })
    const second = presets.add({ name: 'Mi Estilo!', tokens: {}, fontPin: 'Lexend' })
    presets.add({ name: 'Zeta', tokens: {}, fontPin: null })
    presets.add({ name: 'Ábaco', tokens: {}, fontPin: null })
    expect([first, second]).toEqual(['mi-estilo', 'mi-estilo-2'])
    expect(presets.all.map((p) => p.id)).toEqual([
      ...BUILTIN_PRESETS.map((p) => p.id),
      'baco',
      'mi-estilo',
      'mi-estilo-2',
      'zeta',
    ])

    presets.update('mi-estilo', { name: 'Otro', tokens: { '--type-size': '20px' }, fontPin: null })
    presets.remove('zeta')
    await settle()
    const saved = bridge.callsOf('plugin:store|set').filter((c) => c.key === 'customTypographyPresets').at(-1)!
    expect(saved.value).toEqual([
      { id: 'mi-estilo', name: 'Otro', tokens: { '--type-size': '20px' }, fontPin: null },
      { id: 'mi-estilo-2', name: 'Mi Estilo!', tokens: {}, fontPin: 'Lexend' },
      { id: 'baco', name: 'Ábaco', tokens: {}, fontPin: null },
    ])
  })

  it('an id neither built in nor custom gives Block', async () => {
    await useSettingsStore().load()
    const presets = useTypographyPresetsStore()
    expect(presets.byId('gone').id).toBe('block')
    expect(presets.byId('').id).toBe('block')
    expect(presets.byId('novela').id).toBe('novela')
  })

  it('keeps the well-formed presets of a stored list', async () => {
    bridge.seed('settings.json', {
      customTypographyPresets: [
        { id: 'ok', name: 'Ok', tokens: { '--type-size': '16px', '--type-dropcap': 1 }, fontPin: '' },
        { id: '', name: 'No id' },
        'junk',
        { id: 'pinned', name: 'Pinned', fontPin: 'Lexend' },
      ],
    })
    await useSettingsStore().load()
    expect(useTypographyPresetsStore().custom.map((p) => [p.id, p.tokens, p.fontPin])).toEqual([
      ['ok', { '--type-size': '16px' }, null],
      ['pinned', {}, 'Lexend'],
    ])
  })
})

describe('putting a preset on the page', () => {
  it('sets its tokens and switches, and the next preset removes what it does not carry', () => {
    const events: string[] = []
    const onDropcap = () => events.push('dropcap-changed')
    window.addEventListener('dropcap-changed', onDropcap)
    const novela = BUILTIN_PRESETS.find((p) => p.id === 'novela')!
    applyTypographyTokens(novela)
    expect(root.style.getPropertyValue('--type-size')).toBe('17px')
    expect(root.style.getPropertyValue('--type-h1-size')).toBe('2.4em')
    expect(root.dataset).toMatchObject({ dropcap: '1', typeAlign: 'justify' })
    expect(root.dataset.smallCaps).toBeUndefined()

    applyTypographyTokens(BUILTIN_PRESETS.find((p) => p.id === 'literaria')!)
    expect(root.dataset).toMatchObject({ smallCaps: '1', typeAlign: 'justify' })
    expect(root.dataset.dropcap).toBeUndefined()

    applyTypographyTokens(BUILTIN_PRESETS[0])
    expect(root.style.getPropertyValue('--type-h1-size')).toBe('')
    expect(root.style.getPropertyValue('--type-widows')).toBe('')
    expect(root.style.getPropertyValue('--type-p-spacing')).toBe('0.8em')
    expect(root.dataset.typeAlign).toBeUndefined()
    expect(events).toHaveLength(3)
    window.removeEventListener('dropcap-changed', onDropcap)
  })

  it('built-in presets carry only typography tokens, each with a first indent of 0', () => {
    for (const preset of BUILTIN_PRESETS) {
      for (const token of Object.keys(preset.tokens)) expect(TYPE_TOKENS).toContain(token)
      expect(preset.tokens['--type-first-indent']).toBe('0')
    }
  })
})

describe('interface font scale at load', () => {
  it.each([
    [1.2, 1],
    [1.15, 1.15],
    [0.85, 0.85],
    ['1.3', 1],
  ])('a stored chromeFontScale of %j loads as %j', (stored, expected) => {
    expect(acceptStored('chromeFontScale', stored)).toBe(expected)
  })

  it.each([
    [{ family: 'Lexend', source: 'bundled' }, { family: 'Lexend', source: 'bundled' }],
    [{ family: 'Lexend', source: 'cloud' }, null],
    [{ family: '', source: 'system' }, null],
    ['Lexend', null],
  ])('a stored editorFont of %j loads as %j', (stored, expected) => {
    expect(acceptStored('editorFont', stored)).toEqual(expected)
  })
})
