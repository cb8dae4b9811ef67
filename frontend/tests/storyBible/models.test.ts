import { describe, expect, it } from 'vitest'
import {
  filterPicker,
  linkedUlid,
  relationshipProblem,
  relationshipsWith,
  typeIcon,
  typeName,
  withExtra,
  wikiLink,
  type RelationshipView,
} from '../../src/model/entryModel'
import { boldRuns } from '../../src/model/methodology'
import {
  filteredEntries,
  typeChips,
  visibleTags,
  withAncestors,
  tagGroups,
  readCollapsedGroups,
  writeCollapsedGroups,
  type TagCount,
} from '../../src/model/tagFilter'

const A = '01HZZZZZZZZZZZZZZZZZZZZZAA'
const B = '01HZZZZZZZZZZZZZZZZZZZZZBB'
const C = '01HZZZZZZZZZZZZZZZZZZZZZCC'

function view(to: string, type: string, outbound: boolean, forward: string | null = null): RelationshipView {
  return { toUlid: to, toTitle: to, relType: type, forwardLabel: forward, reverseLabel: null, outbound }
}

describe('entry model', () => {
  it('names types, with a fallback for unknown ones', () => {
    const known = new Set(['storyBible.type.Character'])
    const t = (k: string) => (k === 'storyBible.type.Character' ? 'Personaje' : k)
    const te = (k: string) => known.has(k)
    expect(typeName('Character', t, te)).toBe('Personaje')
    expect(typeName('space_ship-log', t, te)).toBe('Space ship log')
    expect(typeIcon('Scene')).toBe('🎬')
    expect(typeIcon('Spaceship')).toBe('📄')
  })

  it('reads entry references from wiki links and bare ids', () => {
    const cases: [unknown, string | null][] = [
      [wikiLink(A, 'Anna'), A],
      [`<!--wl: ${A} |x-->`, A],
      [A, A],
      [`<!--wl:${A}`, null],
      ['short', null],
      [42, null],
    ]
    for (const [value, want] of cases) expect(linkedUlid(value)).toBe(want)
  })

  it('drops empty values from the front matter', () => {
    const extra = { type: 'Character', role: 'minor', aliases: ['a'] }
    expect(withExtra(extra, 'role', '')).toEqual({ type: 'Character', aliases: ['a'] })
    expect(withExtra(extra, 'aliases', [])).toEqual({ type: 'Character', role: 'minor' })
    expect(withExtra(extra, 'pov', null)).toEqual(extra)
    expect(withExtra(extra, 'pov', true)).toEqual({ ...extra, pov: true })
  })

  it('keeps outbound relationships with their reverse labels when one is added', () => {
    const views = [view(A, 'family', true, 'brother'), view(B, 'rivalry', false, 'rival'), view(C, 'fulfills', true)]
    const frontMatter = [{ target: `<!--wl:${A}|Ann-->`, type: 'family', forwardLabel: 'brother', reverseLabel: 'sister' }]
    const list = relationshipsWith(views, frontMatter, { toUlid: B, relType: 'mentor', forwardLabel: null, reverseLabel: null })
    expect(list).toEqual([
      { toUlid: A, relType: 'family', forwardLabel: 'brother', reverseLabel: 'sister' },
      { toUlid: B, relType: 'mentor', forwardLabel: null, reverseLabel: null },
    ])
  })

  it('refuses a relationship to itself or to an unknown entry, and filters the picker', () => {
    const picker = [
      { ulid: A, title: 'Anna', entryType: 'Character' },
      { ulid: B, title: 'Bob', entryType: 'Character' },
    ]
    expect(relationshipProblem(A, A, picker)).toBe('storyBible.rel.errorSelf')
    expect(relationshipProblem(A, C, picker)).toBe('storyBible.rel.errorUnresolved')
    expect(relationshipProblem(A, null, picker)).toBe('storyBible.rel.errorUnresolved')
    expect(relationshipProblem(A, B, picker)).toBeNull()
    expect(filterPicker(picker, ' AN ', B).map((p) => p.title)).toEqual(['Anna'])
    expect(filterPicker(picker, '', A).map((p) => p.title)).toEqual(['Bob'])
  })

  it('splits bold runs of a screen line', () => {
    expect(boldRuns('A **bold** move')).toEqual([
      { text: 'A ', bold: false },
      { text: 'bold', bold: true },
      { text: ' move', bold: false },
    ])
    expect(boldRuns('no markers')).toEqual([{ text: 'no markers', bold: false }])
    expect(boldRuns('left **open').map((r) => r.bold)).toEqual([false])
  })
})

