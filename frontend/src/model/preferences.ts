import { ALWAYS_ON_TOOLBAR, DEFAULT_TOOLBAR, isCommandId } from '../commands/ids'

// The interface preferences kept in the shared settings store `settings.json`, with their
// defaults and the check a stored value must pass at load to replace the default.

export const STRUCTURE_CHECK_KEYS = [
  'structureSkeletonEnabled',
  'structureOpeningsEnabled',
  'structureLengthEnabled',
  'structureAdverbPileupEnabled',
  'structureNominalEnabled',
  'structureGerundFreqEnabled',
  'structureAdjPositionEnabled',
  'structureIngOpenerEnabled',
  'structureStackedPrepositionsEnabled',
  'structureFilterWordsEnabled',
  'structureProDropEnabled',
  'structureAsClauseEnabled',
  'structureButEnabled',
] as const

/** Where a font comes from: bundled with the application, a generic stack, or installed on the system. */
export type FontSource = 'bundled' | 'system' | 'stack'

export interface FontChoice {
  family: string
  source: FontSource
}

/** A typography preset the writer made, as kept under `customTypographyPresets`. */
export interface StoredTypographyPreset {
  id: string
  name: string
  tokens: Record<string, string>
  fontPin: string | null
}

/** The interface text sizes offered, by name. */
export const INTERFACE_FONT_SCALES = { small: 0.85, medium: 1, large: 1.15, xlarge: 1.3 } as const

export function defaultPreferences() {
  return {
    chromeTheme: 'system',
    canvasTheme: 'white',
    editorFont: null as FontChoice | null,
    chromeFont: null as FontChoice | null,
    chromeFontScale: 1 as number,
    customTypographyPresets: [] as StoredTypographyPreset[],
    dfBackgroundKind: 'none' as 'none' | 'image' | 'video',
    dfBackgroundAsset: '',
    dfPageOpacity: 1,
    dfBackgroundOpacity: 1,
    locale: 'system',
    grammarEnabled: false,
    spellcheckThesaurusCrosscheck: false,
    grammarEngine: 'languagetool' as const,
    ltAutoStart: false,
    toolbarCommands: [...DEFAULT_TOOLBAR] as string[],
    repetitionEnabled: false,
    rhymeEnabled: false,
    adjectiveEnabled: false,
    adverbEnabled: false,
    gerundEnabled: false,
    repetitionIncludeProperNouns: false,
    posAwareRepetition: false,
    structureSkeletonEnabled: false,
    structureOpeningsEnabled: false,
    structureLengthEnabled: false,
    structureAdverbPileupEnabled: false,
    structureNominalEnabled: false,
    structureGerundFreqEnabled: false,
    structureAdjPositionEnabled: false,
    structureIngOpenerEnabled: false,
    structureStackedPrepositionsEnabled: false,
    structureFilterWordsEnabled: false,
    structureProDropEnabled: false,
    structureAsClauseEnabled: false,
    structureButEnabled: false,
    multipleSpacesEnabled: false,
    smartTypographyEnabled: true,
    repetitionDistance: 10,
    repetitionStopwordsEn: [] as unknown[],
    repetitionStopwordsEs: [] as unknown[],
    rhymeDistance: 10,
    rhymeMinTailLength: 1,
    rhymeMode: 'consonante' as 'consonante' | 'asonante' | 'ambos',
    onboardingCompleted: false,
    tourOfferDismissed: false,
    didYouKnowDismissed: false,
    lemmaPromptDismissed: false,
    didYouKnowNextTipIndex: 0,
    autoUpdateCheckEnabled: true,
    commentAuthor: 'You',
    lastSeenVersion: '',
    lastAppliedUpdateVersion: '',
    'backups.intervalMinutes': 30,
    'backups.defaultParentDir': '',
    'projects.defaultParentDir': '',
    'assistant.chatModel': '',
    'assistant.embeddingModel': '',
    'assistant.mascot.enabled': false,
    'assistant.mascot.frequency': 'occasional',
    'assistant.autoIndex.enabled': true,
    'assistant.autoIndex.debounceSeconds': 45,
    'readAloud.voices': {} as Record<string, unknown>,
    'readAloud.rate': 1,
    'readAloud.highlight': true,
    'ambientSounds.enabled': false,
    'ambientSounds.favorites': [] as unknown[],
  }
}

export type Preferences = ReturnType<typeof defaultPreferences>
export type PreferenceKey = keyof Preferences

export const PREFERENCE_KEYS = Object.keys(defaultPreferences()) as PreferenceKey[]

