// The voices a document can be read with: the system voices (eSpeak NG, through the speech
// plugin) and, once installed, the natural voices. Choosing follows the native side's rules so
// the window names the voice the engine will really use.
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
 * The system voice the engine picks for `name` and `lang`: the voice of that exact name, or the
 * first whose name followed by a blank starts `name`; else the first whose language starts with
 * the primary subtag; else the default voice; else none.
 */
export function engineVoice(voices: readonly SystemVoice[], name: string | null, lang: string): SystemVoice | null {
  if (name) {
    const exact = voices.find((v) => v.name === name)
    if (exact) return exact
    const prefixed = voices.find((v) => name.startsWith(`${v.name} `))
    if (prefixed) return prefixed
  }
  const primary = primarySubtag(lang)
  const byLang = voices.find((v) => v.lang.toLowerCase().startsWith(primary))
  if (byLang) return byLang
  return voices.find((v) => v.name === DEFAULT_SYSTEM_VOICE) ?? null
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
