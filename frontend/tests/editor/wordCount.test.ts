// One word count for every view: the editor counts the body it saves by the rule the native
// side counts files by (statistics, the home card, the stored counts of cards, the outliner and
// the header). The cases are shared with the native tests.
import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { getSchema } from '@tiptap/core'
import { bodyExtensions, parseBody, serializeBody } from '../../src/editor'
import { bodyWordCount, countedLines, fileWordCount } from '../../src/editor/wordCount'

interface Case {
  name: string
  body: string
  words: number
  fileOnly?: boolean
}

// The shared cases live beside the native tests' fixtures, at the top of the repository.
const fixturePath = decodeURIComponent(new URL(import.meta.url).pathname).replace(/frontend\/tests\/editor\/wordCount\.test\.ts$/, 'tests/fixtures/word-counts.json')
const fixture = JSON.parse(readFileSync(fixturePath, 'utf8')) as {
  cases: Case[]
}
const schema = getSchema(bodyExtensions())

describe('the word count of a document', () => {
  it.each(fixture.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    expect(bodyWordCount(c.body)).toBe(c.words)
    expect(fileWordCount(`---\nid: x\nsynopsis: many words here\n---\n${c.body}`)).toBe(c.words)
    // What the editor shows and saves again counts the same.
    if (!c.fileOnly) expect(bodyWordCount(serializeBody(parseBody(c.body, schema)))).toBe(c.words)
  })

  it('keeps one counted line for each line of the body', () => {
    expect(countedLines('## Arrival\n\nIt *rained*.\n> > We [waited](x).\n```\ncode\n```\n')).toEqual([
      'Arrival',
      '',
      'It rained.',
      'We waited.',
      '',
      '',
      '',
    ])
  })
})