/** The stored value to use, or undefined when the default stays. */
type Check = (stored: unknown) => unknown

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)
const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)

const anyString: Check = (v) => (typeof v === 'string' ? v : undefined)
const nonEmptyString: Check = (v) => (typeof v === 'string' && v !== '' ? v : undefined)
const nonBlankString: Check = (v) => (typeof v === 'string' && v.trim() !== '' ? v : undefined)
const boolean: Check = (v) => (typeof v === 'boolean' ? v : undefined)
const number: Check = (v) => (isNumber(v) ? v : undefined)
const positive: Check = (v) => (isNumber(v) && v > 0 ? v : undefined)
const nonNegative: Check = (v) => (isNumber(v) && v >= 0 ? v : undefined)
const array: Check = (v) => (Array.isArray(v) ? v : undefined)
const object: Check = (v) => (isPlainObject(v) ? v : undefined)
const oneOf =
  (...allowed: string[]): Check =>
  (v) =>
    typeof v === 'string' && allowed.includes(v) ? v : undefined
const clamped =
  (min: number, max: number): Check =>
  (v) =>
    isNumber(v) ? Math.min(max, Math.max(min, v)) : undefined

const FONT_SOURCES = new Set(['bundled', 'system', 'stack'])

/** A stored font choice: an object with a non-empty family and a known source, or null. */
export function fontChoiceCheck(stored: unknown): FontChoice | null | undefined {
  if (stored === null) return null
  if (!isPlainObject(stored)) return undefined
  const { family, source } = stored
  if (typeof family !== 'string' || family === '' || typeof source !== 'string' || !FONT_SOURCES.has(source)) {
    return undefined
  }
  return { family, source: source as FontSource }
}

const interfaceScale: Check = (v) =>
  (Object.values(INTERFACE_FONT_SCALES) as number[]).includes(v as number) ? v : undefined

/** Keeps the well-formed presets of a stored list; anything else is dropped. */
export function customPresetsCheck(stored: unknown): StoredTypographyPreset[] | undefined {
  if (!Array.isArray(stored)) return undefined
  const kept: StoredTypographyPreset[] = []
  for (const item of stored) {
    if (!isPlainObject(item) || typeof item.id !== 'string' || item.id === '' || typeof item.name !== 'string') continue
    const tokens: Record<string, string> = {}
    if (isPlainObject(item.tokens)) {
      for (const [name, value] of Object.entries(item.tokens)) if (typeof value === 'string') tokens[name] = value
    }
    const fontPin = typeof item.fontPin === 'string' && item.fontPin !== '' ? item.fontPin : null
    kept.push({ id: item.id, name: item.name, tokens, fontPin })
  }
  return kept
}

/** Keeps the registered command ids of a saved toolbar and gives back the ones every toolbar has. */
export function validateToolbar(stored: unknown): string[] | undefined {
  if (!Array.isArray(stored) || stored.length === 0) return undefined
  const kept = stored.filter((id): id is string => isCommandId(id))
  for (const id of ALWAYS_ON_TOOLBAR) if (!kept.includes(id)) kept.push(id)
  return kept
}

