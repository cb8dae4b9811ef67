// The body format: Markdown → editor → Markdown gives the same text, editor → Markdown →
// editor gives the same document, and the details of how each construct is written.
import { describe, expect, it } from 'vitest'
import { getSchema } from '@tiptap/core'
import type { Node as PmNode } from '@tiptap/pm/model'
import { bodyCommentIds, bodyExtensions, parseBody, serializeBody } from '../../src/editor'

const schema = getSchema(bodyExtensions())
const parse = (md: string) => parseBody(md, schema)
const ULID = '01ARZ3NDEKTSV4RRFFQ69G5FAV'

// Bodies already in the canonical form the editor writes.
const roundTrips: [string, string][] = [
  ['paragraphs', 'First paragraph, with “quotes” — and a dash.\n\nSecond paragraph.\n'],
  ['headings 1–6', '# One\n\n## Two\n\n### Three\n\n#### Four\n\n##### Five\n\n###### Six\n'],
  ['heading ending in a hash', '# Title \\#\n\n## C#\n'],
  ['emphasis, strong, strike, code', 'An *italic*, a **bold**, a ~~struck~~ and `code` word.\n'],
  ['nested emphasis', '***both*** and *it **bold** it* and **bold *it***\n'],
  ['emphasis inside a word', 'un*believ*able and **half**way\n'],
  ['code spans with back quotes', 'Use ``a`b`` or ``` ``x`` ``` or `` `tick ``\n'],
  ['nested lists', '- one\n  - one a\n    - one a i\n  - one b\n- two\n'],
  ['ordered list with a start', '3. three\n4. four\n5. five\n'],
  ['ordered list from zero', '0. zero\n1. one\n'],
  ['ordered list in a bullet list', '- item\n\n  7. seven\n  8. eight\n'],
  ['list items with two paragraphs', '1. first\n\n   more of the first\n2. second\n'],
  ['two adjacent lists stay two', '- a\n- b\n\n* c\n\n- d\n\n1. x\n\n1) y\n'],
  ['empty list item', '-\n- b\n'],
  ['block quotes', '> Quoted.\n>\n> > Nested.\n>\n> - listed\n'],
  ['fence', '```\nplain code\n```\n'],
  ['fence with a language', '```js\nconst a = 1\n```\n'],
  ['fence around back-quote runs', '`````\na ``` b ```` c\n`````\n'],
  ['empty fence', '```\n```\n'],
  ['fence keeps blank lines', '```\na\n\n\nb\n```\n'],
  ['fence inside a list', '- item\n\n  ```\n  code\n  ```\n- next\n'],
  ['table with alignments', '| Left | Centre | Right | None |\n| :--- | :---: | ---: | --- |\n| a | b | c | d |\n'],
  ['table with pipes and missing cells', '| a \\| b | `x\\|y` |\n| --- | --- |\n| only |  |\n|  | last |\n'],
  ['table with marks and links', '| **bold** | [link](http://example.com) |\n| --- | --- |\n| *it* | ![pic](p.png) |\n'],
  ['images', '![A map of the north](maps/north.png)\n\n![](bare.png "With a title")\n\n![spaced](<my picture.png>)\n'],
  ['wiki links with odd titles', `See <!--wl:${ULID}|The | Pipe *Star* <b>tag</b> -- -> é-->, <!--wl:${ULID}|-->.\n`],
  ['wiki link in marks', `**<!--wl:${ULID}|Bold Link-->** and *<!--wl:${ULID}|x-->*\n`],
  ['comment range across marks', 'Plain <!--c:c1-->text **bold<!--/c:c1--> more** end.\n'],
  ['overlapping comment ranges', '<!--c:a1-->one <!--c:b2-->two<!--/c:a1--> three<!--/c:b2-->\n'],
  ['comment range over a line break', 'a <!--c:x9-->b\\\nc<!--/c:x9--> d\n'],
  ['alignment lines', '<!--align:center-->\n# Centred title\n\n<!--align:right-->\nRight.\n\n<!--align:justify-->\n> Justified quote.\n\n<!--align:left-->\nLeft.\n'],
  ['alignment inside containers', '> <!--align:center-->\n> centred in a quote\n\n- <!--align:right-->\n  right in a list\n'],
  ['hard breaks', 'line one\\\nline two\\\n\\\nafter an empty line\n'],
  ['hard break in emphasis', '*one\\\ntwo*\n'],
  ['escaped line starts', '\\* star\n\n\\# hash\n\n1\\. one\n\n2\\) two\n\n\\- dash\n\n\\+ plus\n\n\\> quote\n\n\\---\n\n\\===\n'],
  ['escaped inline characters', 'a \\*b\\* c, \\_d\\_, \\`e\\`, \\~\\~f\\~\\~, \\\\\\* and \\| pipe\n'],
  ['characters that need no escape', 'snake_case_name, 5 * 3, a ~ b, [sic], x < y, AT&T, 100% and #hashtag\n'],
  ['things that look like links', '[not a link\\](x) and \\<http://example.com> and \\&amp;\n'],
  ['raw HTML stays text', '<b>raw html</b> and <span class="x">span</span> and <br>\n'],
  ['marker-shaped text', '\\<!--c:abc--> and \\<!--wl:x\\|y--> stay text\n'],
  ['leading spaces', '&#32;  indented line\n'],
  ['links and autolinks', '[text](http://example.com "Title") <https://example.com/a?b=c> <me@example.com> [rel](../other.md)\n'],
  ['horizontal rule', 'Before.\n\n---\n\nAfter.\n'],
  ['non-Latin text', 'Él dijo: «¿Qué?» — 東京 — 😀\n'],
]

