import { createI18n, type I18n } from 'vue-i18n'
import en from './en'
import es from './es'

export const SUPPORTED_LOCALES = ['en', 'es'] as const
export type AppLocale = (typeof SUPPORTED_LOCALES)[number]
// A table maps dotted keys, written as nested objects, to messages.
export interface MessageTable {
  [key: string]: string | MessageTable
}

export const defaultMessages: Record<AppLocale, MessageTable> = { en, es }

// A plural message holds two alternatives separated by " | ": the first for a count
// of exactly 1, the second for every other count.
function twoFormPlural(choice: number, choicesLength: number): number {
  if (choicesLength < 2) return 0
  return choice === 1 ? 0 : 1
}

export type AppI18n = I18n<Record<string, MessageTable>, {}, {}, string, false>

/**
 * The message catalogue: lookup tries the current locale, then English, then yields the
 * key itself. English is the starting locale.
 */
export function createAppI18n(messages: Record<string, MessageTable> = defaultMessages): AppI18n {
  return createI18n({
    legacy: false,
    locale: 'en',
    fallbackLocale: 'en',
    messages,
    pluralRules: { en: twoFormPlural, es: twoFormPlural },
    missingWarn: false,
    fallbackWarn: false,
    warnHtmlMessage: false,
  }) as unknown as AppI18n
}

/**
 * The catalogue locale for a `locale` preference: "system" follows the browser language
 * (Spanish in any region gives Spanish; anything else, and a language that is no language
 * tag at all such as "C", gives English); "en" and "es" stand for themselves; any other
 * value follows the system as well.
 */
export function resolveLocale(preference: string, browserLanguage: string | undefined): AppLocale {
  if (preference === 'en' || preference === 'es') return preference
  const tag = languageTag(browserLanguage)
  return tag !== undefined && tag.split('-')[0].toLowerCase() === 'es' ? 'es' : 'en'
}

/**
 * A language tag made of what the system reports, or undefined when it names no language.
 * WebKit passes the process locale through: under `LANG=C` it reports "C", elsewhere
 * POSIX names such as "es_ES.UTF-8" may show up; they are read as "es-ES". Only a tag
 * that `Intl` accepts is returned, so the result is always safe to hand to it.
 */
export function languageTag(raw: string | null | undefined): string | undefined {
  if (typeof raw !== 'string') return undefined
  const posix = raw.trim().split(/[.@]/)[0].replace(/_/g, '-')
  if (posix === '' || /^(c|posix)$/i.test(posix)) return undefined
  try {
    return Intl.getCanonicalLocales(posix)[0]
  } catch {
    return undefined
  }
}

export function browserLanguage(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : languageTag(navigator.language)
}

/** Switches the catalogue and the page's `lang` attribute to `locale`. */
export function setCatalogueLocale(i18n: AppI18n, locale: AppLocale): void {
  i18n.global.locale.value = locale
  if (typeof document !== 'undefined') document.documentElement.setAttribute('lang', locale)
}

let appI18n: AppI18n | null = null

/** The page's catalogue, created on first use. */
export function useAppI18n(): AppI18n {
  if (!appI18n) appI18n = createAppI18n()
  return appI18n
}

/**
 * Looks `key` up in `i18n`: `values` fill `{name}` placeholders; `count` picks the plural
 * form and is available as `{count}` and `{n}`.
 */
export function translateWith(
  i18n: AppI18n,
  key: string,
  values: Record<string, unknown> = {},
  count?: number,
): string {
  const t = i18n.global.t as (key: string, ...rest: unknown[]) => string
  if (count === undefined) return t(key, values)
  return t(key, { count, n: count, ...values }, count)
}

/** `translateWith` on the page's catalogue, for code outside components. */
export function translate(key: string, values: Record<string, unknown> = {}, count?: number): string {
  return translateWith(useAppI18n(), key, values, count)
}
