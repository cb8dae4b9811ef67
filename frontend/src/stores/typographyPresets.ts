import { defineStore } from 'pinia'
import { computed } from 'vue'
import type { StoredTypographyPreset } from '../model/preferences'
import { useSettingsStore } from './settings'

/** Every custom property a typography preset may set on the page. */
export const TYPE_TOKENS = [
  '--type-font',
  '--type-h-font',
  '--type-size',
  '--type-line-height',
  '--type-measure',
  '--type-p-indent',
  '--type-p-spacing',
  '--type-first-indent',
  '--type-align',
  '--type-hyphens',
  '--type-h1-size',
  '--type-h2-size',
  '--type-h3-size',
  '--type-dropcap',
  '--type-small-caps',
  '--type-widows',
  '--type-orphans',
] as const

export type TypeToken = (typeof TYPE_TOKENS)[number]

export interface TypographyPreset {
  id: string
  /** Translation keys of a built-in preset's name and description. */
  nameKey?: string
  descKey?: string
  /** The name a writer gave a custom preset. */
  name?: string
  /** A font family the preset asks for. */
  fontPin: string | null
  tokens: Partial<Record<TypeToken, string>>
  origin: 'builtin' | 'custom'
}

function builtin(
  id: string,
  fontPin: string | null,
  main: string,
  further: Partial<Record<TypeToken, string>> = {},
): TypographyPreset {
  const [size, lineHeight, measure, pIndent, pSpacing, align, hyphens] = main.split(' ')
  return {
    id,
    nameKey: `theme.typography.${id}.name`,
    descKey: `theme.typography.${id}.desc`,
    fontPin,
    origin: 'builtin',
    tokens: {
      '--type-size': size,
      '--type-line-height': lineHeight,
      '--type-measure': measure,
      '--type-p-indent': pIndent,
      '--type-p-spacing': pSpacing,
      '--type-first-indent': '0',
      '--type-align': align,
      '--type-hyphens': hyphens,
      ...further,
    },
  }
}

// Size, line height, measure, paragraph indent, paragraph spacing, alignment, hyphenation.
export const BUILTIN_PRESETS: readonly TypographyPreset[] = [
  builtin('block', null, '15px 1.7 680px 0 0.8em left manual'),
  builtin('sangria', null, '15px 1.7 680px 1em 0 left manual'),
  builtin('manuscript', 'Courier Prime', '12pt 2.0 6.5in 0.5in 0 left manual'),
  builtin('typewriter', 'Courier Prime', '15px 1.75 60ch 0 0.8em left manual'),
  builtin('book', 'EB Garamond', '17px 1.55 65ch 1em 0 justify auto'),
  builtin('academic', 'Times New Roman', '12pt 2.0 6.5in 0.5in 0 left manual', {
    '--type-h1-size': '1.8em',
    '--type-h2-size': '1.4em',
    '--type-h3-size': '1.1em',
    '--type-widows': '2',
    '--type-orphans': '2',
  }),
  builtin('literaria', 'EB Garamond', '16px 1.6 62ch 1em 0 justify auto', {
    '--type-h1-size': '2em',
    '--type-h2-size': '1.4em',
    '--type-h3-size': '1.1em',
    '--type-small-caps': '1',
    '--type-widows': '2',
    '--type-orphans': '2',
  }),
  builtin('compacto', null, '14px 1.45 55ch 1em 0 justify auto'),
  builtin('novela', 'EB Garamond', '17px 1.6 66ch 1.2em 0 justify auto', {
    '--type-dropcap': '1',
    '--type-h1-size': '2.4em',
    '--type-h2-size': '1.6em',
    '--type-h3-size': '1.2em',
    '--type-widows': '2',
    '--type-orphans': '2',
  }),
  builtin('doble-espacio', 'Times New Roman', '12pt 2.0 680px 1em 0 left manual'),
]

export const DEFAULT_PRESET_ID = 'block'

/** The preset that an unknown id falls back to. */
export const BLOCK_PRESET = BUILTIN_PRESETS[0]

/**
 * The id of a new custom preset named `name`: lower case, every character outside a–z and
 * 0–9 a dash, runs of dashes collapsed and dashes trimmed ("preset" when nothing is left);
 * an id already taken gets "-2", "-3", … up to "-999", and past that a dash and `now`.
 */
