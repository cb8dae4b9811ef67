// The schema of a document body: every node and mark the body format can store, and
// nothing it cannot (no underline, no raw HTML). Pasted HTML is read into these nodes.
import { Mark, Node, mergeAttributes, type AnyExtension } from '@tiptap/core'
import { StarterKit } from '@tiptap/starter-kit'
import { TextAlign } from '@tiptap/extension-text-align'
import { Table, TableCell, TableHeader, TableRow } from '@tiptap/extension-table'

export const ALIGNMENTS = ['left', 'center', 'right', 'justify'] as const
export type Alignment = (typeof ALIGNMENTS)[number]

/** Block types that carry an alignment. */
export const ALIGNABLE_TYPES = ['paragraph', 'heading', 'blockquote'] as const

const ULID_RE = /^[A-Za-z0-9]{26}$/

/** A link to another binder node, shown by its title; stored as `<!--wl:ULID|title-->`. */
export const WikiLink = Node.create({
  name: 'wikiLink',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  draggable: false,

  addAttributes() {
    return {
      ulid: {
        default: '',
        parseHTML: (el: HTMLElement) => el.getAttribute('data-ulid') ?? '',
        renderHTML: (attrs: Record<string, unknown>) => ({ 'data-ulid': String(attrs.ulid ?? '') }),
      },
      title: {
        default: '',
        parseHTML: (el: HTMLElement) => el.getAttribute('data-title') ?? el.textContent ?? '',
        renderHTML: (attrs: Record<string, unknown>) => ({ 'data-title': String(attrs.title ?? '') }),
      },
    }
  },

  parseHTML() {
    return [
      {
        tag: 'span[data-wiki-link]',
        getAttrs: (el) => (ULID_RE.test((el as HTMLElement).getAttribute('data-ulid') ?? '') ? null : false),
      },
    ]
  },

  renderHTML({ node, HTMLAttributes }) {
    // The title is a text child, never markup.
    return ['span', mergeAttributes({ 'data-wiki-link': '', class: 'wiki-link' }, HTMLAttributes), String(node.attrs.title ?? '')]
  },

  renderText({ node }) {
    return String(node.attrs.title ?? '')
  },
})

/**
 * A comment's range in the text. Several comments may cover the same text, so the mark does
 * not exclude itself; typing at its edge does not extend it. `resolved` only changes how the
 * range is drawn: the comment store knows it, the body does not.
 */
export const CommentMark = Mark.create({
  name: 'comment',
  inclusive: false,
  excludes: '',
  spanning: true,

  addAttributes() {
    return {
      id: {
        default: '',
        parseHTML: (el: HTMLElement) => el.getAttribute('data-comment-id') ?? '',
        renderHTML: (attrs: Record<string, unknown>) => ({ 'data-comment-id': String(attrs.id ?? '') }),
      },
      resolved: {
        default: false,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-resolved') === 'true',
        renderHTML: (attrs: Record<string, unknown>) => (attrs.resolved ? { 'data-resolved': 'true' } : {}),
      },
    }
  },

  parseHTML() {
    return [{ tag: 'span[data-comment-id]' }]
  },

  renderHTML({ mark, HTMLAttributes }) {
    const cls = mark.attrs.resolved ? 'comment-mark comment-resolved' : 'comment-mark'
    return ['span', mergeAttributes({ class: cls }, HTMLAttributes), 0]
  },
})

export interface StoryImageOptions {
  /** Turns the address stored in the body into one the page can load. */
  resolveSrc: (src: string) => string
}

/**
 * A picture in the text, stored as a Markdown image. The page shows the resolved address;
 * the stored one travels in `data-src` so that copy and paste keep it.
 */
export const StoryImage = Node.create<StoryImageOptions>({
  name: 'storyImage',
  group: 'inline',
  inline: true,
  atom: true,
  draggable: true,

  addOptions() {
    return { resolveSrc: (src: string) => src }
  },

  addAttributes() {
    return {
      src: { default: '', parseHTML: (el: HTMLElement) => el.getAttribute('data-src') ?? el.getAttribute('src') ?? '', renderHTML: () => ({}) },
      alt: { default: '', parseHTML: (el: HTMLElement) => el.getAttribute('alt') ?? '', renderHTML: () => ({}) },
      title: { default: null, parseHTML: (el: HTMLElement) => el.getAttribute('title'), renderHTML: () => ({}) },
    }
  },

  parseHTML() {
    return [{ tag: 'img[src]' }]
  },

  renderHTML({ node }) {
    const src = String(node.attrs.src ?? '')
    const attrs: Record<string, string> = {
      class: 'story-image',
      src: this.options.resolveSrc(src),
      'data-src': src,
      alt: String(node.attrs.alt ?? ''),
    }
    if (node.attrs.title != null) attrs.title = String(node.attrs.title)
    return ['img', attrs]
  },

  renderText({ node }) {
    return String(node.attrs.alt ?? '')
  },
})

const SCHEME_RE = /^[a-z][a-z0-9+.-]*:/i

/** Links may point to the web, to mail, or to a relative address; nothing else is rendered. */
export function isAllowedLink(url: string): boolean {
  const clean = url.replace(/[\u0000-\u0020\u007f-\u00a0\u1680\u180e\u2000-\u2029\u205f\u3000]/g, '')
  return !SCHEME_RE.test(clean) || /^(https?|mailto):/i.test(clean)
}

// Pipe tables hold one line of text per cell.
const BodyTableCell = TableCell.extend({ content: 'paragraph+' })
const BodyTableHeader = TableHeader.extend({ content: 'paragraph+' })

export interface BodyExtensionOptions {
  /** See `StoryImageOptions.resolveSrc`. */
  resolveImageSrc?: (src: string) => string
}

/** The extensions of the body schema, in a fixed order. */
export function bodyExtensions(options: BodyExtensionOptions = {}): AnyExtension[] {
  return [
    StarterKit.configure({
      heading: { levels: [1, 2, 3, 4, 5, 6] },
      underline: false,
      link: {
        openOnClick: false,
        enableClickSelection: false,
        autolink: true,
        linkOnPaste: true,
        HTMLAttributes: { target: null, rel: 'noopener noreferrer nofollow', class: null },
        isAllowedUri: (url) => isAllowedLink(url),
      },
      undoRedo: { depth: 100, newGroupDelay: 500 },
    }),
    TextAlign.configure({ types: [...ALIGNABLE_TYPES], alignments: [...ALIGNMENTS], defaultAlignment: null }),
    Table.configure({ resizable: false, allowTableNodeSelection: false }),
    TableRow,
    BodyTableHeader,
    BodyTableCell,
    WikiLink,
    CommentMark,
    StoryImage.configure(options.resolveImageSrc ? { resolveSrc: options.resolveImageSrc } : {}),
  ]
}
