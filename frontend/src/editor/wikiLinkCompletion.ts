// Wiki links made while writing: `[[` opens a list of the story-bible entries that narrows as
// the writer types on, `[[Title]]` typed in full becomes the link when the title names one entry,
// and a selection can be linked to an entry with the shown text kept. The plugin only knows
// where the typed query is; the list itself (the entries, the keys that move in it, the choice)
// belongs to whoever sets `handler` in the extension's storage.
import { Extension } from '@tiptap/core'
import { Plugin, PluginKey, TextSelection, type EditorState, type Transaction } from '@tiptap/pm/state'

/** An entry that can be linked. */
export interface LinkTarget {
  ulid: string
  title: string
  entryType?: string
}

/** Where the completion's text lies in the document, and what it asks for. */
export interface CompletionRange {
  from: number
  to: number
  query: string
  /** The list was opened on selected text (kept as the link's shown text), not by typing `[[`. */
  fromSelection: boolean
}

export interface CompletionHandler {
  /** A key pressed while the list is open; answers whether it was taken. */
  keydown(event: KeyboardEvent, range: CompletionRange): boolean
  /** The one entry a title typed in full names, or null. */
  resolveTitle(title: string): LinkTarget | null
}

interface CompletionState {
  range: CompletionRange | null
  /** The start of a `[[` whose list the writer closed: it stays closed while that `[[` is there. */
  dismissed: number | null
}

type Meta = { open: CompletionRange } | { dismiss: true }

export const wikiLinkCompletionKey = new PluginKey<CompletionState>('wikiLinkCompletion')

/** The longest query looked back for: a `[[` further away is ordinary text. */
const MAX_QUERY = 80
// Stands for a node without text (a link, a picture, a line break) in the text looked at.
const LEAF = '\ufffc'
const QUERY_STOP = /[[\]\ufffc\n]/

function foldText(s: string): string {
  return s.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase()
}

/**
 * The entries a query offers, best first: titles that begin with it, then titles with a word
 * that begins with it, then titles that hold it elsewhere (case and accents ignored). Entries
 * keep their given order within each group; an empty query offers every entry.
 */
