/**
 * The name of a language or regional variant for a catalogue code ("pt_BR", "sr_Latn",
 * "ca_valencia"), written in the interface language with the region after the language, so
 * that a language's variants sort together. A code the runtime cannot name keeps the
 * catalogue's own name, or the code itself.
 */
export function languageName(code: string, locale: string, fallback?: string): string {
  const tag = code.replace(/_/g, '-')
  try {
    return new Intl.DisplayNames([locale], { type: 'language', languageDisplay: 'standard', fallback: 'none' }).of(tag) ?? fallback ?? code
  } catch {
    return fallback ?? code
  }
}
