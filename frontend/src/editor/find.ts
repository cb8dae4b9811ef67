// Find and replace inside one editor. Matches are looked for inside each text block (a match
// never runs from one paragraph into the next), shown as <mark> decorations, the current one
// apart, and replaced as ordinary undoable edits.
import type { Editor } from '@tiptap/core'
import type { Node as PMNode } from '@tiptap/pm/model'
import { Plugin, PluginKey, TextSelection, type EditorState, type Transaction } from '@tiptap/pm/state'
import { Decoration, DecorationSet } from '@tiptap/pm/view'
import { provideFindDetach } from '../components/search/findBar'
import { forEachTextBlock, textWithLeaves } from './textBlocks'

export interface FindOptions {
  caseSensitive: boolean
  wholeWord: boolean
}

export interface Match {
  from: number
  to: number
}

interface FindState {
  query: string
  options: FindOptions
  matches: Match[]
  current: number
  decorations: DecorationSet
}

export const findKey = new PluginKey<FindState>('vantrel-find')

const WORD = /[\p{L}\p{N}\p{M}_]/u

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
}

/** Every match of `query` in `doc`, in document order; none for an empty query. */
export function findMatches(doc: PMNode, query: string, options: FindOptions): Match[] {
  if (query === '') return []
  const pattern = new RegExp(escapeRegExp(query), options.caseSensitive ? 'gu' : 'giu')
  const out: Match[] = []
  forEachTextBlock(doc, (_node, pos, units) => {
    // An inline node that is not text (an image, a hard break) separates words.
    const text = textWithLeaves(units, '\uFFFC')
    const at = units.local
    for (const m of text.matchAll(pattern)) {
      const i = m.index ?? 0
      const end = i + m[0].length
      if (m[0].length === 0) continue
      if (options.wholeWord && ((i > 0 && WORD.test(text[i - 1])) || (end < text.length && WORD.test(text[end]))))
        continue
      out.push({ from: pos + at[i], to: pos + at[end - 1] + 1 })
    }
  })
  return out
}

function decorate(doc: PMNode, matches: Match[], current: number): DecorationSet {
  return DecorationSet.create(
    doc,
    matches.map((m, i) =>
      Decoration.inline(m.from, m.to, { nodeName: 'mark', class: i === current ? 'find-match find-current' : 'find-match' }),
    ),
  )
}

const EMPTY: FindState = {
  query: '',
  options: { caseSensitive: false, wholeWord: false },
  matches: [],
  current: -1,
  decorations: DecorationSet.empty,
}

interface FindMeta {
  query?: string
  options?: FindOptions
  current?: number
}

function stateFor(doc: PMNode, query: string, options: FindOptions, wanted: number, selectionFrom: number): FindState {
  const matches = findMatches(doc, query, options)
  let current = -1
  if (matches.length > 0) {
    if (wanted >= 0) current = Math.min(wanted, matches.length - 1)
    else {
      // The first match at or after the cursor, as a search from where the writer is.
      current = matches.findIndex((m) => m.from >= selectionFrom)
      if (current < 0) current = 0
    }
  }
  return { query, options, matches, current, decorations: decorate(doc, matches, current) }
}

/** The plugin that keeps the matches of the find bar on one editor. */
export function findPlugin(): Plugin<FindState> {
  return new Plugin<FindState>({
    key: findKey,
    state: {
      init: () => EMPTY,
      apply(tr: Transaction, prev: FindState, _old: EditorState, next: EditorState): FindState {
        const meta = tr.getMeta(findKey) as FindMeta | undefined
        if (meta) {
          const query = meta.query ?? prev.query
          const options = meta.options ?? prev.options
          const changed = query !== prev.query || options !== prev.options
          return stateFor(next.doc, query, options, changed ? -1 : (meta.current ?? prev.current), next.selection.from)
        }
        if (!tr.docChanged || prev.query === '') return prev
        return stateFor(next.doc, prev.query, prev.options, prev.current, next.selection.from)
      },
    },
    props: {
      decorations: (state) => findKey.getState(state)?.decorations,
    },
  })
}