export function presetIdFor(name: string, taken: ReadonlySet<string>, now: () => number = Date.now): string {
  const base =
    name
      .toLowerCase()
      .replace(/[^a-z0-9]/g, '-')
      .replace(/-+/g, '-')
      .replace(/^-|-$/g, '') || 'preset'
  if (!taken.has(base)) return base
  for (let n = 2; n <= 999; n++) {
    const candidate = `${base}-${n}`
    if (!taken.has(candidate)) return candidate
  }
  return `${base}-${now()}`
}

function rootElement(): HTMLElement | null {
  return typeof document === 'undefined' ? null : document.documentElement
}

/**
 * Puts a preset's tokens on the page: each of the typography tokens is set from the preset
 * or removed, and the data attributes that switch drop caps, small caps and justified
 * alignment follow. Raises `dropcap-changed` so views that draw the drop cap can redraw it.
 */
export function applyTypographyTokens(preset: TypographyPreset, root: HTMLElement | null = rootElement()): void {
  if (!root) return
  for (const name of TYPE_TOKENS) {
    const value = preset.tokens[name]
    if (value === undefined || value === '') root.style.removeProperty(name)
    else root.style.setProperty(name, value)
  }
  if (preset.tokens['--type-dropcap'] === '1') root.dataset.dropcap = '1'
  else delete root.dataset.dropcap
  if (typeof window !== 'undefined') window.dispatchEvent(new Event('dropcap-changed'))
  if (preset.tokens['--type-small-caps'] === '1') root.dataset.smallCaps = '1'
  else delete root.dataset.smallCaps
  if (preset.tokens['--type-align'] === 'justify') root.dataset.typeAlign = 'justify'
  else delete root.dataset.typeAlign
}

function fromStored(stored: StoredTypographyPreset): TypographyPreset {
  return { id: stored.id, name: stored.name, fontPin: stored.fontPin, tokens: { ...stored.tokens }, origin: 'custom' }
}

function toStored(preset: TypographyPreset): StoredTypographyPreset {
  const tokens: Record<string, string> = {}
  for (const [name, value] of Object.entries(preset.tokens)) if (typeof value === 'string') tokens[name] = value
  return { id: preset.id, name: preset.name ?? '', tokens, fontPin: preset.fontPin }
}

export interface PresetDraft {
  name: string
  tokens: Partial<Record<TypeToken, string>>
  fontPin: string | null
}

/**
 * The typography presets: the built-ins and the writer's own, which are kept under the
 * `customTypographyPresets` preference.
 */
export const useTypographyPresetsStore = defineStore('typographyPresets', () => {
  const settings = useSettingsStore()

  const custom = computed<TypographyPreset[]>(() => settings.prefs.customTypographyPresets.map(fromStored))

  /** The built-ins in their order, then the custom presets by name in the interface's order. */
  const all = computed<TypographyPreset[]>(() => {
    const collator = new Intl.Collator(settings.resolvedLocale)
    const own = [...custom.value].sort((a, b) => collator.compare(a.name ?? '', b.name ?? ''))
    return [...BUILTIN_PRESETS, ...own]
  })

  /** The preset of `id`; Block for an id that is neither built in nor custom. */
  function byId(id: string | null | undefined): TypographyPreset {
    return all.value.find((p) => p.id === id) ?? BLOCK_PRESET
  }

  function isBuiltin(id: string): boolean {
    return BUILTIN_PRESETS.some((p) => p.id === id)
  }

  function write(list: TypographyPreset[]) {
    settings.prefs.customTypographyPresets = list.map(toStored)
  }

  /** Adds a custom preset and answers its id. */
  function add(draft: PresetDraft): string {
    const taken = new Set(all.value.map((p) => p.id))
    const id = presetIdFor(draft.name, taken)
    write([...custom.value, { id, name: draft.name, tokens: { ...draft.tokens }, fontPin: draft.fontPin, origin: 'custom' }])
    return id
  }

  /** Replaces a custom preset's name, tokens and font; its id stays. */
  function update(id: string, draft: PresetDraft) {
    write(
      custom.value.map((p) =>
        p.id === id ? { ...p, name: draft.name, tokens: { ...draft.tokens }, fontPin: draft.fontPin } : p,
      ),
    )
  }

  function remove(id: string) {
    write(custom.value.filter((p) => p.id !== id))
  }

  return { custom, all, byId, isBuiltin, add, update, remove }
})
