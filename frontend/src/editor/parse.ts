// Reads a body (the Markdown stored in a document file) into an editor document.
import type { Token } from 'markdown-it'
import type { Mark, MarkType, Node as PmNode, NodeType, Schema } from '@tiptap/pm/model'
import { ALIGN_TOKEN, COMMENT_TOKEN, WIKI_LINK_TOKEN, bodyReader } from './markdown'

interface Frame {
  type: NodeType
  attrs: Record<string, unknown> | null
  content: PmNode[]
}

const ALIGNABLE = new Set(['paragraph_open', 'heading_open', 'blockquote_open'])

function cellAlign(token: Token): string | null {
  const style = String(token.attrGet('style') ?? '')
  const m = /text-align:\s*(left|center|right)/.exec(style)
  return m ? m[1]! : null
}

function nodeType(schema: Schema, name: string): NodeType {
  const t = schema.nodes[name]
  if (!t) throw new Error(`the body schema has no node "${name}"`)
  return t
}

function markType(schema: Schema, name: string): MarkType {
  const t = schema.marks[name]
  if (!t) throw new Error(`the body schema has no mark "${name}"`)
  return t
}

class DocBuilder {
  private readonly stack: Frame[]
  private readonly n: Record<string, NodeType>
  private readonly m: Record<string, MarkType>

  constructor(private readonly schema: Schema) {
    this.stack = [{ type: schema.topNodeType, attrs: null, content: [] }]
    this.n = {
      paragraph: nodeType(schema, 'paragraph'),
      heading: nodeType(schema, 'heading'),
      blockquote: nodeType(schema, 'blockquote'),
      bulletList: nodeType(schema, 'bulletList'),
      orderedList: nodeType(schema, 'orderedList'),
      listItem: nodeType(schema, 'listItem'),
      codeBlock: nodeType(schema, 'codeBlock'),
      horizontalRule: nodeType(schema, 'horizontalRule'),
      hardBreak: nodeType(schema, 'hardBreak'),
      table: nodeType(schema, 'table'),
      tableRow: nodeType(schema, 'tableRow'),
      tableHeader: nodeType(schema, 'tableHeader'),
      tableCell: nodeType(schema, 'tableCell'),
      wikiLink: nodeType(schema, 'wikiLink'),
      storyImage: nodeType(schema, 'storyImage'),
    }
    this.m = {
      bold: markType(schema, 'bold'),
      italic: markType(schema, 'italic'),
      strike: markType(schema, 'strike'),
      code: markType(schema, 'code'),
      link: markType(schema, 'link'),
      comment: markType(schema, 'comment'),
    }
  }

  private top(): Frame {
    return this.stack[this.stack.length - 1]!
  }

  private open(type: NodeType, attrs: Record<string, unknown> | null = null): void {
    this.stack.push({ type, attrs, content: [] })
  }

  private close(): PmNode {
    const frame = this.stack.pop()!
    const node = frame.type.createAndFill(frame.attrs, frame.content) ?? frame.type.create(frame.attrs, frame.content)
    this.top().content.push(node)
    return node
  }

  private codeText(content: string): string {
    // A code block's text ends with the line break before the closing fence.
    return content.endsWith('\n') ? content.slice(0, -1) : content
  }

  build(tokens: Token[]): PmNode {
    let pendingAlign: { align: string; line: number } | null = null
    for (const token of tokens) {
      if (token.type === ALIGN_TOKEN) {
        pendingAlign = { align: String(token.meta?.align), line: token.map ? token.map[1] : -1 }
        continue
      }
      let align: string | null = null
      if (pendingAlign) {
        if (ALIGNABLE.has(token.type) && token.map && token.map[0] === pendingAlign.line) align = pendingAlign.align
        pendingAlign = null
      }
      switch (token.type) {
        case 'paragraph_open':
          this.open(this.n.paragraph!, align ? { textAlign: align } : null)
          break
        case 'heading_open':
          this.open(this.n.heading!, { level: Number(token.tag.slice(1)) || 1, ...(align ? { textAlign: align } : {}) })
          break
        case 'blockquote_open':
          this.open(this.n.blockquote!, align ? { textAlign: align } : null)
          break
        case 'bullet_list_open':
          this.open(this.n.bulletList!)
          break
        case 'ordered_list_open':
          this.open(this.n.orderedList!, { start: Number(token.attrGet('start') ?? 1) })
          break
        case 'list_item_open':
          this.open(this.n.listItem!)
          break
        case 'table_open':
          this.open(this.n.table!)
          break
        case 'tr_open':
          this.open(this.n.tableRow!)
          break
        case 'th_open':
          this.open(this.n.tableHeader!, { align: cellAlign(token) })
          break
        case 'td_open':
          this.open(this.n.tableCell!, { align: cellAlign(token) })
          break
        case 'paragraph_close':
        case 'heading_close':
        case 'blockquote_close':
        case 'bullet_list_close':
        case 'ordered_list_close':
        case 'list_item_close':
        case 'table_close':
        case 'tr_close':
        case 'th_close':
        case 'td_close':
          this.close()
          break
        case 'fence': {
          const language = token.info.trim().split(/\s+/)[0] || null
          const text = this.codeText(token.content)
          this.top().content.push(this.n.codeBlock!.create({ language }, text ? this.schema.text(text) : null))
          break
        }
        case 'code_block': {
          const text = this.codeText(token.content)
          this.top().content.push(this.n.codeBlock!.create(null, text ? this.schema.text(text) : null))
          break
        }
        case 'hr':
          this.top().content.push(this.n.horizontalRule!.create())
          break
        case 'inline': {
          const frame = this.top()
          const inCell = frame.type === this.n.tableCell || frame.type === this.n.tableHeader
          const inline = this.inline(token.children ?? [])
          if (inCell) frame.content.push(this.n.paragraph!.create(null, inline))
          else frame.content.push(...inline)
          break
        }
        default:
          // thead/tbody wrappers carry nothing the document keeps.
          break
      }
    }
    while (this.stack.length > 1) this.close()
    const root = this.stack[0]!
    return root.type.createAndFill(null, root.content) ?? root.type.create(null, root.content)
  }

