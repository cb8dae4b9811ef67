// Wiki links made while writing: which entries a typed query offers, where the query lies, a
// title typed in full between double brackets, a linked selection, and the link node written
// to the body and read back from it.
import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { TextSelection } from '@tiptap/pm/state'
import {
  WikiLinkCompletion,
  bodyExtensions,
  completionMatches,
  entryTitled,
  insertWikiLink,
  openOnSelection,
  parseBody,
  serializeBody,
} from '../../src/editor'
import { completionRange, dismissCompletion, type CompletionRange } from '../../src/editor/wikiLinkCompletion'

const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) })
Range.prototype.getBoundingClientRect = rect as unknown as Range['getBoundingClientRect']
Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']
Element.prototype.scrollIntoView = () => {}

const MARA = '01ARZ3NDEKTSV4RRFFQ69G5FAV'
const MILL = '01BX5ZZKBKACTAV9WEVGEMMVRZ'
const entries = [
  { ulid: '01BX5ZZKBKACTAV9WEVGEMMVS0', title: 'Amara Lane', entryType: 'Character' },
  { ulid: '01BX5ZZKBKACTAV9WEVGEMMVS1', title: 'Cap Mara', entryType: 'Location' },
  { ulid: '01BX5ZZKBKACTAV9WEVGEMMVS2', title: 'Máximo', entryType: 'Character' },
  { ulid: MARA, title: 'Mara Voss', entryType: 'Character' },
  { ulid: MILL, title: 'The Old Mill', entryType: 'Location' },
  { ulid: '01BX5ZZKBKACTAV9WEVGEMMVS3', title: 'Twin', entryType: 'Object' },
  { ulid: '01BX5ZZKBKACTAV9WEVGEMMVS4', title: 'twin', entryType: 'Lore' },
]
const titles = (list: { title: string }[]) => list.map((e) => e.title)

describe('entries offered for a query', () => {
  it.each([
    ['', titles(entries)],
    ['mar', ['Mara Voss', 'Cap Mara', 'Amara Lane']],
    ['  MARA ', ['Mara Voss', 'Cap Mara', 'Amara Lane']],
    ['ma', ['Máximo', 'Mara Voss', 'Cap Mara', 'Amara Lane']],
    ['maxi', ['Máximo']],
    ['old m', ['The Old Mill']],
    ['mill', ['The Old Mill']],
    ['zebra', []],
  ])('%j offers %j', (query, expected) => {
    expect(titles(completionMatches(entries, query))).toEqual(expected)
  })

  it('offers at most the limit', () => {
    expect(completionMatches(entries, '', 3)).toHaveLength(3)
  })

  it.each([
    ['Mara Voss', MARA],
    ['  mara voss ', MARA],
    ['the old mill', MILL],
    ['Mara', null],
    ['Twin', null],
    ['', null],
  ])('the title %j names %j', (title, ulid) => {
    expect(entryTitled(entries, title)?.ulid ?? null).toBe(ulid)
  })
})

let editor: Editor | null = null
let keys: string[] = []

function makeEditor(body: string): Editor {
  const element = document.createElement('div')
  document.body.appendChild(element)
  const ed = new Editor({ element, extensions: [...bodyExtensions(), WikiLinkCompletion] })
  ed.view.dispatch(ed.state.tr.replaceWith(0, ed.state.doc.content.size, parseBody(body, ed.schema).content))
  ;(ed.storage as unknown as { wikiLinkCompletion: { handler: unknown } }).wikiLinkCompletion.handler = {
    keydown: (event: KeyboardEvent) => {
      keys.push(event.key)
      return true
    },
    resolveTitle: (title: string) => entryTitled(entries, title),
  }
  editor = ed
  return ed
}

/** Types `text` one character at a time at the cursor, as the view reads typing. */
function type(ed: Editor, text: string) {
  for (const ch of text) {
    const { from, to } = ed.state.selection
    const taken = ed.view.someProp('handleTextInput', (f) => f(ed.view, from, to, ch, () => ed.state.tr.insertText(ch, from, to)))
    if (!taken) ed.view.dispatch(ed.state.tr.insertText(ch, from, to))
  }
}

function range(ed: Editor): Omit<CompletionRange, 'from' | 'to'> & { text: string } {
  const r = completionRange(ed.state)
  if (!r) return { text: '', query: '', fromSelection: false }
  return { text: ed.state.doc.textBetween(r.from, r.to), query: r.query, fromSelection: r.fromSelection }
}

afterEach(() => {
  editor?.destroy()
  editor = null
  keys = []
  document.body.innerHTML = ''
})

