// Comment threads of the documents open in this window. A comment is anchored in the body by
// `<!--c:id-->…<!--/c:id-->` markers; the store keeps each thread's orphaned flag in step with
// the saved body.
import { defineStore } from 'pinia'
import { reactive, ref } from 'vue'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'

export interface CommentEntry {
  author: string
  text: string
  at: string
}

export interface Comment {
  id: string
  node_ulid: string
  quote: string
  resolved: boolean
  orphaned: boolean
  thread: CommentEntry[]
}

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ'

/** A new ULID: ten characters of the time in milliseconds, sixteen random ones. */
export function newUlid(now: number = Date.now()): string {
  let time = ''
  let t = Math.max(0, Math.floor(now))
  for (let i = 0; i < 10; i++) {
    time = CROCKFORD[t % 32]! + time
    t = Math.floor(t / 32)
  }
  const bytes = new Uint8Array(16)
  crypto.getRandomValues(bytes)
  let random = ''
  for (const b of bytes) random += CROCKFORD[b % 32]!
  return time + random
}

const MARKER = /<!--c:([A-Za-z0-9]+)-->/g

/** The comment ids whose start marker is in `body`. */
export function commentIdsIn(body: string): Set<string> {
  const ids = new Set<string>()
  for (const m of body.matchAll(MARKER)) ids.add(m[1]!)
  return ids
}

export interface NewComment {
  nodeUlid: string
  commentId: string
  quote: string
  author: string
  at: string
  /** The first entry of the thread; empty when the writer has not written it yet. */
  text?: string
}

export interface ThreadReply {
  nodeUlid: string
  commentId: string
  text: string
  author: string
  at: string
}

export const useCommentsStore = defineStore('comments', () => {
  /** The comments of each document, by its ulid, as last listed. */
  const byNode = reactive(new Map<string, Comment[]>())
  const error = ref<string | null>(null)
  /** The comment under the cursor of the active editor. */
  const activeCommentId = ref<string | null>(null)

  async function load(nodeUlid: string): Promise<Comment[]> {
    try {
      const list = await invoke<Comment[]>('list_comments_cmd', { nodeUlid })
      byNode.set(nodeUlid, list)
      error.value = null
      return list
    } catch (err) {
      error.value = errorMessage(err)
      return byNode.get(nodeUlid) ?? []
    }
  }

  function list(nodeUlid: string): Comment[] {
    return byNode.get(nodeUlid) ?? []
  }

  /** Stores a new comment (without text unless given) and reloads the document's list. */
  async function create(c: NewComment): Promise<Comment | null> {
    try {
      const stored = await invoke<Comment>('create_comment_cmd', { ...c, text: c.text ?? '' })
      await load(c.nodeUlid)
      return stored
    } catch (err) {
      error.value = errorMessage(err)
      log.warn('comments', `create failed: ${error.value}`)
      return null
    }
  }

  /**
   * After a save: a comment whose marker is gone from the saved body becomes orphaned, an
   * orphaned one whose marker is back is no longer; then the list reloads.
   */
  async function reconcile(nodeUlid: string, body: string): Promise<void> {
    let comments: Comment[]
    try {
      comments = await invoke<Comment[]>('list_comments_cmd', { nodeUlid })
    } catch (err) {
      log.warn('comments', `reconcile failed: ${errorMessage(err)}`)
      return
    }
    const present = commentIdsIn(body)
    let changed = false
    for (const c of comments) {
      const here = present.has(c.id)
      if (here === !c.orphaned) continue
      try {
        await invoke('set_comment_orphaned_cmd', { nodeUlid, commentId: c.id, orphaned: !here })
        changed = true
      } catch (err) {
        log.warn('comments', `could not mark ${c.id}: ${errorMessage(err)}`)
      }
    }
    if (changed) await load(nodeUlid)
    else byNode.set(nodeUlid, comments)
  }

  // Runs one change to a thread, then lists the document's comments again. False on failure,
  // which is kept in `error`.
  async function change(nodeUlid: string, what: string, run: () => Promise<unknown>): Promise<boolean> {
    try {
      await run()
      await load(nodeUlid)
      error.value = null
      return true
    } catch (err) {
      error.value = errorMessage(err)
      log.warn('comments', `${what} failed: ${error.value}`)
      return false
    }
  }

  function reply(r: ThreadReply): Promise<boolean> {
    return change(r.nodeUlid, 'reply', () => invoke('add_comment_reply_cmd', { ...r }))
  }

  function resolve(nodeUlid: string, commentId: string, resolved: boolean): Promise<boolean> {
    return change(nodeUlid, 'resolve', () => invoke('resolve_comment_cmd', { nodeUlid, commentId, resolved }))
  }

  /** Deletes the thread; the range in the body is the editor's to remove. */
  function remove(nodeUlid: string, commentId: string): Promise<boolean> {
    return change(nodeUlid, 'delete', () => invoke('delete_comment_cmd', { nodeUlid, commentId }))
  }

  function forget(nodeUlid: string) {
    byNode.delete(nodeUlid)
  }

  return { byNode, error, activeCommentId, load, list, create, reconcile, reply, resolve, remove, forget }
})
