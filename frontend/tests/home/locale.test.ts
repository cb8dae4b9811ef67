import { afterEach, describe, expect, it, vi } from 'vitest'
import { pickQuotation, quotationsFor } from '../../src/components/home/quotations'
import { browserLanguage, languageTag, resolveLocale } from '../../src/i18n'

describe('the language the system reports', () => {
  afterEach(() => vi.unstubAllGlobals())

  it.each([
    ['C', undefined],
    ['c', undefined],
    ['POSIX', undefined],
    ['C.UTF-8', undefined],
    ['', undefined],
    ['   ', undefined],
    ['es_ES.UTF-8', 'es-ES'],
    ['en_GB.utf8@euro', 'en-GB'],
    ['es-419', 'es-419'],
    ['ES-mx', 'es-MX'],
    ['en-US', 'en-US'],
    ['not a tag', undefined],
    [undefined, undefined],
  ])('%j gives the tag %j', (raw, tag) => {
    expect(languageTag(raw)).toBe(tag)
  })

  it.each([
    ['C', 'en'],
    ['C.UTF-8', 'en'],
    ['POSIX', 'en'],
    ['es_AR.UTF-8', 'es'],
    ['esu', 'en'],
    ['es', 'es'],
  ])('under the system language %j, "system" resolves to %s', (raw, locale) => {
    expect(resolveLocale('system', raw)).toBe(locale)
  })

  it('never hands "C" on to Intl', () => {
    vi.stubGlobal('navigator', { language: 'C' })
    const language = browserLanguage()
    expect(language).toBeUndefined()
    const locale = resolveLocale('system', language)
    expect(locale).toBe('en')
    expect(() => new Intl.DateTimeFormat(locale).format(0)).not.toThrow()
  })
})

describe('quotations under the title', () => {
  it('has ten for each interface language, and English for any other', () => {
    for (const locale of ['en', 'es']) {
      const list = quotationsFor(locale)
      expect(list).toHaveLength(10)
      for (const q of list) expect(q.text.trim().length * q.author.trim().length).toBeGreaterThan(0)
    }
    expect(quotationsFor('fr')).toBe(quotationsFor('en'))
    expect(quotationsFor('es')).not.toBe(quotationsFor('en'))
  })

  it('picks within the list for any draw', () => {
    const list = quotationsFor('es')
    expect(pickQuotation('es', 0)).toBe(list[0])
    expect(pickQuotation('es', 0.999999)).toBe(list[9])
    expect(pickQuotation('es', 1)).toBe(list[9])
  })
})
