// The editor core in a headless editor: edits serialise the same as a fresh document,
// live-count text, and pasted HTML landing in the body's own nodes (never raw HTML).
import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { Node as PmNode } from '@tiptap/pm/model'
import { bodyExtensions, countWords, parseBody, plainText, serializeBlocks, serializeBody } from '../../src/editor'

// jsdom lays nothing out; ProseMirror asks for rectangles when it scrolls to the selection.
const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) })
Range.prototype.getBoundingClientRect = rect as unknown as Range['getBoundingClientRect']
Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']
Element.prototype.scrollIntoView = () => {}
// Pasting builds a paste event when it is given none.
const g = globalThis as Record<string, unknown>
g.ClipboardEvent ??= class extends Event {}

const ULID = '01ARZ3NDEKTSV4RRFFQ69G5FAV'
let editor: Editor | null = null

function makeEditor(body: string): Editor {
  const element = document.createElement('div')
  document.body.appendChild(element)
  editor = new Editor({ element, extensions: bodyExtensions() })
  const doc = parseBody(body, editor.schema)
  editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, doc.content))
  return editor
}

/** The body of a copy of the document made of new nodes, so nothing cached applies. */
function fresh(ed: Editor): string {
  return serializeBody(PmNode.fromJSON(ed.schema, ed.state.doc.toJSON()))
}

/** Runs each named edit in turn: each changes the body, which is then written as a fresh copy's. */
function expectEachEditWrittenAsAFreshDocument(ed: Editor, edits: [string, () => void][]) {
  for (const [name, edit] of edits) {
    const before = serializeBody(ed.state.doc)
    edit()
    const after = serializeBody(ed.state.doc)
    expect(after, name).not.toBe(before)
    expect(after, name).toBe(fresh(ed))
  }
}

afterEach(() => {
  editor?.destroy()
  editor = null
  document.body.innerHTML = ''
})

describe('serialising while the writer edits', () => {
  it('matches a fresh document after each kind of edit', () => {
    const ed = makeEditor('# Title\n\n- a\n- b\n\nBetween.\n\n- c\n\n| x | y |\n| --- | --- |\n| 1 | 2 |\n\nEnd *here*.\n')
    expect(serializeBody(ed.state.doc)).toBe(fresh(ed))
    const posOf = (needle: string) => {
      let found = -1
      ed.state.doc.descendants((node, pos) => {
        if (found < 0 && node.isText && node.text!.includes(needle)) found = pos + node.text!.indexOf(needle)
        return found < 0
      })
      return found
    }
    const edits: [string, () => void][] = [
      ['typing in a heading', () => ed.view.dispatch(ed.state.tr.insertText('!', posOf('Title') + 5))],
      ['typing in a list item', () => ed.view.dispatch(ed.state.tr.insertText('*', posOf('b') + 1))],
      ['typing in a table cell', () => ed.view.dispatch(ed.state.tr.insertText('|', posOf('2') + 1))],
      ['making text bold', () => ed.view.dispatch(ed.state.tr.addMark(posOf('End'), posOf('End') + 3, ed.schema.marks.bold!.create()))],
      [
        'removing the paragraph between two lists',
        () => {
          const from = posOf('Between.') - 1
          ed.view.dispatch(ed.state.tr.delete(from, from + 'Between.'.length + 2))
        },
      ],
      ['aligning a paragraph', () => ed.chain().setTextSelection(posOf('End')).setTextAlign('center').run()],
    ]
    expectEachEditWrittenAsAFreshDocument(ed, edits)
    // Two lists that became neighbours are written with different markers so they stay two.
    expect(serializeBody(ed.state.doc)).toContain('- b\\*\n\n* c\n')
    expect(serializeBody(ed.state.doc)).toContain('<!--align:center-->\n**End** *here*.\n')
  })

  it('matches a fresh document after edits anywhere in a long chapter', () => {
    // Blocks 31 and 32 are two lists side by side, 64 to 66 two lists with a paragraph between.
    const blocks = Array.from({ length: 150 }, (_, i) => `Block ${i} *of* the chapter.`)
    blocks[31] = '- a\n- b'
    blocks[32] = '* c\n* d'
    blocks[64] = '1. one'
    blocks[65] = 'Between.'
    blocks[66] = '1. two'
    const ed = makeEditor(blocks.join('\n\n') + '\n')
    expect(serializeBody(ed.state.doc)).toBe(fresh(ed))
    expect(serializeBody(ed.state.doc)).toContain('- a\n- b\n\n* c\n* d\n')
    const startOf = (index: number) => {
      let pos = 0
      for (let i = 0; i < index; i++) pos += ed.state.doc.child(i).nodeSize
      return pos
    }
    const textIn = (index: number) => startOf(index) + 1
    const edits: [string, () => void][] = [
      ['typing in the first block', () => ed.view.dispatch(ed.state.tr.insertText('!', textIn(0) + 3))],
      ['typing in the last block', () => ed.view.dispatch(ed.state.tr.insertText('!', textIn(149) + 3))],
      ['typing in a list next to another list', () => ed.view.dispatch(ed.state.tr.insertText('x', textIn(31) + 2))],
      [
        'the list before the other list becoming a paragraph',
        () => {
          const from = startOf(31)
          ed.view.dispatch(ed.state.tr.replaceWith(from, from + ed.state.doc.child(31).nodeSize, ed.schema.nodes.paragraph!.create(null, ed.schema.text('Plain.'))))
        },
      ],
      [
        'emptying the paragraph between two lists',
        () => {
          const from = textIn(65)
          ed.view.dispatch(ed.state.tr.delete(from, from + ed.state.doc.child(65).content.size))
        },
      ],
      ['a block added at the start', () => ed.view.dispatch(ed.state.tr.insert(0, ed.schema.nodes.paragraph!.create(null, ed.schema.text('New first.'))))],
      ['a block removed in the middle', () => ed.view.dispatch(ed.state.tr.delete(startOf(90), startOf(91)))],
      ['a paragraph split in two', () => ed.view.dispatch(ed.state.tr.split(textIn(120) + 5))],
      ['two paragraphs joined', () => ed.view.dispatch(ed.state.tr.join(startOf(100)))],
    ]
    expectEachEditWrittenAsAFreshDocument(ed, edits)
    // Lists that became neighbours are told apart; a list that no longer follows one is written plainly.
    expect(serializeBody(ed.state.doc)).toContain('1. one\n\n1) two\n')
    expect(serializeBody(ed.state.doc)).toContain('Plain.\n\n- c\n- d\n')
  })

  it('writes any run of top-level blocks as a body of its own', () => {
    const ed = makeEditor('One.\n\nTwo *it*.\n\nThree.\n')
    const blocks: PmNode[] = []
    ed.state.doc.forEach((b) => blocks.push(b))
    expect(serializeBlocks(blocks.slice(1))).toBe('Two *it*.\n\nThree.\n')
    expect(serializeBlocks([])).toBe('\n')
  })
})