export function completionMatches<T extends LinkTarget>(entries: readonly T[], query: string, limit = 50): T[] {
  const q = foldText(query.trim())
  if (q === '') return entries.slice(0, limit)
  const groups: T[][] = [[], [], []]
  for (const e of entries) {
    const title = foldText(e.title)
    const at = title.indexOf(q)
    if (at < 0) continue
    if (at === 0) groups[0].push(e)
    else if (title.split(/[\s\-–—'’.,;:()]+/).some((w) => w.startsWith(q))) groups[1].push(e)
    else groups[2].push(e)
  }
  return groups.flat().slice(0, limit)
}

/** The one entry whose title is `title` (case, accents and outer spaces ignored); null for none or several. */
export function entryTitled<T extends LinkTarget>(entries: readonly T[], title: string): T | null {
  const want = foldText(title.trim())
  if (want === '') return null
  const found = entries.filter((e) => foldText(e.title.trim()) === want)
  return found.length === 1 ? found[0] : null
}

function inCode(state: EditorState, $pos: ReturnType<EditorState['doc']['resolve']>): boolean {
  if ($pos.parent.type.spec.code) return true
  return ($pos.marks() ?? []).some((m) => m.type.spec.code) || (state.storedMarks ?? []).some((m) => m.type.spec.code)
}

/** The text of the cursor's block up to the cursor, at most `back` characters of it. */
function textBefore($pos: ReturnType<EditorState['doc']['resolve']>, back: number): string {
  const start = Math.max(0, $pos.parentOffset - back)
  return $pos.parent.textBetween(start, $pos.parentOffset, undefined, LEAF)
}

/** The `[[` typed before the cursor and the query after it, or null. */
export function typedQuery(state: EditorState): CompletionRange | null {
  const sel = state.selection
  if (!sel.empty) return null
  const $pos = sel.$from
  if (!$pos.parent.isTextblock || inCode(state, $pos)) return null
  const before = textBefore($pos, MAX_QUERY + 2)
  const at = before.lastIndexOf('[[')
  if (at < 0) return null
  const query = before.slice(at + 2)
  if (QUERY_STOP.test(query)) return null
  return { from: $pos.pos - (before.length - at), to: $pos.pos, query, fromSelection: false }
}

/** The selection as text that can be linked (one block, text only, no code), or null. */
export function linkableSelection(state: EditorState): CompletionRange | null {
  const { from, to, $from, $to } = state.selection
  if (from === to || !$from.sameParent($to) || !$from.parent.isTextblock || inCode(state, $from)) return null
  const text = state.doc.textBetween(from, to, undefined, LEAF)
  if (text.trim() === '' || text.includes(LEAF)) return null
  return { from, to, query: text, fromSelection: true }
}

/**
 * Replaces `from`..`to` with a link to `target` shown as `shown` (the entry's title unless
 * given) and puts the cursor after it.
 */
export function insertWikiLink(state: EditorState, from: number, to: number, target: LinkTarget, shown?: string): Transaction {
  const type = state.schema.nodes.wikiLink
  const marks = state.doc.resolve(from).marksAcross(state.doc.resolve(to)) ?? state.doc.resolve(from).marks()
  const node = type.create({ ulid: target.ulid, title: shown ?? target.title }, null, marks)
  const tr = state.tr.replaceWith(from, to, node)
  tr.setSelection(TextSelection.create(tr.doc, from + node.nodeSize))
  tr.setMeta(wikiLinkCompletionKey, { dismiss: true } satisfies Meta)
  return tr.scrollIntoView()
}

/** Opens the list on the selection, to link the selected text. Answers whether it could. */
export function openOnSelection(state: EditorState, dispatch: (tr: Transaction) => void): boolean {
  const range = linkableSelection(state)
  if (!range) return false
  dispatch(state.tr.setMeta(wikiLinkCompletionKey, { open: range } satisfies Meta))
  return true
}

/** Closes the open list; the typed text stays as it is. */
export function dismissCompletion(state: EditorState, dispatch: (tr: Transaction) => void): void {
  dispatch(state.tr.setMeta(wikiLinkCompletionKey, { dismiss: true } satisfies Meta))
}

/** The list's range now, or null when it is closed. */
export function completionRange(state: EditorState): CompletionRange | null {
  return wikiLinkCompletionKey.getState(state)?.range ?? null
}

function next(tr: Transaction, prev: CompletionState, state: EditorState): CompletionState {
  const meta = tr.getMeta(wikiLinkCompletionKey) as Meta | undefined
  let dismissed = prev.dismissed === null ? null : tr.mapping.map(prev.dismissed)
  if (meta && 'open' in meta) return { range: meta.open, dismissed }
  const old = prev.range
  // A list opened on a selection lasts while that selection stands unchanged.
  if (old?.fromSelection && !meta && !tr.docChanged && state.selection.from === old.from && state.selection.to === old.to)
    return prev
  const typed = typedQuery(state)
  if (!typed) return { range: null, dismissed: null }
  if (meta && 'dismiss' in meta) dismissed = typed.from
  if (dismissed !== null && dismissed !== typed.from) dismissed = null
  return { range: dismissed === typed.from ? null : typed, dismissed }
}

export interface WikiLinkCompletionStorage {
  handler: CompletionHandler | null
}

export const WikiLinkCompletion = Extension.create<Record<string, never>, WikiLinkCompletionStorage>({
  name: 'wikiLinkCompletion',
  // Its keys come before the editor's own (Enter would split the paragraph).
  priority: 1000,

  addStorage() {
    return { handler: null }
  },

  addProseMirrorPlugins() {
    const storage = this.storage
    return [
      new Plugin<CompletionState>({
        key: wikiLinkCompletionKey,
        state: {
          init: () => ({ range: null, dismissed: null }),
          apply: (tr, prev, _old, state) => next(tr, prev, state),
        },
        props: {
          handleKeyDown(view, event) {
            const range = completionRange(view.state)
            if (!range || !storage.handler) return false
            return storage.handler.keydown(event, range)
          },
          handleTextInput(view, from, to, text) {
            // The second `]` of `[[Title]]`: the link, when the title names one entry.
            if (text !== ']' || from !== to || !storage.handler) return false
            const $pos = view.state.doc.resolve(from)
            if (!$pos.parent.isTextblock || inCode(view.state, $pos)) return false
            const m = /\[\[([^[\]\ufffc\n]+)\]$/.exec(textBefore($pos, MAX_QUERY + 3))
            if (!m) return false
            const target = storage.handler.resolveTitle(m[1])
            if (!target) return false
            view.dispatch(insertWikiLink(view.state, from - m[0].length, from, target))
            return true
          },
        },
      }),
    ]
  },
})
