import { describe, expect, it } from 'vitest'
import {
  deleteLayout,
  duplicateLayout,
  isPartial,
  layoutIdFromName,
  layoutSample,
  newLayout,
  scopeRows,
  sectionTypesOffered,
  suggestedPath,
  toggleExclusion,
  widenExclusions,
  type CompileFormat,
  type ScopeNode,
} from '../../src/model/compile'
import { readingTime, statisticsScope } from '../../src/model/statistics'

// Part (folder) holding a, b and Sub (folder) holding c; then top-level d.
const NODES: ScopeNode[] = [
  { ulid: 'P', kind: 'folder', title: 'Part', parent_ulid: null },
  { ulid: 'a', kind: 'document', title: 'A', parent_ulid: 'P' },
  { ulid: 'b', kind: 'document', title: 'B', parent_ulid: 'P' },
  { ulid: 'S', kind: 'folder', title: 'Sub', parent_ulid: 'P' },
  { ulid: 'c', kind: 'document', title: 'C', parent_ulid: 'S' },
  { ulid: 'd', kind: 'document', title: 'D', parent_ulid: null },
  { ulid: 'x', kind: 'canvas', title: 'Board', parent_ulid: null },
]
const childrenOf = (parent: string | null) => NODES.filter((n) => n.parent_ulid === parent)
const rows = scopeRows(childrenOf)

describe('compile scope tree', () => {
  it('lists folders and documents depth first with their depth', () => {
    expect(rows.map((r) => `${r.node.ulid}${r.depth}`)).toEqual(['P0', 'a1', 'b1', 'S1', 'c2', 'd0'])
  })

  it('excluding a folder excludes everything below; including a child leaves it partly included', () => {
    let ex = toggleExclusion('P', new Set(), rows)
    expect([...ex].sort()).toEqual(['P', 'S', 'a', 'b', 'c'])
    ex = toggleExclusion('a', ex, rows)
    expect(ex.has('P')).toBe(false)
    expect(isPartial('P', ex, rows)).toBe(true)
    // Excluding the last included child excludes the folder again, up the tree.
    ex = toggleExclusion('a', ex, rows)
    expect(ex.has('P')).toBe(true)
    expect(isPartial('P', ex, rows)).toBe(false)
    ex = toggleExclusion('c', new Set(), rows)
    expect(ex.has('S')).toBe(true)
    expect(ex.has('P')).toBe(false)
    expect(isPartial('P', ex, rows)).toBe(true)
  })

  it('widens stored exclusions to everything below them', () => {
    expect([...widenExclusions(['S', 'gone'], rows)].sort()).toEqual(['S', 'c', 'gone'])
  })
})

describe('section layouts', () => {
  const format = (): CompileFormat => ({
    id: 'f',
    name: 'F',
    version: 1,
    outputKinds: ['docx'],
    sectionLayouts: [newLayout('Chapter', []), newLayout('Scene', ['chapter'])],
    layoutAssignment: { chapter: 'chapter', scene: 'scene', custom: 'scene' },
    defaultLayoutId: 'scene',
    pageSettings: {} as CompileFormat['pageSettings'],
  })

  it('makes ids from names, unique with a number', () => {
    expect(layoutIdFromName('New Layout', [])).toBe('new-layout')
    expect(layoutIdFromName('New Layout', ['new-layout'])).toBe('new-layout-2')
    expect(layoutIdFromName('New Layout', ['new-layout', 'new-layout-2'])).toBe('new-layout-3')
    expect(layoutIdFromName('  ¡Capítulo Uno!  ', [])).toBe('capítulo-uno')
    expect(layoutIdFromName('!!!', [])).toBe('layout')
    const copy = duplicateLayout(newLayout('Chapter', []), ['chapter'], ' copy')
    expect([copy.name, copy.id]).toEqual(['Chapter copy', 'chapter-copy'])
  })

  it('a new layout shows its title as a level-1 heading and separates with single returns', () => {
    const l = newLayout('New Layout', [])
    expect(l.title).toEqual({ show: true, prefix: '', suffix: '', mode: { mode: 'heading', level: 1 } })
    expect(l.separators.sameLayout.kind).toBe('single_return')
  })

  it('deleting a layout removes its assignments and the default, never the last layout', () => {
    const f = format()
    expect(deleteLayout(f, 1)).toBe(0)
    expect(f.layoutAssignment).toEqual({ chapter: 'chapter' })
    expect(f.defaultLayoutId).toBeUndefined()
    expect(deleteLayout(f, 0)).toBe(0)
    expect(f.sectionLayouts).toHaveLength(1)
  })

  it('offers the usual section types and the ones already assigned', () => {
    expect(sectionTypesOffered(format())).toEqual(['chapter', 'scene', 'part', 'front-matter', 'back-matter', 'custom'])
  })

  it('samples a layout with its tokens replaced', () => {
    const l = newLayout('C', [])
    l.title.prefix = '<$n>. <$R> <$w> <$n:part> <$projecttitle> by <$author>: '
    l.separators.sameLayout = { kind: 'custom', text: '' }
    expect(layoutSample(l, 'Chapter')).toBe('1. I One 1 My Novel by A. Author: Chapter Aa… —')
    l.title.show = false
    l.body.include = false
    l.separators.sameLayout = { kind: 'page_break' }
    expect(layoutSample(l, 'Chapter')).toBe('⏎')
  })

  it('suggests the last path with the kind extension', () => {
    expect(suggestedPath('', 'pdf')).toBe('manuscript.pdf')
    expect(suggestedPath('/home/a/Book.docx', 'epub')).toBe('/home/a/Book.epub')
    expect(suggestedPath('/home/a.b/Book', 'pdf')).toBe('/home/a.b/Book.pdf')
  })
})

describe('statistics scope', () => {
  const tree = [
    { ulid: 'F', kind: 'folder', parent: null },
    { ulid: 'a', kind: 'document', parent: 'F' },
    { ulid: 't', kind: 'document', parent: 'F', trashed: true },
    { ulid: 'G', kind: 'folder', parent: 'F' },
    { ulid: 'b', kind: 'document', parent: 'G' },
    { ulid: 'c', kind: 'document', parent: null },
  ]
  const kids = (p: string | null) => tree.filter((n) => n.parent === p)

  it('is the whole manuscript without a selection', () => {
    expect(statisticsScope([], kids)).toEqual({ kind: 'whole' })
  })

  it('replaces folders by their documents in binder order, skipping the trash', () => {
    expect(statisticsScope(['c', 'F'], kids)).toEqual({ kind: 'documents', ulids: ['a', 'b', 'c'] })
    expect(statisticsScope(['G', 'b'], kids)).toEqual({ kind: 'documents', ulids: ['b'] })
  })

  it('shows reading time as two-digit hours, minutes and seconds', () => {
    expect(readingTime(0)).toBe('00:00:00')
    expect(readingTime(3725)).toBe('01:02:05')
    expect(readingTime(NaN)).toBe('00:00:00')
  })
})
