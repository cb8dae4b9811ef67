import { defineStore } from 'pinia'
import { computed, reactive, ref, watch } from 'vue'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { appWindow } from '../ipc/plugins/window'
import { snapFontScale, stepFontScale, useFontsStore } from './fonts'
import type { FontChoice, FontSource } from '../model/preferences'
import { useSettingsStore } from './settings'
import { applyTypographyTokens, DEFAULT_PRESET_ID, useTypographyPresetsStore } from './typographyPresets'
import { useUiStore } from './ui'

export type FocusUnit = 'off' | 'sentence' | 'paragraph'

export interface ProjectLabel {
  id: string
  name: string
  color: string
}

export interface ProjectStatus {
  id: string
  name: string
}

export interface WritingMode {
  distraction_free: boolean
  focus: boolean
  focus_unit: FocusUnit
  typewriter: boolean
  df_content_width: number
}

export interface ProjectTypography {
  preset_id: string
  font_scale: number
}

export interface ProjectIdentity {
  name: string
  author: string
  subtitle: string
  author_full_name: string
  author_sort: string
  publisher: string
  description: string
  copyright: string
  keywords: string[]
  created: string
}

export interface CompileOptions {
  format_id: string
  output_kind: string
  excluded_statuses: string[]
  last_output_path: string
  overrides: unknown
  excluded_ulids: string[]
}

/** A project's writing settings, as `get_project_meta` answers them and `set_project_meta` takes them. */
export interface ProjectMeta {
  labels: ProjectLabel[]
  statuses: ProjectStatus[]
  font: FontChoice | null
  word_target: number | null
  word_deadline: string | null
  writing_mode: WritingMode
  typography: ProjectTypography
  default_language: string
  identity: ProjectIdentity
  compile_options: CompileOptions
}

export const IDENTITY_TEXT_FIELDS = [
  'name',
  'subtitle',
  'author',
  'author_full_name',
  'author_sort',
  'publisher',
  'description',
  'copyright',
  'created',
] as const

export type IdentityTextField = (typeof IDENTITY_TEXT_FIELDS)[number]

export const DF_CONTENT_WIDTH_MIN = 400
export const DF_CONTENT_WIDTH_MAX = 9999
export const FOCUS_UNITS: readonly FocusUnit[] = ['off', 'sentence', 'paragraph']

export function defaultProjectMeta(): ProjectMeta {
  return {
    labels: [],
    statuses: [],
    font: null,
    word_target: null,
    word_deadline: null,
    writing_mode: { distraction_free: false, focus: false, focus_unit: 'off', typewriter: false, df_content_width: 680 },
    typography: { preset_id: DEFAULT_PRESET_ID, font_scale: 1 },
    default_language: 'en',
    identity: {
      name: '',
      author: '',
      subtitle: '',
      author_full_name: '',
      author_sort: '',
      publisher: '',
      description: '',
      copyright: '',
      keywords: [],
      created: '',
    },
    compile_options: {
      format_id: '',
      output_kind: '',
      excluded_statuses: [],
      last_output_path: '',
      overrides: null,
      excluded_ulids: [],
    },
  }
}

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)
const str = (v: unknown, dflt: string) => (typeof v === 'string' ? v : dflt)
const bool = (v: unknown, dflt: boolean) => (typeof v === 'boolean' ? v : dflt)
const num = (v: unknown, dflt: number) => (typeof v === 'number' && Number.isFinite(v) ? v : dflt)
const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])

/** The content width clamped to what distraction-free mode allows. */
export function clampContentWidth(px: number): number {
  if (!Number.isFinite(px)) return 680
  return Math.min(DF_CONTENT_WIDTH_MAX, Math.max(DF_CONTENT_WIDTH_MIN, Math.round(px)))
}