describe('plain text for live counts', () => {
  it('joins block texts with line breaks, breaks as line breaks, wiki links by title', () => {
    const ed = makeEditor(
      `# Chapter One\n\nShe said <!--wl:${ULID}|Mara Lopez--> was *late*.\\\nAgain.\n\n- one item\n\n![a picture](p.png)\n\n| a | b |\n| --- | --- |\n| c | d |\n`,
    )
    const text = plainText(ed.state.doc)
    // The picture's paragraph is an empty line; the paragraph kept after the table another.
    expect(text).toBe('Chapter One\nShe said Mara Lopez was late.\nAgain.\none item\n\na\nb\nc\nd\n')
    expect(countWords(text)).toBe(15)
    ed.view.dispatch(ed.state.tr.insertText(' more', 'Chapter One'.length + 1))
    expect(plainText(ed.state.doc).split('\n')[0]).toBe('Chapter One more')
  })
})

describe('pasted and rendered HTML', () => {
  it('reads pasted HTML into the body nodes; unknown markup keeps only its text', () => {
    const ed = makeEditor('')
    ed.view.pasteHTML(
      '<h2 style="text-align:center">Head</h2><p>Some <u>under</u> <b>bold</b> <font color="red">red</font>' +
        '<script>window.__pwned = 1</script> <a href="javascript:alert(1)">bad</a> <a href="https://x.y">good</a> ' +
        `<span data-wiki-link data-ulid="${ULID}" data-title="Mara">Mara</span></p>` +
        '<div onclick="x()">a div</div><table><tr><th style="text-align:right">h</th></tr><tr><td>c</td></tr></table>' +
        '<img src="pic.png" alt="A pic">',
    )
    const body = serializeBody(ed.state.doc)
    expect(body).toBe(
      '<!--align:center-->\n## Head\n\nSome under **bold** red bad [good](https://x.y) ' +
        `<!--wl:${ULID}|Mara-->\n\na div\n\n| h |\n| ---: |\n| c |\n\n![A pic](pic.png)\n`,
    )
    expect((window as unknown as Record<string, unknown>).__pwned).toBeUndefined()
  })

  it('renders titles, text and links as text and safe attributes, never as markup', () => {
    const ed = makeEditor(
      `<img src=x onerror=alert(1)> <!--wl:${ULID}|<img src=x onerror=alert(2)>--> [a](https://x.y) <!--c:k1-->noted<!--/c:k1-->\n`,
    )
    const root = ed.view.dom
    expect(root.querySelector('img.story-image, img[onerror]')).toBeNull()
    const wiki = root.querySelector('span[data-wiki-link]')!
    expect(wiki.textContent).toBe('<img src=x onerror=alert(2)>')
    expect(wiki.getAttribute('data-ulid')).toBe(ULID)
    const link = root.querySelector('a')!
    expect(link.getAttribute('href')).toBe('https://x.y')
    expect(link.getAttribute('target')).toBeNull()
    expect(root.querySelector('span[data-comment-id="k1"]')!.textContent).toBe('noted')
    expect(root.textContent).toContain('<img src=x onerror=alert(1)>')
  })

  it('draws a resolved comment differently and keeps an image address through copy and paste', () => {
    const element = document.createElement('div')
    document.body.appendChild(element)
    editor = new Editor({ element, extensions: bodyExtensions({ resolveImageSrc: (src) => `asset://project/${src}` }) })
    const ed = editor
    const doc = parseBody('![pic](img/p.png) <!--c:k1-->text<!--/c:k1-->\n', ed.schema)
    ed.view.dispatch(ed.state.tr.replaceWith(0, ed.state.doc.content.size, doc.content))
    const img = ed.view.dom.querySelector('img.story-image')!
    expect(img.getAttribute('src')).toBe('asset://project/img/p.png')
    ed.view.dispatch(
      ed.state.tr.addMark(1, ed.state.doc.content.size - 1, ed.schema.marks.comment!.create({ id: 'k1', resolved: true })),
    )
    expect(ed.view.dom.querySelector('span.comment-resolved')).not.toBeNull()
    // The clipboard carries the rendered HTML; pasting it back must keep the stored address.
    const html = ed.getHTML()
    ed.commands.clearContent()
    ed.view.pasteHTML(html)
    expect(serializeBody(ed.state.doc)).toContain('![pic](img/p.png)')
  })
})
