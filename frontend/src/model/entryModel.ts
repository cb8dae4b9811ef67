// The plain rules of story-bible entries as the views show and edit them: type icons and names,
// field and option labels, wiki-link values, front-matter values, relationship lists.

export interface FieldSchema {
  key: string
  label: string
  kind: string
  options?: string[]
  members?: FieldSchema[]
}

export interface EntryTypeSchema {
  entryType: string
  folder: string
  fields: FieldSchema[]
}

/** One row of `list_story_entries_cmd`. */
export interface StoryEntrySummary {
  ulid: string
  entryType: string
  title: string
  synopsis: string | null
  diskPath: string
  cover: string | null
}

/** An entry offered by the pickers (links, relationships, canvas cards). */
export interface PickerEntry {
  ulid: string
  title: string
  entryType: string
}

/** One relationship as `get_relationships_cmd` answers it. */
export interface RelationshipView {
  toUlid: string
  toTitle: string
  relType: string
  forwardLabel: string | null
  reverseLabel: string | null
  outbound: boolean
}

/** One relationship as `set_relationships_cmd` takes it. */
export interface RelationshipInput {
  toUlid: string
  relType: string
  forwardLabel: string | null
  reverseLabel: string | null
}

/** The relationship types offered, in order; "other" is the default. */
export const RELATIONSHIP_TYPES = ['romantic', 'family', 'friendship', 'rivalry', 'mentor', 'alliance', 'enemy', 'other'] as const

const TYPE_ICONS: Record<string, string> = {
  Character: '👤',
  Location: '🏠',
  Object: '📦',
  Organization: '🏛',
  Lore: '📜',
  Relationship: '🔗',
  Scene: '🎬',
  Plot: '🗺',
  Theme: '💡',
  Outline: '📋',
  Timeline: '📅',
  Research: '🔬',
  Beat: '🥁',
  Note: '📝',
}

export function typeIcon(type: string): string {
  return TYPE_ICONS[type] ?? '📄'
}

type Translate = (key: string) => string
type Exists = (key: string) => boolean

/** A type's shown name: its translation, else the type with "-" and "_" as blanks, capitalised. */
export function typeName(type: string, t: Translate, te: Exists): string {
  const key = `storyBible.type.${type}`
  if (te(key)) return t(key)
  const plain = type.replace(/[-_]/g, ' ')
  return plain.charAt(0).toUpperCase() + plain.slice(1)
}

export function fieldLabel(field: Pick<FieldSchema, 'key' | 'label'>, t: Translate, te: Exists): string {
  const key = `storyBible.field.${field.key}`
  return te(key) ? t(key) : field.label
}

export function optionLabel(option: string, t: Translate, te: Exists): string {
  const key = `storyBible.opt.${option}`
  return te(key) ? t(key) : option
}

/** The wiki-link text that names an entry: `<!--wl:ULID|Title-->`. */
export function wikiLink(ulid: string, title: string): string {
  return `<!--wl:${ulid}|${title.replace(/-->/g, '--')}-->`
}

/** The entry a value names: a wiki-link text or a bare 26-character id; null otherwise. */
export function linkedUlid(value: unknown): string | null {
  if (typeof value !== 'string') return null
  if (value.startsWith('<!--wl:')) {
    const end = value.indexOf('-->', 7)
    if (end < 0) return null
    const id = value.slice(7, end).split('|')[0].trim()
    return id.length === 26 ? id : null
  }
  return value.length === 26 ? value : null
}

/** Whether a field value counts as empty (then the key leaves the front matter). */
export function isEmptyValue(value: unknown): boolean {
  if (value === null || value === undefined) return true
  if (typeof value === 'string') return value === ''
  if (Array.isArray(value)) return value.length === 0
  return false
}

/** A copy of `extra` with `key` set to `value`, or without `key` when the value is empty. */
export function withExtra(extra: Record<string, unknown>, key: string, value: unknown): Record<string, unknown> {
  const out = { ...extra }
  if (isEmptyValue(value)) delete out[key]
  else out[key] = value
  return out
}

/** The schema of a type, or none. */
export function schemaOf(schemas: readonly EntryTypeSchema[], type: string): EntryTypeSchema | undefined {
  return schemas.find((s) => s.entryType === type)
}

/**
 * The entry's own relationship list after adding `added`: its outbound relationships (the
 * "fulfills" rows of a scene are not relationships), each with the reverse label its front matter
 * keeps, then the new one.
 */
export function relationshipsWith(
  views: readonly RelationshipView[],
  frontMatter: unknown,
  added?: RelationshipInput,
): RelationshipInput[] {
  const stored = Array.isArray(frontMatter) ? frontMatter : []
  const reverseOf = (to: string, type: string): string | null => {
    for (const item of stored) {
      if (item && typeof item === 'object') {
        const rec = item as Record<string, unknown>
        if (linkedUlid(rec.target) === to && rec.type === type && typeof rec.reverseLabel === 'string')
          return rec.reverseLabel
      }
    }
    return null
  }
  const out: RelationshipInput[] = views
    .filter((v) => v.outbound && v.relType !== 'fulfills')
    .map((v) => ({
      toUlid: v.toUlid,
      relType: v.relType,
      forwardLabel: v.forwardLabel,
      reverseLabel: reverseOf(v.toUlid, v.relType),
    }))
  if (added) out.push(added)
  return out
}

/** Why a new relationship cannot be added, as a message key; null when it can. */
export function relationshipProblem(fromUlid: string, target: string | null, picker: readonly PickerEntry[]): string | null {
  if (target === fromUlid) return 'storyBible.rel.errorSelf'
  if (!target || !picker.some((p) => p.ulid === target)) return 'storyBible.rel.errorUnresolved'
  return null
}

/** Picker entries whose title contains the query (case ignored), leaving out `exclude`. */
export function filterPicker(picker: readonly PickerEntry[], query: string, exclude?: string): PickerEntry[] {
  const q = query.trim().toLowerCase()
  return picker.filter((p) => p.ulid !== exclude && (q === '' || p.title.toLowerCase().includes(q)))
}