  private inline(tokens: Token[]): PmNode[] {
    const out: PmNode[] = []
    const schema = this.schema
    const m = this.m
    let formatting: Mark[] = []
    const comments = new Map<string, Mark>()
    let marks: readonly Mark[] = []
    let dirty = false
    let pending = ''

    const currentMarks = (): readonly Mark[] => {
      if (dirty) {
        let set: readonly Mark[] = []
        for (const mark of formatting) set = mark.addToSet(set)
        for (const mark of comments.values()) set = mark.addToSet(set)
        marks = set
        dirty = false
      }
      return marks
    }
    const flush = () => {
      if (pending) {
        out.push(schema.text(pending, currentMarks()))
        pending = ''
      }
    }
    const changeMarks = (change: () => void) => {
      flush()
      change()
      dirty = true
    }
    const addMark = (mark: Mark) => changeMarks(() => formatting.push(mark))
    const removeMark = (type: MarkType) =>
      changeMarks(() => {
        for (let i = formatting.length - 1; i >= 0; i--) {
          if (formatting[i]!.type === type) {
            formatting = formatting.slice(0, i).concat(formatting.slice(i + 1))
            break
          }
        }
      })

    for (const t of tokens) {
      switch (t.type) {
        case 'text':
        case 'text_special':
          pending += t.content
          break
        case 'softbreak':
          pending += ' '
          break
        case 'hardbreak':
          flush()
          out.push(this.n.hardBreak!.create(null, null, currentMarks()))
          break
        case 'code_inline': {
          flush()
          if (t.content) out.push(schema.text(t.content, m.code!.create().addToSet(currentMarks())))
          break
        }
        case 'em_open':
          addMark(m.italic!.create())
          break
        case 'em_close':
          removeMark(m.italic!)
          break
        case 'strong_open':
          addMark(m.bold!.create())
          break
        case 'strong_close':
          removeMark(m.bold!)
          break
        case 's_open':
          addMark(m.strike!.create())
          break
        case 's_close':
          removeMark(m.strike!)
          break
        case 'link_open':
          addMark(m.link!.create({ href: t.attrGet('href') ?? '', title: t.attrGet('title') || null }))
          break
        case 'link_close':
          removeMark(m.link!)
          break
        case 'image': {
          flush()
          const alt = (t.children ?? []).map(inlineText).join('')
          const attrs = { src: t.attrGet('src') ?? '', alt, title: t.attrGet('title') || null }
          out.push(this.n.storyImage!.create(attrs, null, currentMarks()))
          break
        }
        case WIKI_LINK_TOKEN:
          flush()
          out.push(this.n.wikiLink!.create({ ulid: String(t.meta?.ulid ?? ''), title: String(t.meta?.title ?? '') }, null, currentMarks()))
          break
        case COMMENT_TOKEN: {
          const id = String(t.meta?.id ?? '')
          if (t.meta?.close) {
            if (comments.has(id)) changeMarks(() => comments.delete(id))
          } else if (!comments.has(id)) {
            changeMarks(() => comments.set(id, m.comment!.create({ id })))
          }
          break
        }
        default:
          // Nothing else reaches here with raw HTML off; any other token keeps its text.
          if (t.content) pending += t.content
          break
      }
    }
    flush()
    return out
  }
}

function inlineText(token: Token): string {
  if (token.type === 'softbreak' || token.type === 'hardbreak') return ' '
  if (token.type === 'image') return (token.children ?? []).map(inlineText).join('')
  if (token.type === WIKI_LINK_TOKEN) return String(token.meta?.title ?? '')
  return token.type === 'text' || token.type === 'text_special' || token.type === 'code_inline' ? token.content : ''
}

/**
 * The body read into a document of `schema` (the schema of `bodyExtensions()`). Never fails
 * on odd input: anything the format does not know stays text.
 */
export function parseBody(markdown: string, schema: Schema): PmNode {
  const tokens = bodyReader.parse(markdown, {})
  return new DocBuilder(schema).build(tokens)
}

/** The ids of the comment ranges a body holds, each once, in the order they first start. */
export function bodyCommentIds(markdown: string): string[] {
  const ids = new Set<string>()
  const walk = (tokens: Token[]) => {
    for (const t of tokens) {
      if (t.type === COMMENT_TOKEN && !t.meta?.close) ids.add(String(t.meta?.id ?? ''))
      else if (t.children) walk(t.children)
    }
  }
  walk(bodyReader.parse(markdown, {}))
  return [...ids]
}
