// The preferences the settings screen edits, described once: where each is kept (the
// application's settings store or the open project's writing settings), the category it
// is shown in, its label and its kind of value.
import { INTERFACE_FONT_SCALES, STRUCTURE_CHECK_KEYS } from '../../model/preferences'
import { CANVAS_THEMES, CHROME_THEMES } from '../../stores/theming'

export type SettingType = 'select' | 'string' | 'number' | 'boolean'

export interface SettingOption {
  value: string | number
  labelKey: string
}

export interface SettingDef {
  key: string
  scope: 'app' | 'project'
  category: 'appearance' | 'general' | 'writing' | 'snapshots' | 'analysis' | 'assistant'
  labelKey: string
  hintKey?: string
  type: SettingType
  default: unknown
  options?: SettingOption[]
  min?: number
  max?: number
}

/** The writing-analysis preferences, in the order the Writing Analysis category shows them. */
function analysisSettings(): SettingDef[] {
  const entry = (key: string, type: SettingType, dflt: unknown, extra: Partial<SettingDef> = {}): SettingDef => ({
    key,
    scope: 'app',
    category: 'analysis',
    labelKey: `settings.analysis.${key}`,
    type,
    default: dflt,
    ...extra,
  })
  const onOff = (key: string) => entry(key, 'boolean', false)
  return [
    entry('grammarEnabled', 'boolean', false, { hintKey: 'settings.analysis.grammarHint' }),
    onOff('ltAutoStart'),
    entry('smartTypographyEnabled', 'boolean', true, { hintKey: 'settings.analysis.smartTypographyHint' }),
    onOff('repetitionEnabled'),
    entry('repetitionDistance', 'number', 10, { min: 1, max: 200, hintKey: 'settings.analysis.distanceHint' }),
    onOff('repetitionIncludeProperNouns'),
    entry('posAwareRepetition', 'boolean', false, { hintKey: 'settings.analysis.posAwareRepetitionHint' }),
    onOff('rhymeEnabled'),
    entry('rhymeMode', 'select', 'consonante', {
      options: ['consonante', 'asonante', 'ambos'].map((value) => ({ value, labelKey: `settings.analysis.rhymeModes.${value}` })),
    }),
    entry('rhymeDistance', 'number', 10, { min: 1, max: 200, hintKey: 'settings.analysis.distanceHint' }),
    entry('rhymeMinTailLength', 'number', 1, { min: 0, max: 10, hintKey: 'settings.analysis.rhymeMinTailHint' }),
    onOff('adjectiveEnabled'),
    onOff('adverbEnabled'),
    onOff('gerundEnabled'),
    ...STRUCTURE_CHECK_KEYS.map((key) => onOff(key)),
    onOff('multipleSpacesEnabled'),
  ]
}

export const SETTINGS_SCHEMA: readonly SettingDef[] = [
  {
    key: 'locale',
    scope: 'app',
    category: 'general',
    labelKey: 'locale.label',
    type: 'select',
    default: 'system',
    options: [
      { value: 'system', labelKey: 'locale.system' },
      { value: 'en', labelKey: 'locale.en' },
      { value: 'es', labelKey: 'locale.es' },
    ],
  },
  {
    key: 'commentAuthor',
    scope: 'app',
    category: 'general',
    labelKey: 'settings.general.commentAuthor',
    hintKey: 'settings.general.commentAuthorHint',
    type: 'string',
    default: 'You',
  },
  {
    key: 'chromeTheme',
    scope: 'app',
    category: 'appearance',
    labelKey: 'settings.appearance.chromeTheme',
    type: 'select',
    default: 'system',
    options: CHROME_THEMES.map((t) => ({ value: t.id, labelKey: t.nameKey })),
  },
  {
    key: 'canvasTheme',
    scope: 'app',
    category: 'appearance',
    labelKey: 'settings.appearance.canvasTheme',
    type: 'select',
    default: 'white',
    options: CANVAS_THEMES.map((t) => ({ value: t.id, labelKey: t.nameKey })),
  },
  {
    key: 'chromeFontScale',
    scope: 'app',
    category: 'appearance',
    labelKey: 'settings.appearance.chromeFontScale',
    type: 'select',
    default: 1,
    options: Object.entries(INTERFACE_FONT_SCALES).map(([name, value]) => ({ value, labelKey: `fonts.scale.${name}` })),
  },
  {
    key: 'backups.intervalMinutes',
    scope: 'app',
    category: 'snapshots',
    labelKey: 'settings.backups.interval',
    hintKey: 'settings.backups.intervalHint',
    type: 'number',
    default: 30,
    min: 1,
    max: 10080,
  },
  {
    key: 'assistant.mascot.enabled',
    scope: 'app',
    category: 'assistant',
    labelKey: 'settings.assistant.mascot',
    hintKey: 'settings.assistant.mascotHint',
    type: 'boolean',
    default: false,
  },
  {
    key: 'typography',
    scope: 'project',
    category: 'writing',
    labelKey: 'settings.writing.typography',
    type: 'select',
    default: 'block',
  },
  {
    key: 'distractionFree',
    scope: 'project',
    category: 'writing',
    labelKey: 'settings.writing.distractionFree',
    hintKey: 'settings.writing.distractionFreeHint',
    type: 'boolean',
    default: false,
  },
  {
    key: 'focusUnit',
    scope: 'project',
    category: 'writing',
    labelKey: 'settings.writing.focusUnit',
    hintKey: 'settings.writing.focusUnitHint',
    type: 'select',
    default: 'off',
    options: [
      { value: 'off', labelKey: 'settings.writing.focusOff' },
      { value: 'sentence', labelKey: 'settings.writing.focusSentence' },
      { value: 'paragraph', labelKey: 'settings.writing.focusParagraph' },
    ],
  },
  {
    key: 'typewriter',
    scope: 'project',
    category: 'writing',
    labelKey: 'settings.writing.typewriter',
    hintKey: 'settings.writing.typewriterHint',
    type: 'boolean',
    default: false,
  },
  ...analysisSettings(),
]

/** The schema entry of `key`. */
export function settingDef(key: string): SettingDef {
  const def = SETTINGS_SCHEMA.find((d) => d.key === key)
  if (!def) throw new Error(`no setting ${key}`)
  return def
}

/** The entries shown in `category`, in schema order. */
export function settingsIn(category: SettingDef['category']): SettingDef[] {
  return SETTINGS_SCHEMA.filter((d) => d.category === category)
}

/** A number typed into a field, kept within the entry's limits; null when it is no number. */
export function clampSettingNumber(def: SettingDef, raw: string | number): number | null {
  const value = typeof raw === 'number' ? raw : Number(String(raw).trim())
  if (String(raw).trim() === '' || !Number.isFinite(value)) return null
  let out = Math.round(value)
  if (def.min !== undefined) out = Math.max(def.min, out)
  if (def.max !== undefined) out = Math.min(def.max, out)
  return out
}
