import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import type { FontChoice, FontSource } from '../model/preferences'
import { useSettingsStore } from './settings'

export type { FontChoice, FontSource } from '../model/preferences'
export { INTERFACE_FONT_SCALES } from '../model/preferences'

export interface FontOption extends FontChoice {
  /** Translation key of the text that says what the font is good for (bundled and stack fonts). */
  roleKey?: string
}

/** The fonts that ship with the application, in the order they are offered. */
export const BUNDLED_FONTS: readonly FontOption[] = [
  { family: 'Literata', source: 'bundled', roleKey: 'fonts.role.literata' },
  { family: 'Source Serif 4', source: 'bundled', roleKey: 'fonts.role.sourceSerif4' },
  { family: 'EB Garamond', source: 'bundled', roleKey: 'fonts.role.ebGaramond' },
  { family: 'Source Sans 3', source: 'bundled', roleKey: 'fonts.role.sourceSans3' },
  { family: 'JetBrains Mono', source: 'bundled', roleKey: 'fonts.role.jetbrainsMono' },
  { family: 'Courier Prime', source: 'bundled', roleKey: 'fonts.role.courierPrime' },
  { family: 'Atkinson Hyperlegible', source: 'bundled', roleKey: 'fonts.role.atkinsonHyperlegible' },
  { family: 'Lexend', source: 'bundled', roleKey: 'fonts.role.lexend' },
]

/** The browser's generic families; their name is their label key. */
export const STACK_FONTS: readonly FontOption[] = [
  { family: 'system-ui', source: 'stack', roleKey: 'fonts.stack.systemUi' },
  { family: 'ui-serif', source: 'stack', roleKey: 'fonts.stack.uiSerif' },
  { family: 'ui-monospace', source: 'stack', roleKey: 'fonts.stack.uiMonospace' },
]

export const DEFAULT_FONT: FontChoice = { family: 'Literata', source: 'bundled' }

const BUNDLED_FAMILIES = new Set(BUNDLED_FONTS.map((f) => f.family))

export function isBundledFamily(family: string): boolean {
  return BUNDLED_FAMILIES.has(family)
}

/** The value of a font in a selection list: its source, a colon and its family. */
export function fontValue(choice: FontChoice): string {
  return `${choice.source}:${choice.family}`
}

/** Reads a selection list value back; null when it names no known source or no family. */
export function parseFontValue(value: string): FontChoice | null {
  const colon = value.indexOf(':')
  if (colon < 0) return null
  const source = value.slice(0, colon)
  const family = value.slice(colon + 1)
  if (family === '' || (source !== 'bundled' && source !== 'system' && source !== 'stack')) return null
  return { family, source: source as FontSource }
}

const quoted = (family: string) => `"${family.replace(/["\\]/g, '\\$&')}"`

/**
 * The CSS font stack of a font choice. A bundled font is always there, so only the generic
 * serif follows it; any other font may be missing on this machine, so Literata and Source
 * Serif 4 stand in before the generic serif. A generic family stays unquoted, since a
 * quoted "ui-monospace" would name a font called that rather than the generic one.
 */
export function fontStack(choice: FontChoice): string {
  if (choice.source === 'bundled') return `${quoted(choice.family)}, ui-serif, serif`
  const head = choice.source === 'stack' ? choice.family : quoted(choice.family)
  return `${head}, "Literata", "Source Serif 4", ui-serif, serif`
}

/**
 * The editor's font: the project's font, else the default editor font, else the font the
 * typography preset asks for (a bundled font), else Literata.
 */
export function resolveEditorFont(
  projectFont: FontChoice | null,
  defaultFont: FontChoice | null,
  presetFontPin: string | null,
): FontChoice {
  if (projectFont) return projectFont
  if (defaultFont) return defaultFont
  if (presetFontPin) return { family: presetFontPin, source: 'bundled' }
  return DEFAULT_FONT
}

