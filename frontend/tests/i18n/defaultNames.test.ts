import { afterEach, describe, expect, it } from 'vitest'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { formatName, labelName, layoutName, statusName } from '../../src/i18n/defaultNames'

afterEach(() => setCatalogueLocale(useAppI18n(), 'en'))

describe('names a project and the built-in formats start with', () => {
  it.each([
    ['a status as it came', statusName, { id: 'revised', name: 'Revised' }, 'Revised', 'Revisado'],
    ['a label as it came', labelName, { id: 'purple', name: 'Purple' }, 'Purple', 'Morado'],
    ['a built-in format', formatName, { id: 'builtin:novel-manuscript', name: 'Novel Manuscript' }, 'Novel Manuscript', 'Manuscrito de novela'],
    ['a built-in layout', layoutName, { id: 'nm-chapter', name: 'Chapter' }, 'Chapter', 'Capítulo'],
    ['a status the writer renamed', statusName, { id: 'draft', name: 'First pass' }, 'First pass', 'First pass'],
    ['a status of the writer’s own', statusName, { id: 'Revised', name: 'Revised' }, 'Revised', 'Revised'],
    ['a format of the writer’s own', formatName, { id: 'novel-manuscript', name: 'Novel Manuscript' }, 'Novel Manuscript', 'Novel Manuscript'],
    ['a layout the writer renamed', layoutName, { id: 'plain-scene', name: 'Escena breve' }, 'Escena breve', 'Escena breve'],
    ['an id that only looks like a table key', statusName, { id: 'toString', name: 'toString' }, 'toString', 'toString'],
  ])('%s', (_what, shown, item, inEnglish, inSpanish) => {
    expect(shown(item)).toBe(inEnglish)
    setCatalogueLocale(useAppI18n(), 'es')
    expect(shown(item)).toBe(inSpanish)
  })
})