/** The find state of `editor`, or null when find is not attached to it. */
export function findState(editor: Editor): FindState | null {
  return findKey.getState(editor.state) ?? null
}

/** Attaches find to `editor` once. */
export function attachFind(editor: Editor): void {
  if (!findKey.getState(editor.state)) editor.registerPlugin(findPlugin())
}

/** Takes find off `editor`, with its marks. */
export function detachFind(editor: Editor): void {
  if (!editor.isDestroyed && findKey.getState(editor.state)) editor.unregisterPlugin(findKey)
}
provideFindDetach(detachFind)

function selectCurrent(editor: Editor) {
  const st = findState(editor)
  if (!st || st.current < 0) return
  const m = st.matches[st.current]
  const tr = editor.state.tr.setSelection(TextSelection.create(editor.state.doc, m.from, m.to)).scrollIntoView()
  editor.view.dispatch(tr)
}

/** Looks for `query` in `editor` and selects the first match from the cursor on. */
export function setFindQuery(editor: Editor, query: string, options: FindOptions): void {
  attachFind(editor)
  editor.view.dispatch(editor.state.tr.setMeta(findKey, { query, options } satisfies FindMeta))
  selectCurrent(editor)
}

/** Moves to the next (1) or previous (-1) match, going round at the ends. */
export function stepFind(editor: Editor, direction: 1 | -1): void {
  const st = findState(editor)
  if (!st || st.matches.length === 0) return
  const current = (st.current + direction + st.matches.length) % st.matches.length
  editor.view.dispatch(editor.state.tr.setMeta(findKey, { current } satisfies FindMeta))
  selectCurrent(editor)
}

/** Replaces the current match and moves to the next; answers whether something was replaced. */
export function replaceCurrent(editor: Editor, replacement: string): boolean {
  const st = findState(editor)
  if (!st || st.current < 0) return false
  const m = st.matches[st.current]
  const index = st.current
  const tr = editor.state.tr
  if (replacement === '') tr.delete(m.from, m.to)
  else tr.insertText(replacement, m.from, m.to)
  tr.setMeta(findKey, { current: index } satisfies FindMeta)
  editor.view.dispatch(tr)
  selectCurrent(editor)
  return true
}

/** Replaces every match in one undoable step; answers how many were replaced. */
export function replaceAll(editor: Editor, replacement: string): number {
  const st = findState(editor)
  if (!st || st.matches.length === 0) return 0
  const tr = editor.state.tr
  // From the end, so the earlier positions stay valid.
  for (const m of [...st.matches].reverse()) {
    if (replacement === '') tr.delete(m.from, m.to)
    else tr.insertText(replacement, m.from, m.to)
  }
  editor.view.dispatch(tr)
  return st.matches.length
}

/**
 * Selects the first occurrence in `editor` of one of `terms` (the words of a project search),
 * the passage a search result stands for, and scrolls it into view. Matching ignores case and
 * accents, as the project search does. Answers whether it found one.
 */
export function revealTerms(editor: Editor, terms: string[]): boolean {
  const fold = (s: string) => s.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase()
  const words = terms.map((t) => fold(t.replace(/\*+$/, ''))).filter((t) => t !== '')
  if (words.length === 0) return false
  let found: Match | null = null
  editor.state.doc.descendants((node, pos) => {
    if (found) return false
    if (!node.isTextblock) return true
    let text = ''
    const at: number[] = []
    node.forEach((child, offset) => {
      if (!child.isText) return
      const t = child.text ?? ''
      for (let i = 0; i < t.length; i++) {
        // Folding may drop combining marks: each kept character keeps its position.
        const folded = fold(t[i])
        for (let k = 0; k < folded.length; k++) at.push(pos + 1 + offset + i)
        text += folded
      }
    })
    for (const word of words) {
      const i = text.indexOf(word)
      if (i >= 0) {
        found = { from: at[i], to: at[i + word.length - 1] + 1 }
        break
      }
    }
    return false
  })
  if (!found) return false
  const m = found as Match
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, m.from, m.to)).scrollIntoView())
  return true
}