/** The editor's font-size steps, as factors of the preset's size. */
export const EDITOR_FONT_SCALE_STEPS = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3] as const

/** The step nearest to `value`; on a tie the smaller step. A value that is no number gives 1. */
export function snapFontScale(value: number): number {
  if (!Number.isFinite(value)) return 1
  let best: number = EDITOR_FONT_SCALE_STEPS[0]
  for (const step of EDITOR_FONT_SCALE_STEPS) {
    if (Math.abs(step - value) < Math.abs(best - value) - 1e-9) best = step
  }
  return best
}

/**
 * One step up (`direction` 1) or down (-1) from `current`; from the step 1 when `current`
 * is not a step. The first and last steps are the limits.
 */
export function stepFontScale(current: number, direction: 1 | -1): number {
  const steps = EDITOR_FONT_SCALE_STEPS as readonly number[]
  let index = steps.indexOf(current)
  if (index < 0) index = steps.indexOf(1)
  const next = Math.min(steps.length - 1, Math.max(0, index + direction))
  return steps[next]
}

function rootElement(): HTMLElement | null {
  return typeof document === 'undefined' ? null : document.documentElement
}

/**
 * Fonts: the ones offered, the installed families (asked for once), and the editor and
 * interface faces written to `--editor-font`, `--chrome-font` and `--chrome-font-scale`.
 */
export const useFontsStore = defineStore('fonts', () => {
  const settings = useSettingsStore()
  const systemFonts = ref<string[]>([])
  const systemFontsLoaded = ref(false)
  let systemFontsLoading: Promise<string[]> | null = null
  /** The open project's font; null when it has none or no project is open. */
  const projectFont = ref<FontChoice | null>(null)
  /** The font the active typography preset asks for. */
  const presetFontPin = ref<string | null>(null)

  const editorFont = computed(() => resolveEditorFont(projectFont.value, settings.prefs.editorFont, presetFontPin.value))
  const chromeFont = computed(() => settings.prefs.chromeFont ?? DEFAULT_FONT)
  const editorFontStack = computed(() => fontStack(editorFont.value))
  const chromeFontStack = computed(() => fontStack(chromeFont.value))

  /** The installed font families, asked for once per page; a failure gives an empty list. */
  function loadSystemFonts(): Promise<string[]> {
    if (!systemFontsLoading) {
      systemFontsLoading = invoke<unknown>('list_system_fonts')
        .then((families) => (Array.isArray(families) ? families.filter((f): f is string => typeof f === 'string') : []))
        .catch((err) => {
          log.warn('fonts', `could not list the installed fonts: ${errorMessage(err)}`)
          return [] as string[]
        })
        .then((families) => {
          systemFonts.value = families
          systemFontsLoaded.value = true
          return families
        })
    }
    return systemFontsLoading
  }

  function setProjectFont(choice: FontChoice | null) {
    projectFont.value = choice ? { family: choice.family, source: choice.source } : null
  }

  function setPresetFontPin(pin: string | null) {
    presetFontPin.value = pin
  }

  /** Writes the font properties on the root element. */
  function apply() {
    const root = rootElement()
    if (!root) return
    root.style.setProperty('--editor-font', editorFontStack.value)
    root.style.setProperty('--chrome-font', chromeFontStack.value)
    root.style.setProperty('--chrome-font-scale', String(settings.prefs.chromeFontScale))
  }

  let started = false
  /** Applies the fonts now and again on every change. */
  function start() {
    apply()
    if (started) return
    started = true
    watch([editorFontStack, chromeFontStack, () => settings.prefs.chromeFontScale], apply, { flush: 'sync' })
  }

  return {
    systemFonts,
    systemFontsLoaded,
    projectFont,
    presetFontPin,
    editorFont,
    chromeFont,
    editorFontStack,
    chromeFontStack,
    loadSystemFonts,
    setProjectFont,
    setPresetFontPin,
    apply,
    start,
  }
})
