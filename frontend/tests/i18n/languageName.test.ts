import { describe, expect, it } from 'vitest'
import { languageName } from '../../src/i18n/languageName'

describe('languageName', () => {
  it.each([
    ['pt_BR', 'es', undefined, 'portugués (Brasil)'],
    ['de', 'es', undefined, 'alemán'],
    ['en_GB', 'en', undefined, 'English (United Kingdom)'],
    ['es', 'en', 'Spanish', 'Spanish'],
    // What the runtime cannot name keeps the catalogue's name, or the code.
    ['zz_QQ_notalanguage', 'es', 'Catalogue name', 'Catalogue name'],
    ['!!', 'es', undefined, '!!'],
  ])('%s in %s', (code, locale, fallback, expected) => {
    expect(languageName(code, locale, fallback)).toBe(expected)
  })
})
