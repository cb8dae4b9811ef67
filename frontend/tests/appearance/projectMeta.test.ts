import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { useFontsStore } from '../../src/stores/fonts'
import { defaultProjectMeta, useProjectMetaStore } from '../../src/stores/projectMeta'
import { useSettingsStore } from '../../src/stores/settings'
import { useTypographyPresetsStore } from '../../src/stores/typographyPresets'
import { useUiStore } from '../../src/stores/ui'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'
import { resetRoot } from './support'

let bridge: FakeBridge
/** What the project's files hold, as `get_project_meta` answers it. */
let disk: Record<string, unknown>
const root = document.documentElement

// A project record as the native side answers it: the optional keys left out.
const stored = () => ({
  labels: [{ id: 'l1', name: 'Draft', color: '#ff0000' }],
  statuses: [{ id: 's1', name: 'To do' }],
  writing_mode: { distraction_free: false, focus: false, focus_unit: 'off', typewriter: false, df_content_width: 720 },
  typography: { preset_id: 'novela', font_scale: 1.1 },
  default_language: 'es',
  identity: { name: 'La casa', author: 'Ana', keywords: ['mar'] },
  compile_options: { format_id: 'epub', overrides: null },
})

const writes = () => bridge.callsOf('set_project_meta').map((c) => c.args as Record<string, unknown>)

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  for (const cmd of ['menu_set_locale', 'menu_set_highlight_checks', 'set_backup_schedule']) bridge.on(cmd, () => null)
  disk = stored()
  bridge.on('get_project_meta', () => JSON.parse(JSON.stringify(disk)))
  bridge.on('set_project_meta', (a) => {
    disk = JSON.parse(JSON.stringify(a.args))
    return null
  })
  bridge.on('plugin:window|set_fullscreen', () => null)
  resetRoot()
})

afterEach(() => {
  removeBridge()
  resetRoot()
})

describe('loading a project\'s writing settings', () => {
  it('fills what the record lacks with defaults and puts typography, scale and width on the page', async () => {
    const meta = useProjectMetaStore()
    useFontsStore().start()
    await meta.load()
    expect(meta.loaded).toBe(true)
    expect(meta.meta.identity).toEqual({ ...defaultProjectMeta().identity, name: 'La casa', author: 'Ana', keywords: ['mar'] })
    expect(meta.meta.font).toBeNull()
    expect(meta.meta.word_target).toBeNull()
    expect(meta.meta.compile_options.excluded_ulids).toEqual([])
    expect(meta.activePreset.id).toBe('novela')
    expect(root.style.getPropertyValue('--type-size')).toBe('17px')
    expect(root.dataset.dropcap).toBe('1')
    expect(root.style.getPropertyValue('--type-scale')).toBe('1.1')
    expect(root.style.getPropertyValue('--df-content-width')).toBe('720px')
    // Novela asks for EB Garamond; nothing else names a font.
    expect(root.style.getPropertyValue('--editor-font')).toBe('"EB Garamond", ui-serif, serif')
    expect(writes()).toEqual([])
  })

  it('a project without a font adopts the default editor font and is saved with it', async () => {
    bridge.seed('settings.json', { editorFont: { family: 'Lexend', source: 'bundled' } })
    const meta = useProjectMetaStore()
    await meta.load()
    await settle()
    expect(meta.meta.font).toEqual({ family: 'Lexend', source: 'bundled' })
    expect(writes()).toHaveLength(1)
    expect(writes()[0].font).toEqual({ family: 'Lexend', source: 'bundled' })
    expect(writes()[0].labels).toEqual(stored().labels)
    expect(useFontsStore().editorFont).toEqual({ family: 'Lexend', source: 'bundled' })
  })

  it('a project with its own font keeps it; a failed adoption is only logged', async () => {
    bridge.seed('settings.json', { editorFont: { family: 'Lexend', source: 'bundled' } })
    disk = { ...stored(), font: { family: 'Georgia', source: 'system' } }
    const first = useProjectMetaStore()
    await first.load()
    expect(first.meta.font).toEqual({ family: 'Georgia', source: 'system' })
    expect(writes()).toEqual([])

    setActivePinia(createPinia())
    disk = stored()
    bridge.on('set_project_meta', () => {
      throw { kind: 'io', message: 'I/O error at project.json: read-only' }
    })
    const second = useProjectMetaStore()
    await second.load()
    await settle()
    expect(second.loaded).toBe(true)
    expect(second.error).toBeNull()
    expect(bridge.callsOf('log_event').at(-1)).toEqual({
      level: 'warn',
      target: 'projectMeta',
      message: 'fire-and-forget failed: I/O error at project.json: read-only',
    })
  })

  it('a failed load leaves the defaults, shows the error, and nothing can be changed', async () => {
    bridge.on('get_project_meta', () => {
      throw { kind: 'internal', message: 'No project open' }
    })
    const meta = useProjectMetaStore()
    await meta.load()
    expect(meta.loaded).toBe(false)
    expect(meta.error).toBe('No project open')
    expect(await meta.setFontScale(2)).toBe(false)
    expect(meta.meta.typography.font_scale).toBe(1)
    expect(writes()).toEqual([])
  })

  it('"project-meta-changed" reloads the record; a reset stops listening and forgets the project', async () => {
    const meta = useProjectMetaStore()
    await meta.load()
    await settle()
    disk = { ...stored(), typography: { preset_id: 'book', font_scale: 1 }, font: { family: 'Lexend', source: 'bundled' } }
    bridge.deliver('project-meta-changed', null)
    await settle()
    expect(meta.activePreset.id).toBe('book')
    expect(root.dataset.dropcap).toBeUndefined()
    expect(useFontsStore().projectFont).toEqual({ family: 'Lexend', source: 'bundled' })

    meta.reset()
    await settle()
    expect(bridge.listenerCount('project-meta-changed')).toBe(0)
    expect(meta.loaded).toBe(false)
    expect(meta.meta).toEqual(defaultProjectMeta())
    expect(useFontsStore().projectFont).toBeNull()
    expect(useFontsStore().presetFontPin).toBeNull()
  })
})

