// Snapshots of the documents open in this window: the list of each document's snapshots, taking
// one, comparing one with the current text, restoring and deleting.
import { defineStore } from 'pinia'
import { reactive, ref } from 'vue'
import { bodyWordCount } from '../editor/wordCount'
import { translate } from '../i18n'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { useDocumentStore } from './document'

export interface SnapshotMeta {
  id: string
  node_ulid: string
  taken_at: string
  /** "manual", "auto" or "pre-rollback". */
  kind: string
  label: string | null
  content_hash: string
  word_count: number
}

export interface DiffOp {
  op: 'equal' | 'insert' | 'delete'
  text: string
}

/** Where the front matter of a document's file ends (after its closing "---" line); 0 without one. */
export function frontMatterEnd(text: string): number {
  if (!/^---\r?\n/.test(text)) return 0
  const closing = /\r?\n---[ \t]*(?:\r?\n|$)/g
  closing.lastIndex = 3
  const found = closing.exec(text)
  return found ? found.index + found[0].length : 0
}

/**
 * The comparison of two document files narrowed to their bodies: what lies in either file's front
 * matter (the id, the revision counters, the metadata) is left out, and so are the blank lines
 * that open the body.
 */
export function bodyOps(ops: readonly DiffOp[]): DiffOp[] {
  let before = ''
  let after = ''
  for (const { op, text } of ops) {
    if (op !== 'insert') before += text
    if (op !== 'delete') after += text
  }
  const beforeEnd = frontMatterEnd(before)
  const afterEnd = frontMatterEnd(after)
  let beforeAt = 0
  let afterAt = 0
  const out: DiffOp[] = []
  for (const { op, text } of ops) {
    let skip = 0
    if (op !== 'insert') skip = Math.max(skip, beforeEnd - beforeAt)
    if (op !== 'delete') skip = Math.max(skip, afterEnd - afterAt)
    if (op !== 'insert') beforeAt += text.length
    if (op !== 'delete') afterAt += text.length
    let kept = text.slice(Math.max(0, skip))
    if (out.length === 0 && op === 'equal') kept = kept.replace(/^(?:\r?\n)+/, '')
    if (kept !== '') out.push({ op, text: kept })
  }
  return out
}

/** How many words a comparison adds and removes, counted as everywhere else (marks are no words). */
export function diffWordCounts(ops: readonly DiffOp[]): { added: number; removed: number } {
  const words = bodyWordCount
  let added = 0
  let removed = 0
  for (const { op, text } of ops) {
    if (op === 'insert') added += words(text)
    else if (op === 'delete') removed += words(text)
  }
  return { added, removed }
}

export const useSnapshotStore = defineStore('snapshot', () => {
  /** The snapshots of each document, by its ulid, newest first, as last listed. */
  const byNode = reactive(new Map<string, SnapshotMeta[]>())
  const error = ref<string | null>(null)
  const busy = ref(false)

  function list(nodeUlid: string): SnapshotMeta[] {
    return byNode.get(nodeUlid) ?? []
  }

  async function load(nodeUlid: string): Promise<SnapshotMeta[]> {
    try {
      const listed = await invoke<SnapshotMeta[]>('list_snapshots_cmd', { ulid: nodeUlid })
      byNode.set(nodeUlid, listed)
      error.value = null
      return listed
    } catch (err) {
      error.value = errorMessage(err)
      return list(nodeUlid)
    }
  }

  // Runs one change at a time; a failure is kept for the panel to show. Answers the step's
  // value, or null when it failed.
  async function step<T>(what: string, run: () => Promise<T>): Promise<T | null> {
    busy.value = true
    try {
      const value = await run()
      error.value = null
      return value
    } catch (err) {
      error.value = errorMessage(err)
      log.warn('snapshots', `${what} failed: ${error.value}`)
      return null
    } finally {
      busy.value = false
    }
  }

  /** The open documents of this window that show `nodeUlid`. */
  function openKeysOf(nodeUlid: string): string[] {
    const documents = useDocumentStore()
    return documents.openKeys().filter((key) => documents.getState(key)?.doc?.ulid === nodeUlid)
  }

  /**
   * Saves what the writer typed in `nodeUlid` first: a snapshot is taken of the file, and the
   * file must hold the text on screen. False when a save failed.
   */
  async function saveOpen(nodeUlid: string): Promise<boolean> {
    const documents = useDocumentStore()
    for (const key of openKeysOf(nodeUlid)) {
      if (documents.getState(key)?.dirty && !(await documents.save(key))) return false
    }
    return true
  }

  /** Takes a snapshot of the document's current text; a blank label is no label. */
  async function take(nodeUlid: string, label: string): Promise<SnapshotMeta | null> {
    return step('take', async () => {
      if (!(await saveOpen(nodeUlid))) throw new Error(saveFailure(nodeUlid))
      const trimmed = label.trim()
      const taken = await invoke<SnapshotMeta>('create_snapshot_cmd', {
        ulid: nodeUlid,
        label: trimmed === '' ? null : trimmed,
      })
      await load(nodeUlid)
      return taken
    })
  }

  /** The word-level differences from the snapshot to the document's current text. */
  async function compare(snapshotId: string, nodeUlid: string): Promise<DiffOp[] | null> {
    return step('compare', async () => {
      if (!(await saveOpen(nodeUlid))) throw new Error(saveFailure(nodeUlid))
      const answer = await invoke<{ ops: DiffOp[] }>('compare_snapshot_to_current_cmd', { snapshotId, ulid: nodeUlid })
      return bodyOps(answer.ops)
    })
  }

  /**
   * Puts the snapshot's text back into the document. The command keeps the text it replaces as a
   * "pre_rollback" snapshot first; unsaved typing is saved before, so that it is in there too. The
   * open editors then show the restored text as saved.
   */
  async function restore(snapshotId: string, nodeUlid: string): Promise<boolean> {
    const restored = await step('restore', async () => {
      if (!(await saveOpen(nodeUlid))) throw new Error(saveFailure(nodeUlid))
      const documents = useDocumentStore()
      for (const key of openKeysOf(nodeUlid)) documents.cancelAutosave(key)
      const hash = await invoke<string>('restore_snapshot_cmd', { snapshotId, ulid: nodeUlid })
      for (const key of openKeysOf(nodeUlid)) await documents.reloadFromDisk(null, key)
      await load(nodeUlid)
      return hash
    })
    return restored !== null
  }

  async function remove(snapshotId: string, nodeUlid: string): Promise<boolean> {
    const done = await step('delete', async () => {
      await invoke('delete_snapshot_cmd', { snapshotId })
      await load(nodeUlid)
      return true
    })
    return done === true
  }

  function saveFailure(nodeUlid: string): string {
    const documents = useDocumentStore()
    for (const key of openKeysOf(nodeUlid)) {
      const problem = documents.getState(key)?.error
      if (problem) return problem
    }
    return translate('inspector.saveFailed')
  }

  return { byNode, error, busy, list, load, take, compare, restore, remove }
})
