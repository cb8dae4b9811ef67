import { describe, expect, it } from 'vitest'
import { createAppI18n, defaultMessages, resolveLocale, setCatalogueLocale, translateWith, type MessageTable } from '../src/i18n'

function flatten(table: MessageTable, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [k, v] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${k}` : k
    if (typeof v === 'string') out.set(key, v)
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv)
  }
  return out
}

const placeholders = (message: string) => [...message.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

const en = flatten(defaultMessages.en)
const es = flatten(defaultMessages.es)

describe('catalogue tables', () => {
  it('English and Spanish hold the same keys', () => {
    expect([...es.keys()].sort()).toEqual([...en.keys()].sort())
  })

  it('each Spanish message uses the placeholders and plural forms of its English message', () => {
    for (const [key, message] of en) {
      const other = es.get(key)!
      expect([key, placeholders(other)]).toEqual([key, placeholders(message)])
      expect([key, other.split(' | ').length]).toEqual([key, message.split(' | ').length])
    }
  })

  it('every message renders as plain text in both languages', () => {
    const i18n = createAppI18n()
    for (const locale of ['en', 'es'] as const) {
      setCatalogueLocale(i18n, locale)
      const table = locale === 'en' ? en : es
      for (const [key, message] of table) {
        if (placeholders(message).length > 0 || message.includes(' | ')) continue
        expect([key, translateWith(i18n, key)]).toEqual([key, message])
      }
    }
  })
})

describe('lookup', () => {
  const i18n = createAppI18n({
    en: {
      cloud: { conflicts: { banner: '1 conflict needs your attention | {n} conflicts need your attention' } },
      canvas: { deleteSelected: 'Delete {count} item | Delete {count} items' },
      agent: { outcome: { stale: 'Out of date' } },
      greeting: 'Hello, {name}',
    },
    es: {
      canvas: { deleteSelected: 'Eliminar {count} elemento | Eliminar {count} elementos' },
      greeting: 'Hola, {name}',
    },
  })

  it.each([
    ['en', 'cloud.conflicts.banner', 1, '1 conflict needs your attention'],
    ['en', 'cloud.conflicts.banner', 3, '3 conflicts need your attention'],
    ['en', 'cloud.conflicts.banner', 0, '0 conflicts need your attention'],
    ['en', 'canvas.deleteSelected', 1, 'Delete 1 item'],
    ['es', 'canvas.deleteSelected', 2, 'Eliminar 2 elementos'],
  ])('%s %s with a count of %d', (locale, key, count, expected) => {
    setCatalogueLocale(i18n, locale as 'en' | 'es')
    expect(translateWith(i18n, key, {}, count)).toBe(expected)
  })

  it('tries the current locale, then English, then gives the key', () => {
    setCatalogueLocale(i18n, 'es')
    expect(translateWith(i18n, 'greeting', { name: 'Ana' })).toBe('Hola, Ana')
    expect(translateWith(i18n, 'agent.outcome.stale')).toBe('Out of date')
    expect(translateWith(i18n, 'agent.outcome.vanished')).toBe('agent.outcome.vanished')
  })

  it('switching the locale sets the page language', () => {
    setCatalogueLocale(i18n, 'es')
    expect(document.documentElement.getAttribute('lang')).toBe('es')
    setCatalogueLocale(i18n, 'en')
    expect(document.documentElement.getAttribute('lang')).toBe('en')
  })
})

describe('locale preference', () => {
  it.each([
    ['system', 'es-ES', 'es'],
    ['system', 'es', 'es'],
    ['system', 'ES-mx', 'es'],
    ['system', 'en-GB', 'en'],
    ['system', 'fr-FR', 'en'],
    ['system', undefined, 'en'],
    ['en', 'es-ES', 'en'],
    ['es', 'en-US', 'es'],
    ['de', 'es-AR', 'es'],
  ])('%s with browser language %s resolves to %s', (preference, browser, expected) => {
    expect(resolveLocale(preference, browser)).toBe(expected)
  })
})