describe('round trip of each construct', () => {
  it.each(roundTrips)('%s', (_name, md) => {
    const doc = parse(md)
    expect(serializeBody(doc)).toBe(md)
    expect(parse(serializeBody(doc)).eq(doc)).toBe(true)
  })
})

// Other spellings of the same document: read to the canonical form's document.
const otherSpellings: [string, string, string][] = [
  ['underscore emphasis', '_a_ and __b__\n', '*a* and **b**\n'],
  ['loose list', '- a\n\n- b\n', '- a\n- b\n'],
  ['plus and star bullets', '+ a\n+ b\n', '- a\n- b\n'],
  ['parenthesis numbers', '1) a\n2) b\n', '1. a\n2. b\n'],
  ['setext heading', 'Title\n=====\n\nSub\n---\n', '# Title\n\n## Sub\n'],
  ['closing hashes', '## Title ##\n', '## Title\n'],
  ['indented code', '    code\n', '```\ncode\n```\n'],
  ['tilde fence', '~~~\ncode\n~~~\n', '```\ncode\n```\n'],
  ['soft line break', 'one\ntwo\n', 'one two\n'],
  ['two trailing spaces', 'one  \ntwo\n', 'one\\\ntwo\n'],
  ['thematic breaks', '* * *\n\n___\n', '---\n\n---\n'],
  ['no final line break', 'text', 'text\n'],
  ['several final line breaks', 'text\n\n\n', 'text\n'],
  ['CR LF line ends', 'a\r\n\r\nb\r\n', 'a\n\nb\n'],
  ['compact table', '|a|b|\n|:-:|-:|\n|1|\n', '| a | b |\n| :---: | ---: |\n| 1 |  |\n'],
  ['escaped bracket', '\\[x\\](y)\n', '[x\\](y)\n'],
  ['entities', '&copy; &#233; &amp;\n', '© é &\n'],
  ['reference link', '[ref]: http://x.y\n\n[ref]\n', '[ref](http://x.y)\n'],
  ['alignment line before a blank line', '<!--align:center-->\n\nparagraph\n', 'paragraph\n'],
  ['alignment line before a list', '<!--align:center-->\n- item\n', '- item\n'],
  ['unknown alignment', '<!--align:middle-->\ntext\n', '\\<!--align:middle--> text\n'],
  ['unterminated comment range', 'a <!--c:k1-->b\n\nc\n', 'a <!--c:k1-->b<!--/c:k1-->\n\nc\n'],
  ['stray comment end', 'a<!--/c:k1-->b\n', 'ab\n'],
  ['wiki link with a short id', '<!--wl:ABC|title-->\n', '\\<!--wl:ABC\\|title-->\n'],
  ['unsafe link', '[x](javascript:alert(1))\n', '[x\\](javascript:alert(1))\n'],
]

describe('other spellings read to the canonical document', () => {
  it.each(otherSpellings)('%s', (_name, input, canonical) => {
    const doc = parse(input)
    expect(serializeBody(doc)).toBe(canonical)
    expect(doc.eq(parse(canonical))).toBe(true)
  })
})

// ---- documents built in the editor ----

const n = schema.nodes
const m = schema.marks
const text = (t: string, ...marks: string[]) => schema.text(t, marks.map((name) => m[name]!.create()))
const p = (...content: PmNode[]) => n.paragraph!.create(null, content)
const docOf = (...blocks: PmNode[]) => schema.topNodeType.create(null, blocks)
const br = () => n.hardBreak!.create()

