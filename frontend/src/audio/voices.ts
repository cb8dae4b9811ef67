// The voices a document can be read with: the system voices (eSpeak NG, through the speech
// plugin) and, once installed, the natural voices. Choosing follows the native side's rules so
// the window names the voice the engine will really use.
import { browserLanguage, languageTag } from '../i18n'
import type { SystemVoice } from '../ipc/plugins/speech'

/** The voice the speech engine takes when neither a name nor a language chooses one. */
export const DEFAULT_SYSTEM_VOICE = 'English (Great Britain)'

/** The natural voices' ids. */
export const NATURAL_VOICES = ['F1', 'F2', 'F3', 'F4', 'F5', 'M1', 'M2', 'M3', 'M4', 'M5'] as const

/** A saved voice choice naming a natural voice carries this prefix before the voice's id. */
export const NATURAL_PREFIX = 'natural:'

/** The languages whose voice the settings let the writer choose, in their order. */
export const VOICE_LANGUAGES = ['es', 'en'] as const

/** The primary subtag of a language tag, lower-cased: "pt_BR" → "pt". */
export function primarySubtag(lang: string): string {
  return lang.toLowerCase().split(/[-_]/)[0] ?? ''
}

/** The system voices of a language (by its primary subtag), in the engine's order. */
export function voicesOf(voices: readonly SystemVoice[], lang: string): SystemVoice[] {
  const primary = primarySubtag(lang)
  return voices.filter((v) => primarySubtag(v.lang) === primary)
}

/**
 * The voice of a language when its region does not choose one: the engine lists the regions of
 * a language alphabetically, so the first English voice would be the Caribbean one.
 */
export const STANDARD_VOICE_TAGS: Readonly<Record<string, string>> = { en: 'en-gb', fr: 'fr-fr' }

/** A language tag as the engine writes it: lower case, hyphens ("en_US" → "en-us"). */
const engineTag = (lang: string) => lang.trim().toLowerCase().replace(/_/g, '-').split(/[.@]/)[0] ?? ''

/**
 * The language a reading asks the engine for: a tag with a region keeps it; a bare language takes
 * the region of the system locale when that locale is of the same language ("en" on an en-US
 * system → "en-US"; "en" on an es-ES system stays "en").
 */
export function voiceLanguage(lang: string, systemLocale: string | undefined = browserLanguage()): string {
  if (lang.includes('-') || lang.includes('_')) return lang
  const system = languageTag(systemLocale)
  return system && primarySubtag(system) === primarySubtag(lang) ? system : lang
}

/**
 * The system voice the engine picks for `name` and `lang`: the voice of that exact name, or the
 * first whose name followed by a blank starts `name`; else the voice of exactly that language and
 * region; else the language's standard voice; else its first; else the default voice; else none.
 */
export function engineVoice(voices: readonly SystemVoice[], name: string | null, lang: string): SystemVoice | null {
  if (name) {
    const exact = voices.find((v) => v.name === name)
    if (exact) return exact
    const prefixed = voices.find((v) => name.startsWith(`${v.name} `))
    if (prefixed) return prefixed
  }
  const tag = engineTag(lang)
  const primary = primarySubtag(tag)
  const standard = STANDARD_VOICE_TAGS[primary] ?? primary
  for (const wanted of [tag, standard, primary]) {
    const found = voices.find((v) => engineTag(v.lang) === wanted)
    if (found) return found
  }
  const byLang = voices.find((v) => v.lang.toLowerCase().startsWith(primary))
  if (byLang) return byLang
  return voices.find((v) => v.name === DEFAULT_SYSTEM_VOICE) ?? null
}

/**
 * A voice's name as a writer reads it, in the interface language: its language and region
 * ("English (United States)", "inglés (Estados Unidos)"). A voice of a dialect the names do not
 * cover, or a second voice of the same region in `voices`, keeps the engine's name beside it.
 */
export function voiceLabel(voice: SystemVoice, locale: string, voices: readonly SystemVoice[] = [voice]): string {
  const tag = languageTag(voice.lang)
  const plain = tag !== undefined && /^[a-z]{2,3}(-([A-Z]{2}|\d{3}))?$/.test(tag)
  let named: string | undefined
  try {
    // A bare language is named with its likely region: the engine's "es" is the Spanish of Spain.
    const full = plain ? new Intl.Locale(tag) : null
    const region = full ? (full.region ?? full.maximize().region) : undefined
    const shown = full && region ? `${full.language}-${region}` : (tag ?? '')
    named = plain ? new Intl.DisplayNames([locale], { type: 'language', languageDisplay: 'standard' }).of(shown) : undefined
  } catch {
    named = undefined
  }
  const engineName = voice.name.replace(/_/g, ' ')
  if (!named || named === tag) return engineName
  const first = voices.find((v) => engineTag(v.lang) === engineTag(voice.lang))
  const capitalised = named.charAt(0).toLocaleUpperCase(locale) + named.slice(1)
  return first === undefined || first === voice ? capitalised : `${capitalised} · ${engineName}`
}

/** What reading a language will use. */
export type VoiceChoice =
  | { kind: 'system'; name: string | null; missing: boolean }
  | { kind: 'natural'; voice: string; missing: boolean }

/**
 * The voice for `lang` from the saved choices (`readAloud.voices`): a saved system voice that
 * is still installed, a saved natural voice while the natural voices are installed, else the
 * engine's own choice; `missing` tells that a saved voice could not be used.
 */
export function chooseVoice(
  saved: Record<string, unknown>,
  lang: string,
  voices: readonly SystemVoice[],
  naturalReady: boolean,
): VoiceChoice {
  const key = primarySubtag(lang)
  const wanted = saved[key]
  if (typeof wanted === 'string' && wanted !== '') {
    if (wanted.startsWith(NATURAL_PREFIX)) {
      const id = wanted.slice(NATURAL_PREFIX.length)
      if (naturalReady && (NATURAL_VOICES as readonly string[]).includes(id)) return { kind: 'natural', voice: id, missing: false }
      return { kind: 'system', name: null, missing: true }
    }
    if (voices.some((v) => v.name === wanted)) return { kind: 'system', name: wanted, missing: false }
    return { kind: 'system', name: null, missing: true }
  }
  return { kind: 'system', name: null, missing: false }
}
