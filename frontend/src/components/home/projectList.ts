// What the home page's list of recent projects shows: which projects match the search,
// how many are visible, and how long ago each was opened.
import { projectFolderName } from '../../app/projects'
import type { AppLocale } from '../../i18n'
import type { QuickStats, RecentProject } from '../../stores/recentProjects'

/** How many recent projects show before "Show all". */
export const VISIBLE_PROJECTS = 8

const MINUTE = 60_000
const HOUR = 60 * MINUTE
const DAY = 24 * HOUR

/** The name a card shows: the recorded name, or the folder name when none was recorded. */
export function displayName(project: Pick<RecentProject, 'name' | 'path'>): string {
  const name = project.name.trim()
  return name !== '' ? name : projectFolderName(project.path)
}

/** The projects whose name contains the search text (trimmed, any case), in list order. */
export function filterProjects<T extends Pick<RecentProject, 'name' | 'path'>>(projects: T[], search: string): T[] {
  const needle = search.trim().toLowerCase()
  if (needle === '') return projects
  return projects.filter((p) => displayName(p).toLowerCase().includes(needle))
}

/** The part of the matches on screen: the first eight until the writer asks for all. */
export function visibleProjects<T>(matches: T[], showAll: boolean): T[] {
  return showAll ? matches : matches.slice(0, VISIBLE_PROJECTS)
}

export type OpenedAgo =
  | { key: 'home.opened.justNow' }
  | { key: 'home.opened.minutes' | 'home.opened.hours' | 'home.opened.days'; n: number }
  | { key: 'home.opened.date'; date: Date }

/**
 * How long ago `openedAt` (milliseconds since the epoch) was, as of `now`: just now under
 * two minutes, whole minutes under an hour, whole hours under a day, whole days under
 * thirty days, else the date itself. A time ahead of the clock reads as just now.
 */
export function openedAgo(openedAt: number, now: number): OpenedAgo {
  const elapsed = now - openedAt
  if (elapsed < 2 * MINUTE) return { key: 'home.opened.justNow' }
  if (elapsed < HOUR) return { key: 'home.opened.minutes', n: Math.floor(elapsed / MINUTE) }
  if (elapsed < DAY) return { key: 'home.opened.hours', n: Math.floor(elapsed / HOUR) }
  if (elapsed < 30 * DAY) return { key: 'home.opened.days', n: Math.floor(elapsed / DAY) }
  return { key: 'home.opened.date', date: new Date(openedAt) }
}

type Translate = (key: string, values?: Record<string, unknown>) => string

/**
 * The "Opened …" line of a card in the interface language, or "" when the time is unknown
 * (entries written without one). `locale` is the resolved interface locale, always a
 * language tag that `Intl` accepts.
 */
export function openedLine(t: Translate, locale: AppLocale, openedAt: number, now: number): string {
  if (!(openedAt > 0)) return ''
  const ago = openedAgo(openedAt, now)
  switch (ago.key) {
    case 'home.opened.justNow':
      return t(ago.key)
    case 'home.opened.date':
      return t(ago.key, { date: new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(ago.date) })
    default:
      return t(ago.key, { n: ago.n })
  }
}

export type { QuickStats }

type TranslateCount = (key: string, values: Record<string, unknown>, count: number) => string

/** "{n} words · {n} docs", the word count written the way the interface language writes numbers. */
export function statsLine(tc: TranslateCount, locale: AppLocale, stats: QuickStats): string {
  const format = new Intl.NumberFormat(locale)
  const words = tc('home.stats.words', { n: format.format(stats.wordCount) }, stats.wordCount)
  const docs = tc('home.stats.docs', { n: format.format(stats.documentCount) }, stats.documentCount)
  return `${words} · ${docs}`
}