const CHECKS: Record<PreferenceKey, Check> = {
  chromeTheme: nonEmptyString,
  canvasTheme: nonEmptyString,
  editorFont: fontChoiceCheck,
  chromeFont: fontChoiceCheck,
  chromeFontScale: interfaceScale,
  customTypographyPresets: customPresetsCheck,
  dfBackgroundKind: oneOf('none', 'image', 'video'),
  dfBackgroundAsset: anyString,
  dfPageOpacity: number,
  dfBackgroundOpacity: number,
  locale: nonEmptyString,
  grammarEnabled: boolean,
  spellcheckThesaurusCrosscheck: boolean,
  // The only grammar engine is LanguageTool; an older choice of another engine reads as it.
  grammarEngine: (v) => (v === 'languagetool' || v === 'qwen3' ? 'languagetool' : undefined),
  ltAutoStart: boolean,
  toolbarCommands: validateToolbar,
  repetitionEnabled: boolean,
  rhymeEnabled: boolean,
  adjectiveEnabled: boolean,
  adverbEnabled: boolean,
  gerundEnabled: boolean,
  repetitionIncludeProperNouns: boolean,
  posAwareRepetition: boolean,
  structureSkeletonEnabled: boolean,
  structureOpeningsEnabled: boolean,
  structureLengthEnabled: boolean,
  structureAdverbPileupEnabled: boolean,
  structureNominalEnabled: boolean,
  structureGerundFreqEnabled: boolean,
  structureAdjPositionEnabled: boolean,
  structureIngOpenerEnabled: boolean,
  structureStackedPrepositionsEnabled: boolean,
  structureFilterWordsEnabled: boolean,
  structureProDropEnabled: boolean,
  structureAsClauseEnabled: boolean,
  structureButEnabled: boolean,
  multipleSpacesEnabled: boolean,
  smartTypographyEnabled: boolean,
  repetitionDistance: positive,
  repetitionStopwordsEn: array,
  repetitionStopwordsEs: array,
  rhymeDistance: positive,
  rhymeMinTailLength: nonNegative,
  rhymeMode: oneOf('consonante', 'asonante', 'ambos'),
  onboardingCompleted: boolean,
  tourOfferDismissed: boolean,
  didYouKnowDismissed: boolean,
  lemmaPromptDismissed: boolean,
  didYouKnowNextTipIndex: nonNegative,
  autoUpdateCheckEnabled: boolean,
  commentAuthor: nonBlankString,
  lastSeenVersion: anyString,
  lastAppliedUpdateVersion: anyString,
  'backups.intervalMinutes': number,
  'backups.defaultParentDir': anyString,
  'projects.defaultParentDir': anyString,
  'assistant.chatModel': anyString,
  'assistant.embeddingModel': anyString,
  'assistant.mascot.enabled': boolean,
  'assistant.mascot.frequency': anyString,
  'assistant.autoIndex.enabled': boolean,
  'assistant.autoIndex.debounceSeconds': clamped(10, 600),
  'readAloud.voices': object,
  'readAloud.rate': clamped(0.5, 2),
  'readAloud.highlight': boolean,
  'ambientSounds.enabled': boolean,
  'ambientSounds.favorites': array,
}

/** The value a preference takes at load from its stored value (undefined when absent). */
export function acceptStored<K extends PreferenceKey>(key: K, stored: unknown): Preferences[K] {
  const accepted = stored === undefined ? undefined : CHECKS[key](stored)
  return (accepted === undefined ? defaultPreferences()[key] : accepted) as Preferences[K]
}

/** The chrome theme for a store without `chromeTheme`, from the older `theme` key. */
export function chromeThemeFromLegacy(theme: unknown): string {
  if (theme === 'dark') return 'system-dark'
  if (theme === 'light') return 'system-light'
  return 'system'
}

/** Reads every preference from a store lookup, applying the load-time checks. */
export async function readPreferences(get: (key: string) => Promise<unknown>): Promise<Preferences> {
  const prefs = defaultPreferences()
  const values = await Promise.all(PREFERENCE_KEYS.map((key) => get(key)))
  PREFERENCE_KEYS.forEach((key, i) => {
    ;(prefs as Record<string, unknown>)[key] = acceptStored(key, values[i])
  })
  const storedChromeTheme = values[PREFERENCE_KEYS.indexOf('chromeTheme')]
  if (storedChromeTheme === undefined) prefs.chromeTheme = chromeThemeFromLegacy(await get('theme'))
  return prefs
}

/** The highlight flags the native menu shows as check marks, named as the menu knows them. */
export const MENU_HIGHLIGHT_FLAGS = {
  repetition: 'repetitionEnabled',
  rhyme: 'rhymeEnabled',
  adjective: 'adjectiveEnabled',
  adverb: 'adverbEnabled',
  gerund: 'gerundEnabled',
  structureSkeleton: 'structureSkeletonEnabled',
  structureOpenings: 'structureOpeningsEnabled',
  structureLength: 'structureLengthEnabled',
  structureAdverbPileup: 'structureAdverbPileupEnabled',
  structureNominal: 'structureNominalEnabled',
  structureGerundFreq: 'structureGerundFreqEnabled',
  structureAdjPosition: 'structureAdjPositionEnabled',
  structureIngOpener: 'structureIngOpenerEnabled',
  multipleSpaces: 'multipleSpacesEnabled',
} as const satisfies Record<string, PreferenceKey>

export function menuHighlightFlags(prefs: Preferences): Record<keyof typeof MENU_HIGHLIGHT_FLAGS, boolean> {
  const flags = {} as Record<keyof typeof MENU_HIGHLIGHT_FLAGS, boolean>
  for (const [flag, key] of Object.entries(MENU_HIGHLIGHT_FLAGS)) {
    flags[flag as keyof typeof MENU_HIGHLIGHT_FLAGS] = prefs[key] === true
  }
  return flags
}
