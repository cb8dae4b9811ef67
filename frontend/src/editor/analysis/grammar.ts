// Grammar marks: each text block is checked on its own, one after another, a pause after the
// last change; answers are kept per language and block text, so a change re-checks only the
// blocks it touched (and inserted or removed blocks move no answers). Marks have the class
// `grammar-error` with the original text and the first suggestion.
import type { AnyExtension } from '@tiptap/core'
import { PluginKey } from '@tiptap/pm/state'
import type { Decoration } from '@tiptap/pm/view'
import { blockChecker, checkerExtension, checkerMark, type Checker, type CheckerState } from '../checker'
import { docText, unitPosition } from './plugin'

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

export const grammarKey = new PluginKey<CheckerState>('grammar')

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

/** The checker of the grammar marks; the answers it keeps belong to one editor. */
function grammarChecker(options: GrammarOptions): Checker {
  return blockChecker<GrammarMatch[]>({
    key: grammarKey,
    lane: 'grammar',
    delay: options.delay ?? GRAMMAR_DELAY_MS,
    subscribe: options.subscribe,
    async run({ view, stale }, answers) {
      if (!options.enabled()) return { decorations: [], span: null }
      const lang = options.language()
      const text = docText(view.state.doc)
      const blocks = text.model.blocks
      for (let i = 0; i < blocks.length; i++) {
        const block = blocks[i]
        if (block.skipped || answers.has(lang, block.text)) continue
        let matches: GrammarMatch[] = []
        if (block.text.trim() !== '') {
          try {
            const answer = await options.check(block.text, lang)
            matches = Array.isArray(answer) ? answer : []
          } catch (err) {
            options.warn(blockErrorMessage(i, block.text, err))
          }
        }
        answers.keep(lang, [[block.text, matches]])
        // The text changed meanwhile: the answers so far are kept, the next run draws.
        if (stale() || lang !== options.language()) return 'stale'
      }
      const decorations: Decoration[] = []
      blocks.forEach((block, i) => {
        if (block.skipped) return
        const found = answers.get(lang, block.text)
        if (!found?.length) return
        const units = codePointUnits(block.text)
        for (const m of found) {
          if (options.ignored(m.original)) continue
          const from = unitPosition(text, i, units[Math.min(m.start, units.length - 1)])
          const to = unitPosition(text, i, units[Math.min(m.end, units.length - 1)])
          if (from === undefined || to === undefined || to <= from) continue
          decorations.push(
            checkerMark(
              'grammar',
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
      return { decorations, span: null }
    },
  })
}

/** The grammar mark under `pos`, if any. */
export function grammarErrorAt(
  state: import('@tiptap/pm/state').EditorState,
  pos: number,
): { from: number; to: number; original: string; suggestion: string } | null {
  const set = grammarKey.getState(state)?.decorations
  const hit = set?.find(pos, pos).find((d) => d.from <= pos && pos <= d.to)
  return hit ? { from: hit.from, to: hit.to, original: String(hit.spec.original), suggestion: String(hit.spec.suggestion) } : null
}

export function grammarExtension(options: GrammarOptions): AnyExtension {
  return checkerExtension('grammar', grammarChecker(options))
}
