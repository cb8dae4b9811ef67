// Spelling marks: misspelled words of the active language underlined as decorations (class
// `spell-error`); nothing is written into the document. After a change, and when forced, the
// plugin waits until typing pauses, sends the text blocks whose text it has not checked yet in
// one request, and maps the answered code-point offsets back to document positions. Answers are
// kept per language and block text, so a change re-checks only the blocks it touched; a result
// that arrives after a further change is not drawn (the next run draws from the kept answers).
import { Extension, type AnyExtension } from '@tiptap/core'
import type { Node as ProseMirrorNode } from '@tiptap/pm/model'
import { Plugin, PluginKey, type EditorState } from '@tiptap/pm/state'
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view'

/** One misspelled word as the native check answers it (code points of the NFC text). */
export interface Misspelling {
  start: number
  end: number
  word: string
}

export interface SpellingOptions {
  /** Checks text in a language; a failure gives no marks. */
  check(text: string, lang: string): Promise<Misspelling[]>
  /** The active spelling language of the document. */
  language(): string
  /** Words not to mark (added to the dictionary, ignored for the session). */
  hidden(word: string): boolean
  /**
   * Calls `listener` when marks must be redrawn (a word hidden) or, with `recheck`, checked
   * afresh (dictionaries installed or removed, another project's dictionary).
   */
  subscribe?(listener: (recheck: boolean) => void): () => void
  /** Whether marks are drawn at all (default: always). */
  enabled?(): boolean
  /** Pause after the last change before checking, in milliseconds (default 400). */
  delay?: number
}

/** A drawn mark: document range and the word as the check answered it. */
export interface SpellingError {
  from: number
  to: number
  word: string
}

interface PluginState {
  decorations: DecorationSet
}

export const spellingKey = new PluginKey<PluginState>('spelling')

export const SPELLING_DELAY_MS = 400
// Kept answers per view: a long book has thousands of blocks, but not without bound.
const CACHE_LIMIT = 20000
// The separator between blocks in one request: a character that never joins a word.
const SEPARATOR = '\n'

/** A text block's text by code points, with the document position of each code point. */
export interface BlockText {
  text: string
  /** positions[i] is the document position of code point i; one more entry for the end. */
  positions: number[]
}

/**
 * The text of one text block starting at document position `pos`. Inline leaves that are not
 * text (links, images, line breaks) become one separator character each.
 */
export function blockText(block: ProseMirrorNode, pos: number): BlockText {
  let text = ''
  const positions: number[] = []
  let cursor = pos + 1
  block.forEach((child) => {
    if (child.isText) {
      for (const ch of child.text ?? '') {
        positions.push(cursor)
        text += ch
        cursor += ch.length
      }
    } else {
      positions.push(cursor)
      text += child.type.name === 'hardBreak' ? '\n' : '\uFFFC'
      cursor += child.nodeSize
    }
  })
  positions.push(cursor)
  return { text, positions }
}

/** The blocks the marks cover, in document order: every text block except code. */
export function spellingBlocks(doc: ProseMirrorNode): BlockText[] {
  const blocks: BlockText[] = []
  doc.descendants((node, pos) => {
    if (node.isTextblock) {
      if (node.type.spec.code) return false
      blocks.push(blockText(node, pos))
      return false
    }
    return true
  })
  return blocks
}

const codePoints = (s: string): number => {
  let n = 0
  for (const _ of s) n++
  return n
}

/**
 * Maps code-point indexes of the block text normalised to Form C back to indexes of the block
 * text itself (identity for text already in that form, the usual case). Null when the text is
 * too long to map.
 */
export function nfcIndexMap(text: string): ((i: number) => number) | null {
  if (text === text.normalize('NFC')) return (i) => i
  const cps = Array.from(text)
  if (cps.length > 4000) return null
  const toOriginal: number[] = []
  let prefix = ''
  let previous = 0
  for (let i = 0; i < cps.length; i++) {
    prefix += cps[i]
    const len = codePoints(prefix.normalize('NFC'))
    while (previous < len) {
      toOriginal[previous] = i
      previous++
    }
  }
  toOriginal[previous] = cps.length
  return (i) => toOriginal[Math.min(i, toOriginal.length - 1)] ?? cps.length
}

/**
 * Splits the answer for `texts` joined by the separator into one list per text, with offsets
 * relative to that text (all in code points of the normalised texts).
 */
export function splitAnswer(texts: string[], answer: Misspelling[]): Misspelling[][] {
  const starts: number[] = []
  let offset = 0
  for (const t of texts) {
    starts.push(offset)
    offset += codePoints(t.normalize('NFC')) + 1
  }
  const out: Misspelling[][] = texts.map(() => [])
  for (const m of answer) {
    let lo = 0
    let hi = starts.length - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (starts[mid] <= m.start) lo = mid
      else hi = mid - 1
    }
    out[lo].push({ start: m.start - starts[lo], end: m.end - starts[lo], word: m.word })
  }
  return out
}