/** Reads an answer of `get_project_meta`; what it lacks takes the defaults. */
export function readProjectMeta(raw: unknown): ProjectMeta {
  const out = defaultProjectMeta()
  if (!isObj(raw)) return out
  if (Array.isArray(raw.labels)) {
    out.labels = raw.labels.filter(isObj).map((l) => ({ id: str(l.id, ''), name: str(l.name, ''), color: str(l.color, '') }))
  }
  if (Array.isArray(raw.statuses)) {
    out.statuses = raw.statuses.filter(isObj).map((s) => ({ id: str(s.id, ''), name: str(s.name, '') }))
  }
  if (isObj(raw.font) && typeof raw.font.family === 'string' && typeof raw.font.source === 'string') {
    out.font = { family: raw.font.family, source: raw.font.source as FontSource }
  }
  if (typeof raw.word_target === 'number') out.word_target = raw.word_target
  if (typeof raw.word_deadline === 'string') out.word_deadline = raw.word_deadline
  if (isObj(raw.writing_mode)) {
    const w = raw.writing_mode
    const unit = FOCUS_UNITS.includes(w.focus_unit as FocusUnit) ? (w.focus_unit as FocusUnit) : 'off'
    out.writing_mode = {
      distraction_free: bool(w.distraction_free, false),
      focus: bool(w.focus, false),
      focus_unit: unit,
      typewriter: bool(w.typewriter, false),
      df_content_width: num(w.df_content_width, 680),
    }
  }
  if (isObj(raw.typography)) {
    const presetId = str(raw.typography.preset_id, '')
    out.typography = {
      preset_id: presetId === '' ? DEFAULT_PRESET_ID : presetId,
      font_scale: num(raw.typography.font_scale, 1),
    }
  }
  out.default_language = str(raw.default_language, 'en') || 'en'
  if (isObj(raw.identity)) {
    const i = raw.identity
    for (const field of IDENTITY_TEXT_FIELDS) out.identity[field] = str(i[field], '')
    out.identity.keywords = strings(i.keywords)
  }
  if (isObj(raw.compile_options)) {
    const c = raw.compile_options
    out.compile_options = {
      format_id: str(c.format_id, ''),
      output_kind: str(c.output_kind, ''),
      excluded_statuses: strings(c.excluded_statuses),
      last_output_path: str(c.last_output_path, ''),
      overrides: c.overrides ?? null,
      excluded_ulids: strings(c.excluded_ulids),
    }
  }
  return out
}

/** The record `set_project_meta` takes: the whole of the settings, nothing left out. */
export function projectMetaArgs(meta: ProjectMeta): Obj {
  return JSON.parse(
    JSON.stringify({
      labels: meta.labels,
      statuses: meta.statuses,
      font: meta.font,
      word_target: meta.word_target,
      word_deadline: meta.word_deadline,
      writing_mode: meta.writing_mode,
      typography: meta.typography,
      default_language: meta.default_language,
      identity: meta.identity,
      compile_options: meta.compile_options,
    }),
  )
}

function rootElement(): HTMLElement | null {
  return typeof document === 'undefined' ? null : document.documentElement
}

/**
 * The open project's writing settings: typography, font and font scale, the writing modes,
 * targets, language and the book's details. Each change is written back whole.
 */