describe('the query typed after double brackets', () => {
  it.each([
    ['Then [[Ma', 'Ma'],
    ['Then [[', ''],
    ['[[Mara Voss', 'Mara Voss'],
    ['a [[x]] then [[Old', 'Old'],
  ])('%j asks for %j', (typed, query) => {
    const ed = makeEditor('')
    type(ed, typed)
    expect(range(ed)).toEqual({ text: `[[${query}`, query, fromSelection: false })
  })

  it.each([['Then [Ma'], ['Then [[Ma]'], ['[[a] b']])('%j opens no list', (typed) => {
    const ed = makeEditor('')
    type(ed, typed)
    expect(completionRange(ed.state)).toBeNull()
  })

  it('opens no list inside code', () => {
    for (const body of ['```\ncode\n```\n', '`code`\n']) {
      const ed = makeEditor(body)
      ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, 3)))
      type(ed, ' [[Ma')
      expect(ed.state.doc.textContent).toBe('co [[Made')
      expect(completionRange(ed.state)).toBeNull()
      ed.destroy()
    }
  })

  it('hands the keys to the list while it is open, and none when it is closed', () => {
    const ed = makeEditor('')
    type(ed, 'Hi [[M')
    const press = (key: string) => ed.view.someProp('handleKeyDown', (f) => f(ed.view, new KeyboardEvent('keydown', { key })))
    expect(press('ArrowDown')).toBe(true)
    expect(press('Enter')).toBe(true)
    expect(keys).toEqual(['ArrowDown', 'Enter'])
    type(ed, ' x]')
    press('ArrowDown')
    expect(keys).toEqual(['ArrowDown', 'Enter'])
  })

  it('stays closed after Escape while the writer types on, and opens again on a new [[', () => {
    const ed = makeEditor('')
    type(ed, 'Then [[Ma')
    dismissCompletion(ed.state, (tr) => ed.view.dispatch(tr))
    expect(completionRange(ed.state)).toBeNull()
    type(ed, 'ra')
    expect(completionRange(ed.state)).toBeNull()
    expect(serializeBody(ed.state.doc)).toBe('Then [[Mara\n')
    type(ed, ' and [[Ol')
    expect(range(ed).query).toBe('Ol')
  })
})

describe('making the link', () => {
  it('replaces the brackets and the query with the chosen entry, stored and read back as the link', () => {
    const ed = makeEditor('')
    type(ed, 'She met [[Ma')
    const r = completionRange(ed.state)!
    ed.view.dispatch(insertWikiLink(ed.state, r.from, r.to, entries[3]))
    type(ed, ' at dawn.')
    const body = serializeBody(ed.state.doc)
    expect(body).toBe(`She met <!--wl:${MARA}|Mara Voss--> at dawn.\n`)
    expect(completionRange(ed.state)).toBeNull()
    const link = parseBody(body, ed.schema).firstChild!.child(1)
    expect(link.type.name).toBe('wikiLink')
    expect(link.attrs).toEqual({ ulid: MARA, title: 'Mara Voss' })
    expect(serializeBody(parseBody(body, ed.schema))).toBe(body)
  })

  it('keeps the marks of the text it replaces', () => {
    const ed = makeEditor('**Bold [[Ma**\n')
    const r = { from: 6, to: 11 }
    expect(ed.state.doc.textBetween(r.from, r.to)).toBe('[[Ma')
    ed.view.dispatch(insertWikiLink(ed.state, r.from, r.to, entries[3]))
    expect(serializeBody(ed.state.doc)).toBe(`**Bold <!--wl:${MARA}|Mara Voss-->**\n`)
  })

  it.each([
    ['[[Mara Voss]]', `<!--wl:${MARA}|Mara Voss-->`],
    ['[[the old mill]]', `<!--wl:${MILL}|The Old Mill-->`],
    ['[[Twin]]', '[[Twin]]'],
    ['[[Nobody]]', '[[Nobody]]'],
  ])('%j typed in full is written %j', (typed, written) => {
    const ed = makeEditor('')
    type(ed, `See ${typed}.`)
    expect(serializeBody(ed.state.doc)).toBe(`See ${written}.\n`)
  })

  it('links a selection to an entry with the selected words shown', () => {
    const ed = makeEditor('Then the captain left.\n')
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, 6, 17)))
    expect(openOnSelection(ed.state, (tr) => ed.view.dispatch(tr))).toBe(true)
    expect(range(ed)).toEqual({ text: 'the captain', query: 'the captain', fromSelection: true })
    const r = completionRange(ed.state)!
    ed.view.dispatch(insertWikiLink(ed.state, r.from, r.to, entries[3], r.query))
    expect(serializeBody(ed.state.doc)).toBe(`Then <!--wl:${MARA}|the captain--> left.\n`)
  })

  it('closes the list of a selection when the selection changes, and offers none across blocks', () => {
    const ed = makeEditor('One two.\n\nThree.\n')
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, 1, 4)))
    openOnSelection(ed.state, (tr) => ed.view.dispatch(tr))
    expect(range(ed).text).toBe('One')
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, 2)))
    expect(completionRange(ed.state)).toBeNull()
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, 2, 13)))
    expect(openOnSelection(ed.state, (tr) => ed.view.dispatch(tr))).toBe(false)
  })
})