describe('changing the writing settings', () => {
  it('every change writes the whole record under args', async () => {
    const meta = useProjectMetaStore()
    await meta.load()
    await meta.setIdentityField('subtitle', 'Una novela')
    const sent = writes()[0]
    expect(Object.keys(sent)).toEqual([
      'labels',
      'statuses',
      'font',
      'word_target',
      'word_deadline',
      'writing_mode',
      'typography',
      'default_language',
      'identity',
      'compile_options',
    ])
    expect(sent.identity).toMatchObject({ name: 'La casa', subtitle: 'Una novela', keywords: ['mar'] })
    expect(sent.writing_mode).toMatchObject({ df_content_width: 720 })
    expect(sent.typography).toEqual({ preset_id: 'novela', font_scale: 1.1 })
    expect(sent.compile_options).toMatchObject({ format_id: 'epub', overrides: null })
  })

  it('a failed write becomes the error message, and the next good one clears it', async () => {
    const meta = useProjectMetaStore()
    await meta.load()
    bridge.on('set_project_meta', () => {
      throw { kind: 'io', message: 'disk full' }
    })
    expect(await meta.setWordTarget(80000)).toBe(false)
    expect(meta.error).toBe('disk full')
    bridge.on('set_project_meta', () => null)
    await meta.setWordDeadline('2030-01-31')
    expect(meta.error).toBeNull()
    expect(writes().at(-1)).toMatchObject({ word_target: 80000, word_deadline: '2030-01-31' })
  })

  it('font scale: a value between steps snaps, and stepping stops at the ends', async () => {
    const meta = useProjectMetaStore()
    await meta.load()
    await meta.setFontScale(1.3)
    expect(meta.meta.typography.font_scale).toBe(1.25)
    expect(root.style.getPropertyValue('--type-scale')).toBe('1.25')
    await meta.setFontScale(3)
    await meta.increaseFontScale()
    expect(meta.meta.typography.font_scale).toBe(3)
    await meta.resetFontScale()
    await meta.decreaseFontScale()
    expect(meta.meta.typography.font_scale).toBe(0.9)
    expect(writes().map((w) => (w.typography as { font_scale: number }).font_scale)).toEqual([1.25, 3, 3, 1, 0.9])
  })

  it.each([
    [100, 400],
    [650.4, 650],
    [20000, 9999],
  ])('a content width of %s is kept as %s', async (asked, kept) => {
    const meta = useProjectMetaStore()
    await meta.load()
    await meta.setContentWidth(asked)
    expect(meta.meta.writing_mode.df_content_width).toBe(kept)
    expect(root.style.getPropertyValue('--df-content-width')).toBe(`${kept}px`)
  })

  it('the focus unit cycles off, sentence, paragraph, off, with focus on whenever a unit is set', async () => {
    const meta = useProjectMetaStore()
    await meta.load()
    const seen: [string, boolean][] = []
    for (let i = 0; i < 3; i++) {
      await meta.cycleFocusUnit()
      seen.push([meta.meta.writing_mode.focus_unit, meta.meta.writing_mode.focus])
    }
    expect(seen).toEqual([
      ['sentence', true],
      ['paragraph', true],
      ['off', false],
    ])
  })

  it('distraction-free mode is saved first, then the window goes full screen; a refused full screen is ignored', async () => {
    const meta = useProjectMetaStore()
    const ui = useUiStore()
    await meta.load()
    bridge.on('plugin:window|set_fullscreen', () => {
      throw 'not allowed'
    })
    expect(await meta.toggleDistractionFree()).toBe(true)
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c === 'set_project_meta' || c.endsWith('set_fullscreen'))
    expect(order).toEqual(['set_project_meta', 'plugin:window|set_fullscreen'])
    expect(bridge.callsOf('plugin:window|set_fullscreen')).toEqual([{ fullscreen: true }])
    expect(meta.meta.writing_mode.distraction_free).toBe(true)
    expect(ui.distractionFree).toBe(true)

    // The window's switch (the mascot flips it) turns the project's mode off as well.
    ui.distractionFree = false
    await settle()
    expect(meta.meta.writing_mode.distraction_free).toBe(false)
    expect(writes().at(-1)).toMatchObject({ writing_mode: { distraction_free: false } })
  })

  it('editing the custom preset in use puts its new values on the page', async () => {
    await useSettingsStore().load()
    const meta = useProjectMetaStore()
    await meta.load()
    const presets = useTypographyPresetsStore()
    const id = presets.add({ name: 'Mine', tokens: { '--type-size': '19px' }, fontPin: null })
    await meta.setPreset(id)
    await settle()
    expect(root.style.getPropertyValue('--type-size')).toBe('19px')
    presets.update(id, { name: 'Mine', tokens: { '--type-size': '21px' }, fontPin: null })
    await settle()
    expect(root.style.getPropertyValue('--type-size')).toBe('21px')
    presets.remove(id)
    await settle()
    expect(meta.activePreset.id).toBe('block')
    expect(root.style.getPropertyValue('--type-size')).toBe('15px')
  })
})
