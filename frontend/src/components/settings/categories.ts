// The categories of the settings screen, in their two groups, and the search over them.

export type SettingsScope = 'project' | 'app'

export interface SettingsCategory {
  id: string
  labelKey: string
}

export interface SettingsGroup {
  id: SettingsScope
  labelKey: string
  categories: SettingsCategory[]
}

const category = (id: string): SettingsCategory => ({ id, labelKey: `settings.cat.${id}` })

export const SETTINGS_GROUPS: readonly SettingsGroup[] = [
  {
    id: 'project',
    labelKey: 'settings.group.thisProject',
    categories: [category('book-details'), category('writing'), category('analysis')],
  },
  {
    id: 'app',
    labelKey: 'settings.group.application',
    categories: [
      category('general'),
      category('appearance'),
      category('typography'),
      category('toolbar-shortcuts'),
      category('packs'),
      category('snapshots'),
      category('cloud'),
      category('assistant'),
      category('mcp'),
      category('about'),
    ],
  },
]

export const DEFAULT_CATEGORY = 'general'

const KNOWN = new Set(SETTINGS_GROUPS.flatMap((g) => g.categories.map((c) => c.id)))

/** The category to show for a requested id: the id itself when it is one, else `general`. */
export function resolveCategory(requested: string | null | undefined): string {
  return requested && KNOWN.has(requested) ? requested : DEFAULT_CATEGORY
}

/** The group a category belongs to. */
export function scopeOf(categoryId: string): SettingsScope {
  return SETTINGS_GROUPS.find((g) => g.categories.some((c) => c.id === categoryId))?.id ?? 'app'
}

/**
 * The groups whose categories' translated labels contain `query`, ignoring case; each group
 * keeps only the matching categories, and a group left empty is dropped. An empty query
 * keeps everything.
 */
export function filterCategories(
  groups: readonly SettingsGroup[],
  query: string,
  label: (key: string) => string,
  locale?: string,
): SettingsGroup[] {
  const wanted = query.trim().toLocaleLowerCase(locale)
  if (wanted === '') return groups.map((g) => ({ ...g, categories: [...g.categories] }))
  const out: SettingsGroup[] = []
  for (const group of groups) {
    const categories = group.categories.filter((c) => label(c.labelKey).toLocaleLowerCase(locale).includes(wanted))
    if (categories.length > 0) out.push({ ...group, categories })
  }
  return out
}