describe('writing documents made in the editor', () => {
  it('writes a table padded to its widest row, alignment from the first cell that has one', () => {
    const cell = (content: PmNode[], align: string | null = null, header = false) =>
      (header ? n.tableHeader! : n.tableCell!).create({ align }, p(...content))
    const table = n.table!.create(null, [
      n.tableRow!.create(null, [cell([text('A')], null, true), cell([text('B')], 'right', true)]),
      n.tableRow!.create(null, [cell([text('1')], 'center'), cell([text('x'), br(), text('y | z')], 'left'), cell([text('extra')])]),
      // A cell aligned through its paragraph aligns its column.
      n.tableRow!.create(null, [
        cell([text('only')]),
        cell([]),
        cell([]),
        n.tableCell!.create(null, n.paragraph!.create({ textAlign: 'right' }, text('4th'))),
      ]),
    ])
    expect(serializeBody(docOf(table))).toBe(
      '| A | B |  |  |\n| :---: | ---: | --- | ---: |\n| 1 | x y \\| z | extra |  |\n| only |  |  | 4th |\n',
    )
  })

  it('fences code with one back quote more than its longest run, at least three', () => {
    const code = (t: string) => docOf(n.codeBlock!.create(null, t ? schema.text(t) : null))
    expect(serializeBody(code('a ` b'))).toBe('```\na ` b\n```\n')
    expect(serializeBody(code('```'))).toBe('````\n```\n````\n')
    expect(serializeBody(code('x ``````'))).toBe('```````\nx ``````\n```````\n')
  })

  it('writes a hard break as a backslash and never as trailing spaces', () => {
    const md = serializeBody(docOf(p(text('one  '), br(), text('two'))))
    expect(md).toBe('one  \\\ntwo\n')
    expect(md).not.toMatch(/ \n/)
    // A break at the end of a block has nothing to break; in a heading it becomes a space.
    expect(serializeBody(docOf(p(text('end'), br())))).toBe('end\n')
    expect(serializeBody(docOf(n.heading!.create({ level: 2 }, [text('a'), br(), text('b')])))).toBe('## a b\n')
  })

  it('always ends with one line break; empty paragraphs vanish', () => {
    expect(serializeBody(docOf(p()))).toBe('\n')
    expect(serializeBody(docOf(p(text('a')), p(), p(), p(text('b')), p()))).toBe('a\n\nb\n')
    expect(serializeBody(docOf(p(text('trailing spaces   '))))).toBe('trailing spaces\n')
  })

  it('moves white space at the edge of a mark outside its delimiters', () => {
    const doc = docOf(p(text('a'), text(' bold ', 'bold'), text('c'), text(' ', 'italic'), text('d')))
    expect(serializeBody(doc)).toBe('a **bold** c d\n')
  })

  it('keeps marks next to punctuation and letters that emphasis delimiters could not open or close at', () => {
    const cases = [
      docOf(p(text('a'), text('"quoted"', 'italic'), text('c'))),
      docOf(p(text('bold', 'bold'), text('italic', 'italic'), text('rest'))),
      docOf(p(text('x'), text('(', 'strike'), text('y'))),
      docOf(p(text('¡Hola!', 'italic'), text('dijo'))),
    ]
    for (const doc of cases) expect(parse(serializeBody(doc)).eq(doc), serializeBody(doc)).toBe(true)
    expect(serializeBody(cases[1]!)).toBe('**bold**_italic_&#114;est\n')
  })

  it('writes a wiki link title that cannot end the marker early, and a link without an id as text', () => {
    const wl = (ulid: string, title: string) => n.wikiLink!.create({ ulid, title })
    expect(serializeBody(docOf(p(wl(ULID, 'a-->b\nc'))))).toBe(`<!--wl:${ULID}|a-- >b c-->\n`)
    expect(serializeBody(docOf(p(wl('short', '*t*'))))).toBe('\\*t\\*\n')
  })

  it('writes comment ids only; whether a comment is resolved is not part of the body', () => {
    const c = m.comment!.create({ id: 'k1', resolved: true })
    expect(serializeBody(docOf(p(text('a'), schema.text('b', [c]), text('c'))))).toBe('a<!--c:k1-->b<!--/c:k1-->c\n')
  })

  it('writes the marker before every aligned block and none for an unaligned one', () => {
    const doc = docOf(
      n.paragraph!.create({ textAlign: 'center' }, text('c')),
      n.heading!.create({ level: 1, textAlign: 'justify' }, text('h')),
      n.blockquote!.create({ textAlign: 'right' }, n.paragraph!.create({ textAlign: 'left' }, text('q'))),
      p(text('plain')),
    )
    expect(serializeBody(doc)).toBe(
      '<!--align:center-->\nc\n\n<!--align:justify-->\n# h\n\n<!--align:right-->\n> <!--align:left-->\n> q\n\nplain\n',
    )
  })

  it('escapes a line start after a hard break, not only at the start of the block', () => {
    const doc = docOf(p(text('x'), br(), text('# not a heading'), br(), text('- not a list'), br(), text('   spaced')))
    const md = serializeBody(doc)
    expect(md).toBe('x\\\n\\# not a heading\\\n\\- not a list\\\n&#32;  spaced\n')
    expect(parse(md).eq(doc)).toBe(true)
  })
})

describe('comment ids of a body', () => {
  it('lists the ranges that start in the text, not marker-shaped text or code', () => {
    const body =
      'a <!--c:one-->b<!--/c:one--> <!--/c:ended-->\n\n> <!--c:two-->quoted <!--c:one-->again\n\n' +
      '\\<!--c:escaped--> `<!--c:code-->`\n\n```\n<!--c:fenced-->\n```\n\n| <!--c:cell-->x |\n| --- |\n'
    expect(bodyCommentIds(body)).toEqual(['one', 'two', 'cell'])
  })
})