export const useProjectMetaStore = defineStore('projectMeta', () => {
  const settings = useSettingsStore()
  const fonts = useFontsStore()
  const presets = useTypographyPresetsStore()
  const ui = useUiStore()

  const meta = reactive(defaultProjectMeta()) as ProjectMeta
  const loaded = ref(false)
  const error = ref<string | null>(null)
  let unlisten: Promise<UnlistenFn> | null = null
  let loading: Promise<void> | null = null
  let loadingAgain: Promise<void> | null = null

  const activePreset = computed(() => presets.byId(meta.typography.preset_id))

  function applyTypography() {
    applyTypographyTokens(activePreset.value)
    fonts.setPresetFontPin(activePreset.value.fontPin)
  }

  function applyScaleAndWidth() {
    const root = rootElement()
    if (!root) return
    root.style.setProperty('--type-scale', String(meta.typography.font_scale))
    root.style.setProperty('--df-content-width', `${meta.writing_mode.df_content_width}px`)
  }

  // The active preset is put on the page again when it changes, also when a custom preset
  // in use is edited.
  watch(
    () => (loaded.value ? activePreset.value : null),
    (preset) => {
      if (preset) applyTypography()
    },
    { deep: true },
  )
  watch(
    () => [meta.typography.font_scale, meta.writing_mode.df_content_width, loaded.value],
    () => {
      if (loaded.value) applyScaleAndWidth()
    },
  )
  watch(
    () => meta.font,
    (font) => {
      if (loaded.value) fonts.setProjectFont(font)
    },
    { deep: true },
  )
  // The window's distraction-free switch (the mascot may flip it) and the project's setting agree.
  watch(
    () => ui.distractionFree,
    (on) => {
      if (loaded.value && on !== meta.writing_mode.distraction_free) void setDistractionFree(on)
    },
  )

  /** Writes the whole record; a failure becomes the store's error message. */
  async function save(): Promise<boolean> {
    try {
      await invoke('set_project_meta', { args: projectMetaArgs(meta) })
      error.value = null
      return true
    } catch (err) {
      error.value = errorMessage(err)
      return false
    }
  }

  async function doLoad() {
    let raw: unknown
    try {
      raw = await invoke('get_project_meta')
    } catch (err) {
      error.value = errorMessage(err)
      return
    }
    Object.assign(meta, readProjectMeta(raw))
    error.value = null
    await settings.load()
    if (!meta.font && settings.prefs.editorFont) {
      meta.font = { ...settings.prefs.editorFont }
      invoke('set_project_meta', { args: projectMetaArgs(meta) }).catch((err) =>
        log.warn('projectMeta', `fire-and-forget failed: ${errorMessage(err)}`),
      )
    }
    if (!unlisten) unlisten = listen('project-meta-changed', () => void reload())
    fonts.setProjectFont(meta.font)
    applyTypography()
    applyScaleAndWidth()
    ui.distractionFree = meta.writing_mode.distraction_free
    loaded.value = true
  }

  /**
   * Reads the open project's settings and puts them on the page. A call while a read runs
   * gets one more read after it, so a change announced meanwhile is not missed.
   */
  function load(): Promise<void> {
    if (!loading) {
      loading = doLoad().finally(() => (loading = null))
      return loading
    }
    if (!loadingAgain) {
      loadingAgain = loading.then(() => {
        loadingAgain = null
        return load()
      })
    }
    return loadingAgain
  }

  /** Reads the settings again (another window or the native side changed them). */
  function reload(): Promise<void> {
    return load()
  }

  // Without a project's settings there is nothing to change or to write to.
  async function change(mutate: () => void): Promise<boolean> {
    if (!loaded.value) return false
    mutate()
    return save()
  }

  const setPreset = (id: string) => change(() => (meta.typography.preset_id = id))

  /** Sets the editor font scale, snapped to the nearest step. */
  const setFontScale = (value: number) => change(() => (meta.typography.font_scale = snapFontScale(value)))
  const increaseFontScale = () => setFontScale(stepFontScale(meta.typography.font_scale, 1))
  const decreaseFontScale = () => setFontScale(stepFontScale(meta.typography.font_scale, -1))
  const resetFontScale = () => setFontScale(1)

  const setContentWidth = (px: number) => change(() => (meta.writing_mode.df_content_width = clampContentWidth(px)))
  const setDefaultLanguage = (lang: string) => change(() => (meta.default_language = lang))
  const setIdentityField = (field: IdentityTextField, value: string) => change(() => (meta.identity[field] = value))
  const setKeywords = (keywords: string[]) => change(() => (meta.identity.keywords = [...keywords]))
  const setWordTarget = (target: number | null) => change(() => (meta.word_target = target))
  const setWordDeadline = (deadline: string | null) => change(() => (meta.word_deadline = deadline || null))
  const setFont = (font: FontChoice | null) => change(() => (meta.font = font ? { ...font } : null))
  const setCompileOptions = (options: Partial<CompileOptions>) =>
    change(() => Object.assign(meta.compile_options, options))
  const setTypewriter = (on: boolean) => change(() => (meta.writing_mode.typewriter = on))
  const toggleTypewriter = () => setTypewriter(!meta.writing_mode.typewriter)

  function setFocusUnit(unit: FocusUnit) {
    return change(() => {
      meta.writing_mode.focus_unit = unit
      meta.writing_mode.focus = unit !== 'off'
    })
  }

  /** Off, sentence, paragraph, off. */
  function cycleFocusUnit() {
    const i = FOCUS_UNITS.indexOf(meta.writing_mode.focus_unit)
    return setFocusUnit(FOCUS_UNITS[(i + 1) % FOCUS_UNITS.length])
  }

  /** Saves the mode, then puts the window in full screen or takes it out. */
  async function setDistractionFree(on: boolean) {
    if (!loaded.value) {
      ui.distractionFree = false
      return false
    }
    meta.writing_mode.distraction_free = on
    ui.distractionFree = on
    const saved = await save()
    try {
      await appWindow.setFullscreen(on)
    } catch {
      // The window stays as it is; the mode itself is on.
    }
    return saved
  }

  const toggleDistractionFree = () => setDistractionFree(!meta.writing_mode.distraction_free)

  /** Forgets the project: defaults everywhere, no watch, and no project font or preset font. */
  function reset() {
    Object.assign(meta, defaultProjectMeta())
    loaded.value = false
    error.value = null
    if (unlisten) {
      const pending = unlisten
      unlisten = null
      void pending.then((stop) => stop())
    }
    fonts.setProjectFont(null)
    fonts.setPresetFontPin(null)
    ui.distractionFree = false
  }

  return {
    meta,
    loaded,
    error,
    activePreset,
    load,
    reload,
    save,
    reset,
    setPreset,
    setFontScale,
    increaseFontScale,
    decreaseFontScale,
    resetFontScale,
    setContentWidth,
    setDefaultLanguage,
    setIdentityField,
    setKeywords,
    setWordTarget,
    setWordDeadline,
    setFont,
    setCompileOptions,
    setTypewriter,
    toggleTypewriter,
    setFocusUnit,
    cycleFocusUnit,
    setDistractionFree,
    toggleDistractionFree,
  }
})
