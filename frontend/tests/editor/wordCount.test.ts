// One word count for every view: the editor counts the body it saves by the rule the native
// side counts files by (statistics, the home card, the stored counts of cards, the outliner and
// the header). The cases are shared with the native tests.
import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { getSchema } from '@tiptap/core'
import { bodyExtensions, parseBody, serializeBody } from '../../src/editor'
import { bodyWordCount, bodyWordCounter, countedLines, fileWordCount } from '../../src/editor/wordCount'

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

  it('counts the same paragraph by paragraph while the text changes', () => {
    const count = bodyWordCounter()
    // Every shared case after every other, twice over: what one body left behind never counts for the next.
    for (const round of [1, 2]) {
      for (const c of fixture.cases) expect(count(c.body), `${c.name}, round ${round}`).toBe(c.words)
    }
    const paragraphs = ['# The *first* chapter', 'It rained on the <!--wl:01ARZ3NDEKTSV4RRFFQ69G5FAV|Old Mill--> all day.', '- a list\n- of two', '> quoted words\n>\n> more', '* * *', 'The end came\nsoftly.']
    const bodies = [
      paragraphs.join('\n\n') + '\n',
      // A word typed into one paragraph, a paragraph split, two joined, one added twice.
      [paragraphs[0], paragraphs[1] + ' Again', ...paragraphs.slice(2)].join('\n\n') + '\n',
      [paragraphs[0], 'It rained', 'on the mill.', ...paragraphs.slice(2)].join('\n\n') + '\n',
      [paragraphs[0], 'It rained on the mill.', ...paragraphs.slice(2), 'The end came softly.', 'The end came softly.'].join('\n\n') + '\n',
      // A fence opened before the paragraphs hides them, and shows them again once it is closed or gone.
      ['```', ...paragraphs].join('\n\n') + '\n',
      ['```', paragraphs[0], '```', ...paragraphs.slice(1)].join('\n\n') + '\n',
      ['~~~', ...paragraphs, '~~~'].join('\n\n') + '\n',
      paragraphs.join('\n\n') + '\n',
      paragraphs.join('\r\n\r\n') + '\r\n',
      paragraphs.join('\n\n\n\n'),
      '',
    ]
    for (const [i, body] of bodies.entries()) expect(count(body), `body ${i}`).toBe(bodyWordCount(body))
    expect(count(bodies[3]!)).toBe(27)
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
