// What the inspector shows and the comment being written: the inspector follows the active
// document tab; a new comment marks its text at once and waits in the inspector for its words.
import { computed, reactive, ref } from 'vue'
import { newUlid, useCommentsStore } from '../../stores/comments'
import { useDocumentStore } from '../../stores/document'
import { useSettingsStore } from '../../stores/settings'
import { useTabsStore } from '../../stores/tabs'
import { useUiStore } from '../../stores/ui'
import { focusedEditor } from '../editor/focusedEditor'
import { editorsShowing, markSelection, removeCommentRange } from './commentRanges'

export type InspectorTab = 'document' | 'comments' | 'snapshots'
export const INSPECTOR_TABS: readonly InspectorTab[] = ['document', 'comments', 'snapshots']

/** The tab the inspector shows: the one asked for when it is one of its tabs, else the first. */
export function inspectorTabOf(requested: string): InspectorTab {
  return (INSPECTOR_TABS as readonly string[]).includes(requested) ? (requested as InspectorTab) : 'document'
}

/** Keywords typed as a list separated by commas: trimmed, blanks and repeats left out. */
export function parseKeywords(text: string): string[] {
  const out: string[] = []
  for (const part of text.split(',')) {
    const word = part.trim()
    if (word !== '' && !out.includes(word)) out.push(word)
  }
  return out
}

/** Opens the inspector at `tab`. */
export function showInspector(tab?: InspectorTab): void {
  const ui = useUiStore()
  if (tab) ui.inspectorTab = tab
  ui.inspectorOpen = true
}

/** The document of the active tab, when it is a document tab that has loaded: its tab key and ulid. */
export function useInspectedDocument() {
  const tabs = useTabsStore()
  const documents = useDocumentStore()
  return computed(() => {
    const tab = tabs.activeTab
    if (!tab || tab.type !== 'document') return null
    const state = documents.getState(tab.key)
    if (!state?.doc) return null
    return { key: tab.key, ulid: state.doc.ulid, state }
  })
}

export interface CommentDraft {
  nodeUlid: string
  commentId: string
  quote: string
  /** The tab whose editor carries the new comment's range. */
  tabKey: string
}

/** The comment being written, whose range is in the text already. */
export const commentDraft = reactive<{ current: CommentDraft | null }>({ current: null })

// Bumped whenever the page's selection changes, so that what reads the selection through
// `canAddComment` (the native menu) is asked again.
const selectionVersion = ref(0)
let followingSelection = false

/** Whether a comment can be added now: an editor has the focus and text selected in a document tab. */
export function canAddComment(): boolean {
  if (!followingSelection && typeof document !== 'undefined') {
    followingSelection = true
    document.addEventListener('selectionchange', () => {
      selectionVersion.value += 1
    })
  }
  void selectionVersion.value
  const editor = focusedEditor()
  const tab = useTabsStore().activeTab
  return editor !== null && !editor.state.selection.empty && tab?.type === 'document'
}

/**
 * Starts a comment on the selection of the focused editor: marks the range and opens the
 * inspector's comments, where the writer writes it. A draft left unwritten is dropped first.
 */
export function startComment(): boolean {
  const editor = focusedEditor()
  const tab = useTabsStore().activeTab
  if (!editor || !tab || tab.type !== 'document') return false
  const doc = useDocumentStore().getState(tab.key)?.doc
  if (!doc) return false
  cancelComment()
  const commentId = newUlid()
  const quote = markSelection(editor, commentId)
  if (quote === null) return false
  commentDraft.current = { nodeUlid: doc.ulid, commentId, quote, tabKey: tab.key }
  showInspector('comments')
  return true
}

/** Stores the draft with its first words. False (the draft kept) when that failed or `text` is blank. */
export async function finishComment(text: string): Promise<boolean> {
  const draft = commentDraft.current
  const words = text.trim()
  if (!draft || words === '') return false
  const stored = await useCommentsStore().create({
    nodeUlid: draft.nodeUlid,
    commentId: draft.commentId,
    quote: draft.quote,
    author: useSettingsStore().prefs.commentAuthor,
    at: new Date().toISOString(),
    text: words,
  })
  if (!stored) return false
  commentDraft.current = null
  // The range is saved with the body; saving now keeps the comment from looking orphaned.
  void useDocumentStore().save(draft.tabKey)
  return true
}

/** Drops the draft and takes its range out of the text again. */
export function cancelComment(): void {
  const draft = commentDraft.current
  if (!draft) return
  commentDraft.current = null
  for (const editor of editorsShowing([draft.tabKey])) removeCommentRange(editor, draft.commentId)
}

/** Deletes a comment: its thread, and its range in every editor of this window showing the document. */
export async function deleteComment(nodeUlid: string, commentId: string): Promise<boolean> {
  if (!(await useCommentsStore().remove(nodeUlid, commentId))) return false
  const documents = useDocumentStore()
  const keys = documents.openKeys().filter((key) => documents.getState(key)?.doc?.ulid === nodeUlid)
  for (const editor of editorsShowing(keys)) removeCommentRange(editor, commentId)
  return true
}
