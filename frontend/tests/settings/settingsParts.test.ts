import { describe, expect, it } from 'vitest'
import { formFromPreset, presetFromForm } from '../../src/components/settings/presetForm'
import { clampSettingNumber, settingDef, SETTINGS_SCHEMA } from '../../src/components/settings/schema'
import { formatKeybinding, moveToolbarCommand } from '../../src/components/settings/shortcuts'
import { defaultMessages } from '../../src/i18n'
import { BUILTIN_PRESETS } from '../../src/stores/typographyPresets'

describe('custom preset editor form', () => {
  it('a new preset starts from Block and needs a name', () => {
    const form = formFromPreset()
    expect(form).toMatchObject({ size: '15', sizeUnit: 'px', lineHeight: '1.7', measure: '680', measureUnit: 'px' })
    expect(presetFromForm({ ...form, name: '   ' })).toEqual({ error: 'typography.editor.titleRequired' })
  })

  it('writes sizes with their units, heading sizes only when given, and one count to widows and orphans', () => {
    const form = {
      ...formFromPreset(),
      name: ' Mi libro ',
      fontPin: 'EB Garamond',
      size: '12',
      sizeUnit: 'pt' as const,
      measure: '6.5',
      measureUnit: 'in' as const,
      headingFont: 'Lexend',
      h1: '2em',
      h2: '',
      widowsOrphans: '3',
      dropcap: true,
    }
    const draft = presetFromForm(form)
    expect(draft).toMatchObject({ name: 'Mi libro', fontPin: 'EB Garamond' })
    const tokens = 'tokens' in draft ? draft.tokens : {}
    expect(tokens).toMatchObject({
      '--type-size': '12pt',
      '--type-measure': '6.5in',
      '--type-h-font': '"Lexend", ui-serif, serif',
      '--type-h1-size': '2em',
      '--type-widows': '3',
      '--type-orphans': '3',
      '--type-dropcap': '1',
      '--type-p-spacing': '0.8em',
    })
    expect(tokens).not.toHaveProperty('--type-h2-size')
    expect(tokens).not.toHaveProperty('--type-small-caps')
  })

  it('editing a preset shows its values, and emptied fields remove their tokens', () => {
    const novela = BUILTIN_PRESETS.find((p) => p.id === 'novela')!
    const form = formFromPreset(novela, 'Copia')
    expect(form).toMatchObject({ size: '17', measure: '66', measureUnit: 'ch', h1: '2.4em', widowsOrphans: '2', dropcap: true })
    const draft = presetFromForm({ ...form, h1: '', widowsOrphans: '', dropcap: false, size: 'big' }, novela)
    const tokens = 'tokens' in draft ? draft.tokens : {}
    expect(tokens['--type-size']).toBe('17px')
    for (const gone of ['--type-h1-size', '--type-widows', '--type-orphans', '--type-dropcap']) {
      expect(tokens).not.toHaveProperty(gone)
    }
    expect(tokens['--type-h2-size']).toBe('1.6em')
  })
})

describe('settings schema', () => {
  it('every entry has a label in the catalogue, and selections have labelled options', () => {
    const has = (key: string) =>
      key.split('.').reduce<unknown>((table, part) => (table as Record<string, unknown> | undefined)?.[part], defaultMessages.en)
    for (const def of SETTINGS_SCHEMA) {
      expect([def.key, typeof has(def.labelKey)]).toEqual([def.key, 'string'])
      for (const option of def.options ?? []) expect([def.key, typeof has(option.labelKey)]).toEqual([def.key, 'string'])
    }
  })

  it.each([
    ['45', 45],
    ['0', 1],
    ['99999', 10080],
    ['12.6', 13],
    ['', null],
    ['soon', null],
  ])('a backup interval typed as %j is kept as %j', (typed, kept) => {
    expect(clampSettingNumber(settingDef('backups.intervalMinutes'), typed)).toBe(kept)
  })
})

describe('toolbar and shortcuts', () => {
  it.each([
    ['Mod+Shift+E', 'Ctrl+Shift+E'],
    ['Ctrl+Meta+F', 'Ctrl+Super+F'],
    ['Mod+,', 'Ctrl+,'],
    ['Mod+-', 'Ctrl+−'],
    ['Mod+=', 'Ctrl+='],
  ])('%s reads %s', (binding, shown) => {
    expect(formatKeybinding(binding)).toBe(shown)
  })

  it('moves a command one place among those shown, never past either end', () => {
    const ids = ['a', 'b', 'c']
    expect(moveToolbarCommand(ids, 'b', -1)).toEqual(['b', 'a', 'c'])
    expect(moveToolbarCommand(ids, 'b', 1)).toEqual(['a', 'c', 'b'])
    expect(moveToolbarCommand(ids, 'a', -1)).toEqual(ids)
    expect(moveToolbarCommand(ids, 'c', 1)).toEqual(ids)
    // 'x' is not offered: it keeps its place while 'b' and 'c' swap over it.
    const withHidden = ['a', 'b', 'x', 'c']
    expect(moveToolbarCommand(withHidden, 'b', 1, (id) => id !== 'x')).toEqual(['a', 'c', 'x', 'b'])
  })
})
