// Grammar marks: each text block is checked on its own, one after another, a pause after the
// last change; answers are kept per language and block text, so a change re-checks only the
// blocks it touched (and inserted or removed blocks move no answers). Marks have the class
// `grammar-error` with the original text and the first suggestion.
import { Extension, type AnyExtension } from '@tiptap/core'
import { Plugin, PluginKey } from '@tiptap/pm/state'
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view'
import { docText } from './plugin'

/** One grammar problem in a block, in code points of the block text. */
export interface GrammarMatch {
  start: number
  end: number
  original: string
  suggestion: string
}

export interface GrammarOptions {
  /** Checks one block's text; a rejection is logged and gives no matches. */
  check(text: string, lang: string): Promise<GrammarMatch[]>
  language(): string
  enabled(): boolean
  /** Originals ignored for the session. */
  ignored(original: string): boolean
  warn(message: string): void
  /** `listener(true)` forgets the kept answers (the server became ready); false redraws. */
  subscribe?(listener: (recheck: boolean) => void): () => void
  delay?: number
}

export const GRAMMAR_DELAY_MS = 400
const CACHE_LIMIT = 20000

export const grammarKey = new PluginKey<DecorationSet>('grammar')

/** UTF-16 index of each code point of `text`, with one more entry for the end. */
export function codePointUnits(text: string): number[] {
  const out: number[] = []
  let i = 0
  for (const ch of text) {
    out.push(i)
    i += ch.length
  }
  out.push(i)
  return out
}

/** The text of a failing block's log line: its index, the error's kind and the first 80 characters. */
export function blockErrorMessage(index: number, text: string, err: unknown): string {
  const record = (typeof err === 'object' && err !== null ? err : {}) as { kind?: unknown; message?: unknown }
  const kind = typeof record.kind === 'string' ? record.kind : 'unknown'
  const message = typeof record.message === 'string' ? record.message : err instanceof Error ? err.message : String(err)
  const head = Array.from(text).slice(0, 80).join('')
  return `block check error (idx=${index}, kind=${kind}, text="${head}"): ${message}`
}

class GrammarView {
  private timer: ReturnType<typeof setTimeout> | null = null
  private version = 0
  private running = false
  private again = false
  private destroyed = false
  private readonly cache = new Map<string, GrammarMatch[]>()
  private readonly unsubscribe: (() => void) | null

  constructor(
    private readonly view: EditorView,
    private readonly options: GrammarOptions,
  ) {
    this.unsubscribe =
      options.subscribe?.((recheck) => {
        if (recheck) this.cache.clear()
        this.schedule(0)
      }) ?? null
    this.schedule(this.delay)
  }

  private get delay() {
    return this.options.delay ?? GRAMMAR_DELAY_MS
  }

  update(view: EditorView, previous: { doc: unknown }) {
    if (view.state.doc !== previous.doc) {
      this.version++
      this.schedule(this.delay)
    }
  }

  destroy() {
    this.destroyed = true
    if (this.timer !== null) clearTimeout(this.timer)
    this.unsubscribe?.()
  }

  private schedule(delay: number) {
    if (this.destroyed) return
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = setTimeout(() => {
      this.timer = null
      void this.run()
    }, delay)
  }

  private async run() {
    // One batch at a time: a request meanwhile runs after it.
    if (this.running) {
      this.again = true
      return
    }
    if (this.destroyed) return
    if (this.view.composing) {
      this.schedule(this.delay)
      return
    }
    if (!this.options.enabled()) {
      this.draw(DecorationSet.empty)
      return
    }
    this.running = true
    try {
      const version = this.version
      const lang = this.options.language()
      const text = docText(this.view.state.doc)
      const blocks = text.model.blocks
      const keyOf = (t: string) => `${lang}\u0000${t}`
      for (let i = 0; i < blocks.length; i++) {
        const block = blocks[i]
        if (block.skipped || this.cache.has(keyOf(block.text))) continue
        let matches: GrammarMatch[] = []
        if (block.text.trim() !== '') {
          try {
            const answer = await this.options.check(block.text, lang)
            matches = Array.isArray(answer) ? answer : []
          } catch (err) {
            this.options.warn(blockErrorMessage(i, block.text, err))
          }
        }
        if (this.destroyed) return
        if (this.cache.size >= CACHE_LIMIT) this.cache.clear()
        this.cache.set(keyOf(block.text), matches)
        // The text changed meanwhile: the answers so far are kept, the next run draws.
        if (version !== this.version || lang !== this.options.language()) return
      }
      const decorations: Decoration[] = []
      blocks.forEach((block, i) => {
        if (block.skipped) return
        const found = this.cache.get(keyOf(block.text))
        if (!found?.length) return
        const units = codePointUnits(block.text)
        const positions = text.positions[i]
        for (const m of found) {
          if (this.options.ignored(m.original)) continue
          const from = positions[units[Math.min(m.start, units.length - 1)]]
          const to = positions[units[Math.min(m.end, units.length - 1)]]
          if (from === undefined || to === undefined || to <= from) continue
          decorations.push(
            Decoration.inline(
              from,
              to,
              {
                class: 'grammar-error',
                'data-word': m.original,
                'data-suggestion': m.suggestion,
                'data-analysis-kind': 'grammar',
                'data-analysis-group': `grammar:${from}`,
                'data-analysis-params': JSON.stringify({ word: m.original, suggestion: m.suggestion }),
              },
              { original: m.original, suggestion: m.suggestion, tooltip: { kind: 'grammar', params: { word: m.original, suggestion: m.suggestion } } },
            ),
          )
        }
      })
      this.draw(decorations.length ? DecorationSet.create(this.view.state.doc, decorations) : DecorationSet.empty)
    } finally {
      this.running = false
      if (this.again) {
        this.again = false
        this.schedule(this.delay)
      }
    }
  }

  private draw(set: DecorationSet) {
    if (this.destroyed) return
    const current = grammarKey.getState(this.view.state)
    if (set === DecorationSet.empty && current === DecorationSet.empty) return
    this.view.dispatch(this.view.state.tr.setMeta(grammarKey, set).setMeta('addToHistory', false))
  }
}

/** The grammar mark under `pos`, if any. */
export function grammarErrorAt(
  state: import('@tiptap/pm/state').EditorState,
  pos: number,
): { from: number; to: number; original: string; suggestion: string } | null {
  const set = grammarKey.getState(state)
  const hit = set?.find(pos, pos).find((d) => d.from <= pos && pos <= d.to)
  return hit ? { from: hit.from, to: hit.to, original: String(hit.spec.original), suggestion: String(hit.spec.suggestion) } : null
}

export function grammarExtension(options: GrammarOptions): AnyExtension {
  return Extension.create({
    name: 'grammar',
    addProseMirrorPlugins: () => [
      new Plugin<DecorationSet>({
        key: grammarKey,
        state: {
          init: () => DecorationSet.empty,
          apply(tr, value) {
            const next = tr.getMeta(grammarKey) as DecorationSet | undefined
            if (next) return next
            return tr.docChanged ? value.map(tr.mapping, tr.doc) : value
          },
        },
        props: { decorations: (state) => grammarKey.getState(state) },
        view: (view) => new GrammarView(view, options),
      }),
    ],
  })
}