describe('tag filter', () => {
  const entries = [
    { ulid: A, entryType: 'Character', title: 'A', synopsis: null, diskPath: 'StoryBible/a.md', cover: null },
    { ulid: B, entryType: 'Character', title: 'B', synopsis: null, diskPath: 'StoryBible/b.md', cover: null },
    { ulid: C, entryType: 'Location', title: 'C', synopsis: null, diskPath: 'StoryBible/c.md', cover: null },
  ]

  it('counts live documents per type, sorted by type', () => {
    expect(typeChips(entries, new Set([A, C]))).toEqual([
      { type: 'Character', count: 1 },
      { type: 'Location', count: 1 },
    ])
  })

  it('keeps the intersection of types, plain tags and groups', async () => {
    const tagged: Record<string, string[]> = { hero: [A, C], 'mood/dark': [B], 'mood/warm': [A] }
    const withTags = async (tags: string[]) =>
      entries.map((e) => e.ulid).filter((u) => tags.every((t) => (tagged[t] ?? []).includes(u)))
    const groups = tagGroups([
      { tag: 'hero', count: 2 },
      { tag: 'mood/dark', count: 1 },
      { tag: 'mood/warm', count: 1 },
    ])
    expect(await filteredEntries({ types: [], tags: [], groups: [] }, entries, groups, withTags)).toBeNull()
    expect(await filteredEntries({ types: ['Character'], tags: ['hero'], groups: [] }, entries, groups, withTags)).toEqual(new Set([A]))
    expect(await filteredEntries({ types: [], tags: [], groups: ['mood'] }, entries, groups, withTags)).toEqual(new Set([A, B]))
    expect(await filteredEntries({ types: ['Location'], tags: [], groups: ['mood'] }, entries, groups, withTags)).toEqual(new Set())
  })

  it('shows at most twelve tags plus the selected ones', () => {
    const offered: TagCount[] = Array.from({ length: 15 }, (_, i) => ({ tag: `t${i}`, count: 15 - i }))
    const { shown, hidden } = visibleTags(offered, ['t14'])
    expect(shown.map((s) => s.tag)).toEqual([...offered.slice(0, 12).map((o) => o.tag), 't14'])
    expect(hidden).toBe(2)
  })

  it('keeps the collapsed groups per project and survives a damaged value', () => {
    const kept = new Map<string, string>()
    const storage = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) }
    writeCollapsedGroups(storage, '/p/one', new Set(['mood', 'arc']))
    expect(kept.get('vantrel.sbTagGroupsCollapsed:/p/one')).toBe('["arc","mood"]')
    expect(readCollapsedGroups(storage, '/p/one')).toEqual(new Set(['arc', 'mood']))
    expect(readCollapsedGroups(storage, '/p/two')).toEqual(new Set())
    for (const bad of ['{', '{"a":1}', '[1,"x",null]']) {
      kept.set('vantrel.sbTagGroupsCollapsed:/p/bad', bad)
      expect(readCollapsedGroups(storage, '/p/bad')).toEqual(bad.startsWith('[') ? new Set(['x']) : new Set())
    }
  })

  it('adds the folders above the kept entries', () => {
    const parents: Record<string, string | null> = { a: 'f1', f1: 'root', root: null, b: 'f2', f2: 'root' }
    expect(withAncestors(new Set(['a']), (u) => parents[u])).toEqual(new Set(['a', 'f1', 'root']))
  })
})
