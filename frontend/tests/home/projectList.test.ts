import { describe, expect, it } from 'vitest'
import {
  displayName,
  filterProjects,
  openedAgo,
  openedLine,
  statsLine,
  visibleProjects,
} from '../../src/components/home/projectList'
import { createAppI18n, setCatalogueLocale, translateWith, type AppLocale } from '../../src/i18n'
import type { RecentProject } from '../../src/stores/recentProjects'

const MIN = 60_000
const HOUR = 60 * MIN
const DAY = 24 * HOUR
const NOW = Date.UTC(2025, 5, 15, 12, 0, 0)

describe('time since a project was opened', () => {
  it.each([
    [0, 'home.opened.justNow', undefined],
    [2 * MIN - 1, 'home.opened.justNow', undefined],
    [-5 * MIN, 'home.opened.justNow', undefined],
    [2 * MIN, 'home.opened.minutes', 2],
    [59 * MIN + 59_999, 'home.opened.minutes', 59],
    [HOUR, 'home.opened.hours', 1],
    [23 * HOUR + 59 * MIN, 'home.opened.hours', 23],
    [DAY, 'home.opened.days', 1],
    [29 * DAY + 23 * HOUR, 'home.opened.days', 29],
    [30 * DAY, 'home.opened.date', undefined],
  ])('%d ms ago reads as %s %s', (elapsed, key, n) => {
    const ago = openedAgo(NOW - elapsed, NOW)
    expect(ago.key).toBe(key)
    expect('n' in ago ? ago.n : undefined).toBe(n)
  })

  const i18n = createAppI18n()
  const lineIn = (locale: AppLocale, openedAt: number) => {
    setCatalogueLocale(i18n, locale)
    return openedLine((key, values) => translateWith(i18n, key, values), locale, openedAt, NOW)
  }

  it.each([
    ['en', NOW - 30 * 1000, 'Opened just now'],
    ['en', NOW - 5 * MIN, 'Opened 5 min ago'],
    ['en', NOW - 3 * HOUR, 'Opened 3h ago'],
    ['en', NOW - 4 * DAY, 'Opened 4d ago'],
    ['en', Date.UTC(2024, 2, 3, 12), 'Opened Mar 3, 2024'],
    ['es', NOW - 5 * MIN, 'Abierto hace 5 min'],
    ['es', Date.UTC(2024, 2, 3, 12), 'Abierto el 3 mar 2024'],
  ] as const)('in %s: %s reads %j', (locale, openedAt, expected) => {
    expect(lineIn(locale, openedAt)).toBe(expected)
  })

  it('says nothing for an entry stored without a time', () => {
    expect(lineIn('en', 0)).toBe('')
  })
})

describe('recent projects on the home page', () => {
  const list: RecentProject[] = [
    { path: '/b/The Long Winter.vantrel', name: 'The Long Winter', openedAt: 5 },
    { path: '/b/Summer.vantrel', name: '  ', openedAt: 4 },
    { path: '/b/notes.vantrel', name: 'Winter notes', openedAt: 3 },
    { path: '/b/Ñandú.vantrel', name: 'ÑANDÚ', openedAt: 2 },
    { path: '/winter/Spring.vantrel', name: 'Spring', openedAt: 1 },
  ]
  const names = (ps: RecentProject[]) => ps.map(displayName)

  it.each([
    ['', ['The Long Winter', 'Summer', 'Winter notes', 'ÑANDÚ', 'Spring']],
    ['   ', ['The Long Winter', 'Summer', 'Winter notes', 'ÑANDÚ', 'Spring']],
    ['winter', ['The Long Winter', 'Winter notes']],
    ['  WINTER ', ['The Long Winter', 'Winter notes']],
    ['summ', ['Summer']],
    ['ñandú', ['ÑANDÚ']],
    ['long winter notes', []],
  ])('the search %j matches %j', (search, expected) => {
    expect(names(filterProjects(list, search))).toEqual(expected)
  })

  it('shows eight until all are asked for', () => {
    const many = Array.from({ length: 10 }, (_, i) => i)
    expect(visibleProjects(many, false)).toEqual([0, 1, 2, 3, 4, 5, 6, 7])
    expect(visibleProjects(many, true)).toEqual(many)
    expect(visibleProjects(many.slice(0, 3), false)).toEqual([0, 1, 2])
  })

  it.each([
    ['en', { wordCount: 12345, documentCount: 24 }, '12,345 words · 24 docs'],
    ['en', { wordCount: 1, documentCount: 1 }, '1 word · 1 doc'],
    ['en', { wordCount: 0, documentCount: 0 }, '0 words · 0 docs'],
    ['es', { wordCount: 1234567, documentCount: 3 }, '1.234.567 palabras · 3 documentos'],
  ] as const)('in %s the size %j reads %j', (locale, stats, expected) => {
    const i18n = createAppI18n()
    setCatalogueLocale(i18n, locale)
    expect(statsLine((key, values, count) => translateWith(i18n, key, values, count), locale, stats)).toBe(expected)
  })
})
