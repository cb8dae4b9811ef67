// The custom typography preset editor's form: what it shows for a preset and the preset it
// makes from what was typed.
import { fontStack } from '../../stores/fonts'
import { BLOCK_PRESET, type PresetDraft, type TypeToken, type TypographyPreset } from '../../stores/typographyPresets'

export type SizeUnit = 'px' | 'pt'
export type MeasureUnit = 'ch' | 'px' | 'in'

export interface PresetForm {
  name: string
  fontPin: string
  size: string
  sizeUnit: SizeUnit
  lineHeight: string
  measure: string
  measureUnit: MeasureUnit
  /** The family of `--type-h-font`; empty for the body font. */
  headingFont: string
  h1: string
  h2: string
  h3: string
  widowsOrphans: string
  dropcap: boolean
  smallCaps: boolean
}

/** A length such as "15px" split into its number and unit; the fallback unit when it has another. */
function splitLength<U extends string>(text: string | undefined, units: readonly U[], fallback: U): [string, U] {
  const m = /^\s*([0-9]*\.?[0-9]+)\s*([a-z]*)\s*$/i.exec(text ?? '')
  if (!m) return ['', fallback]
  const unit = units.find((u) => u === m[2].toLowerCase())
  return [m[1], unit ?? fallback]
}

/** The family named first in a font stack, without its quotes. */
function firstFamily(stack: string | undefined): string {
  if (!stack) return ''
  const first = stack.split(',')[0].trim()
  return first.replace(/^["']|["']$/g, '')
}

/** The form for editing `preset`; a new preset starts from Block. */
export function formFromPreset(preset: TypographyPreset = BLOCK_PRESET, name = ''): PresetForm {
  const tok = preset.tokens
  const [size, sizeUnit] = splitLength(tok['--type-size'], ['px', 'pt'] as const, 'px')
  const [measure, measureUnit] = splitLength(tok['--type-measure'], ['ch', 'px', 'in'] as const, 'px')
  return {
    name,
    fontPin: preset.fontPin ?? '',
    size,
    sizeUnit,
    lineHeight: tok['--type-line-height'] ?? '',
    measure,
    measureUnit,
    headingFont: firstFamily(tok['--type-h-font']),
    h1: tok['--type-h1-size'] ?? '',
    h2: tok['--type-h2-size'] ?? '',
    h3: tok['--type-h3-size'] ?? '',
    widowsOrphans: tok['--type-widows'] ?? '',
    dropcap: tok['--type-dropcap'] === '1',
    smallCaps: tok['--type-small-caps'] === '1',
  }
}

const positive = (text: string) => {
  const n = Number(text.trim())
  return text.trim() !== '' && Number.isFinite(n) && n > 0 ? n : null
}

/**
 * The preset the form describes, on top of the tokens of `base` (what the form does not
 * show stays as it was). Answers the translation key of the problem when the name is empty.
 */
export function presetFromForm(form: PresetForm, base: TypographyPreset = BLOCK_PRESET): PresetDraft | { error: string } {
  const name = form.name.trim()
  if (name === '') return { error: 'typography.editor.titleRequired' }
  const tokens: Partial<Record<TypeToken, string>> = { ...base.tokens }
  const set = (token: TypeToken, value: string | null) => {
    if (value === null || value === '') delete tokens[token]
    else tokens[token] = value
  }
  const size = positive(form.size)
  if (size !== null) set('--type-size', `${size}${form.sizeUnit}`)
  const lineHeight = positive(form.lineHeight)
  if (lineHeight !== null) set('--type-line-height', String(lineHeight))
  const measure = positive(form.measure)
  if (measure !== null) set('--type-measure', `${measure}${form.measureUnit}`)
  set('--type-h-font', form.headingFont ? fontStack({ family: form.headingFont, source: 'bundled' }) : null)
  set('--type-h1-size', form.h1.trim())
  set('--type-h2-size', form.h2.trim())
  set('--type-h3-size', form.h3.trim())
  const lines = positive(form.widowsOrphans)
  const count = lines === null ? null : String(Math.round(lines))
  set('--type-widows', count)
  set('--type-orphans', count)
  set('--type-dropcap', form.dropcap ? '1' : null)
  set('--type-small-caps', form.smallCaps ? '1' : null)
  return { name, tokens, fontPin: form.fontPin === '' ? null : form.fontPin }
}