/** The mark under document position `pos`, if any. */
export function spellingErrorAt(state: EditorState, pos: number): SpellingError | null {
  const set = spellingKey.getState(state)?.decorations
  if (!set) return null
  const found = set.find(pos, pos)
  const hit = found.find((d) => d.from <= pos && pos <= d.to)
  return hit ? { from: hit.from, to: hit.to, word: String(hit.spec.word) } : null
}

class SpellingView {
  private timer: ReturnType<typeof setTimeout> | null = null
  private version = 0
  private destroyed = false
  private readonly cache = new Map<string, Misspelling[]>()
  private readonly unsubscribe: (() => void) | null

  constructor(
    private readonly view: EditorView,
    private readonly options: SpellingOptions,
  ) {
    this.unsubscribe =
      options.subscribe?.((recheck) => {
        if (recheck) this.cache.clear()
        this.schedule(0)
      }) ?? null
    this.schedule(this.delay)
  }

  private get delay(): number {
    return this.options.delay ?? SPELLING_DELAY_MS
  }

  update(view: EditorView, previous: EditorState) {
    if (!view.state.doc.eq(previous.doc)) {
      this.version++
      this.schedule(this.delay)
    }
  }

  destroy() {
    this.destroyed = true
    if (this.timer !== null) clearTimeout(this.timer)
    this.unsubscribe?.()
  }

  /** Forces a check after `delay` (a new document, the language list arriving, a hidden word). */
  schedule(delay: number) {
    if (this.destroyed) return
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = setTimeout(() => {
      this.timer = null
      void this.run()
    }, delay)
  }

  private async run() {
    if (this.destroyed) return
    // Checking in the middle of a composition would draw over text the input method still holds.
    if (this.view.composing) {
      this.schedule(this.delay)
      return
    }
    if (this.options.enabled && !this.options.enabled()) {
      this.draw(DecorationSet.empty)
      return
    }
    const version = this.version
    const lang = this.options.language()
    const blocks = spellingBlocks(this.view.state.doc)
    const keyOf = (text: string) => `${lang}\u0000${text}`
    const pending = [...new Set(blocks.map((b) => b.text))].filter(
      (text) => /\p{L}/u.test(text) && !this.cache.has(keyOf(text)),
    )
    if (pending.length > 0) {
      let answer: Misspelling[] | null = null
      try {
        answer = await this.options.check(pending.join(SEPARATOR), lang)
      } catch {
        answer = null
      }
      if (this.destroyed) return
      if (answer) {
        if (this.cache.size + pending.length > CACHE_LIMIT) this.cache.clear()
        splitAnswer(pending, answer).forEach((list, i) => this.cache.set(keyOf(pending[i]), list))
      }
    }
    // Another change came in meanwhile: its own run draws.
    if (version !== this.version || this.options.language() !== lang) return
    this.draw(this.decorate(blocks, (text) => this.cache.get(keyOf(text)) ?? []))
  }

  private decorate(blocks: BlockText[], answerOf: (text: string) => Misspelling[]): DecorationSet {
    const decorations: Decoration[] = []
    for (const block of blocks) {
      const found = answerOf(block.text)
      if (found.length === 0) continue
      const map = nfcIndexMap(block.text)
      if (!map) continue
      for (const m of found) {
        if (this.options.hidden(m.word)) continue
        const from = block.positions[map(m.start)]
        const to = block.positions[map(m.end)]
        if (from === undefined || to === undefined || to <= from) continue
        decorations.push(Decoration.inline(from, to, { class: 'spell-error', 'data-word': m.word }, { word: m.word }))
      }
    }
    return decorations.length ? DecorationSet.create(this.view.state.doc, decorations) : DecorationSet.empty
  }

  private draw(decorations: DecorationSet) {
    if (this.destroyed) return
    const current = spellingKey.getState(this.view.state)?.decorations
    if (decorations === DecorationSet.empty && current === DecorationSet.empty) return
    this.view.dispatch(this.view.state.tr.setMeta(spellingKey, { decorations }).setMeta('addToHistory', false))
  }
}

/** The ProseMirror plugin of the spelling marks. */
export function spellingPlugin(options: SpellingOptions): Plugin<PluginState> {
  return new Plugin<PluginState>({
    key: spellingKey,
    state: {
      init: () => ({ decorations: DecorationSet.empty }),
      apply(tr, value) {
        const next = tr.getMeta(spellingKey) as PluginState | undefined
        if (next) return next
        return tr.docChanged ? { decorations: value.decorations.map(tr.mapping, tr.doc) } : value
      },
    },
    props: {
      decorations: (state) => spellingKey.getState(state)?.decorations,
    },
    view: (view) => new SpellingView(view, options),
  })
}

/** The spelling marks as an editor extension. */
export function spellingExtension(options: SpellingOptions): AnyExtension {
  return Extension.create({
    name: 'spelling',
    addProseMirrorPlugins: () => [spellingPlugin(options)],
  })
}
