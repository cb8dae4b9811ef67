import { describe, expect, it } from 'vitest'
import {
  bodyPreview,
  boardCards,
  boardFolder,
  cardDropMove,
  continuousDocuments,
  continuousTabKey,
  editedMeta,
  outlinerRows,
  type BoardNode,
} from '../../src/model/boards'
import { writeMetaOf, type DocumentRecord } from '../../src/ipc/documents'

function node(ulid: string, kind: string, parent: string | null, order: number, trashed = false): BoardNode {
  return { ulid, kind, parent_ulid: parent, order, trashed, title: ulid, disk_path: `${ulid}.md`, scope: 'manuscript' }
}

// Part (folder): One, Sub (folder: Three), Two, a trashed Gone; at the root Four, Five, a canvas.
// Listed out of order on purpose: order comes from `order`, not from the list.
const binder: BoardNode[] = [
  node('five', 'document', null, 2),
  node('two', 'document', 'part', 2),
  node('part', 'folder', null, 0),
  node('one', 'document', 'part', 0),
  node('sub', 'folder', 'part', 1),
  node('three', 'document', 'sub', 0),
  node('gone', 'document', 'part', 3, true),
  node('four', 'document', null, 1),
  node('map', 'canvas', null, 3),
]
const ids = (list: BoardNode[]) => list.map((n) => n.ulid)

describe('which documents a view shows', () => {
  it.each([
    ['a folder: every document below it, sub-folders included, in binder order', ['part'], ['one', 'three', 'two']],
    ['a document: the documents below its parent folder', ['one'], ['one', 'three', 'two']],
    ['a document in a sub-folder: that folder only', ['three'], ['three']],
    ['a document at the root: the root documents', ['four'], ['four', 'five']],
    ['several nodes: the documents among them, in the given order', ['two', 'map', 'four', 'part', 'gone', 'two'], ['two', 'four']],
    ['a trashed document: nothing', ['gone'], []],
    ['nothing selected: nothing', [], []],
  ])('continuous view of %s', (_name, selection, expected) => {
    expect(ids(continuousDocuments(binder, selection))).toEqual(expected)
  })

  it('keys a continuous tab on every ulid, so equal first documents and counts still differ', () => {
    expect(continuousTabKey(['a', 'b', 'c'])).toBe('continuous:a+b+c')
    expect(continuousTabKey(['a', 'b', 'c'])).not.toBe(continuousTabKey(['a', 'x', 'y']))
  })

  it.each([
    ['nothing selected: the root', null, null],
    ['a folder: itself', 'sub', 'sub'],
    ['a document: its folder', 'three', 'sub'],
    ['a root document: the root', 'four', null],
    ['an unknown node: the root', 'nope', null],
  ])('corkboard folder for %s', (_name, selected, folder) => {
    expect(boardFolder(binder, selected)).toBe(folder)
  })

  it('a board holds the live documents of its folder only, by order', () => {
    expect(ids(boardCards(binder, 'part'))).toEqual(['one', 'two'])
    expect(ids(boardCards(binder, null))).toEqual(['four', 'five'])
  })

  it.each([
    ['nothing selected: the whole binder', null, ['one', 'three', 'two', 'four', 'five']],
    ['a folder: the documents below it', 'part', ['one', 'three', 'two']],
    ['a document without children: nothing', 'one', []],
  ])('outliner rows with %s', (_name, selected, expected) => {
    expect(ids(outlinerRows(binder, selected))).toEqual(expected)
  })
})

describe('dropping a card', () => {
  it('on itself changes nothing', () => {
    expect(cardDropMove(binder, 'part', 'one', 'one')).toBeNull()
  })

  it("on another card takes that card's parent and place", () => {
    expect(cardDropMove(binder, 'part', 'one', 'two')).toEqual({ ulid: 'one', newParentUlid: 'part', newOrder: 2 })
    expect(cardDropMove(binder, null, 'five', 'four')).toEqual({ ulid: 'five', newParentUlid: null, newOrder: 1 })
  })

  it('on the free board goes to the end of the folder, past its sub-folders', () => {
    const withLastFolder = [...binder, node('later', 'folder', 'part', 4)]
    expect(cardDropMove(withLastFolder, 'part', 'one', null)).toEqual({ ulid: 'one', newParentUlid: 'part', newOrder: 4 })
  })

  it('on the free board changes nothing for the card that is already last', () => {
    expect(cardDropMove(binder, 'part', 'two', null)).toBeNull()
  })
})

describe('card preview', () => {
  it.each([
    ['heading marks at line starts', '# Title\n\n## Second', 'Title Second'],
    ['emphasis, code, strike and quote characters', '> **Bold** _it_ `code` ~~gone~~', 'Bold it code gone'],
    ['links and images keep their text', 'See [the map](http://x.test/a-b) and ![a fox](img/fox.png).', 'See the map and a fox.'],
    ['list and rule marks', '- one\n- two\n\n---\n\n* three', 'one two three'],
    ['the body markers', '<!--align:center-->\nMet <!--wl:01ARZ3NDEKTSV4RRFFQ69G5FAV|Anna--> at <!--c:abc1-->noon<!--/c:abc1-->.', 'Met Anna at noon.'],
    ['escaped characters', 'A \\* star and a \\# hash', 'A star and a hash'],
    ['white space', '  one\n\n\ttwo   three  ', 'one two three'],
    ['an empty body', '', ''],
  ])('drops %s', (_name, body, preview) => {
    expect(bodyPreview(body)).toBe(preview)
  })

  it('is cut to 280 characters without splitting a character', () => {
    expect(bodyPreview('word '.repeat(100))).toHaveLength(279) // 280 cut, then the trailing blank
    const astral = '𝔸'.repeat(300)
    expect(Array.from(bodyPreview(astral))).toHaveLength(280)
    expect(bodyPreview(astral).endsWith('\uD835')).toBe(false)
  })
})

describe('metadata written back', () => {
  const record: DocumentRecord = {
    ulid: '01ARZ3NDEKTSV4RRFFQ69G5FAV',
    title: 'Storm',
    synopsis: 'Rain',
    language: 'en',
    label: 'red',
    status: 'draft',
    notes: 'check dates',
    keywords: ['sea'],
    target: 1500,
    deadline: '2030-01-01',
    extra: { pov: 'Ana', scene: { place: 'harbour' } },
    body: 'text\n',
    content_hash: 'h1',
  }

  it('keeps every field as read, the target, deadline and further front-matter keys included', () => {
    expect(writeMetaOf(record)).toEqual({
      id: record.ulid,
      title: 'Storm',
      synopsis: 'Rain',
      language: 'en',
      label: 'red',
      status: 'draft',
      notes: 'check dates',
      keywords: ['sea'],
      target: 1500,
      deadline: '2030-01-01',
      extra: { pov: 'Ana', scene: { place: 'harbour' } },
    })
  })

  it('replaces only the edited field', () => {
    expect(editedMeta(record, 'label', 'blue')).toEqual({ ...writeMetaOf(record), label: 'blue' })
    expect(editedMeta(record, 'synopsis', 'Thunder')).toEqual({ ...writeMetaOf(record), synopsis: 'Thunder' })
  })

  it.each([
    ['an emptied synopsis', 'synopsis', '  '],
    ['the empty label choice', 'label', ''],
    ['the empty status choice', 'status', null],
    ['an unchanged value', 'status', 'draft'],
  ] as const)('writes nothing for %s', (_name, field, value) => {
    expect(editedMeta(record, field, value)).toBeNull()
  })
})
