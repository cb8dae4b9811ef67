// The document store: one editing state per open document, keyed by its tab key. It reads
// a document with its metadata and content hash, saves it on a short timer under the
// expected-hash check, notices changes made outside this window, and holds a conflict
// until the writer settles it.
import { defineStore } from 'pinia'
import { reactive } from 'vue'
import { sameText } from '../editor/text'
import { listen, type UnlistenFn } from '../ipc/event'
import {
  readDocument,
  readDocumentReencoded,
  writeDocument,
  writeMetaOf,
  type DocumentMeta,
  type DocumentRecord,
  type Reencoding,
} from '../ipc/documents'
import { errorMessage, IpcError } from '../ipc/invoke'
import { translate } from '../i18n'
import { AutosaveTimer } from '../app/autosaveTimer'
import { useTabsStore } from './tabs'

export type { DocumentMeta }

type MetaField = keyof DocumentMeta

const META_FIELDS: readonly MetaField[] = [
  'title',
  'synopsis',
  'language',
  'label',
  'status',
  'notes',
  'keywords',
  'target',
  'deadline',
  'extra',
]

export interface DocumentConflict {
  onDiskHash: string
  onDiskBody: string
  ourBody: string
  /** The three-way merge of both versions with marked passages, when the native side made one. */
  mergedBody?: string
}

export interface DocumentState {
  doc: DocumentRecord | null
  dirty: boolean
  saving: boolean
  conflict: DocumentConflict | null
  error: string | null
  currentPath: string | null
  liveWordCount: number
  liveCharCount: number
  /** -1 until the first count after opening. */
  sessionBaselineWords: number
  /** Content hashes of this window's latest writes, oldest first, at most eight. */
  recentSelfHashes: string[]
  /** Grows each time the store takes a body from disk; an editor loads the body when it changes. */
  diskRevision: number
  /** The last open failed on bytes that are not UTF-8: the editor offers to read them another way. */
  notUtf8: boolean
  /** After such a reading: the project-relative file that keeps the original bytes. */
  keptOriginal: string | null
}

export const AUTOSAVE_DELAY_MS = 1500
export const RECENT_SELF_HASHES = 8

export type SavedListener = (key: string, ulid: string, body: string) => void

// What the store keeps per key besides the visible state.
interface Entry {
  state: DocumentState
  /** The hash the next write expects on disk. */
  lastDiskHash: string | null
  /** The body last known to be on disk: the base for telling a clean native merge apart. */
  lastDiskBody: string | null
  /** The autosave: after a pause in the edits, and at the latest a few seconds after the first. */
  timer: AutosaveTimer
  /** The last save of this key; the next waits for it. */
  chain: Promise<unknown>
  /** Saves started or waiting. */
  pending: number
  /** Grows with every edit, so a save can tell whether the text changed while it ran. */
  version: number
  /** Metadata fields edited since they were last on disk. */
  editedMeta: Set<MetaField>
  /** Guards against an older open finishing after a newer one. */
  openToken: number
}

function newState(): DocumentState {
  return {
    doc: null,
    dirty: false,
    saving: false,
    conflict: null,
    error: null,
    currentPath: null,
    liveWordCount: 0,
    liveCharCount: 0,
    sessionBaselineWords: -1,
    recentSelfHashes: [],
    diskRevision: 0,
    notUtf8: false,
    keptOriginal: null,
  }
}

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (a == null || b == null) return a == null && b == null
  return JSON.stringify(a) === JSON.stringify(b)
}

function lineSet(text: string): Set<string> {
  return new Set(
    text
      .replace(/\r\n?/g, '\n')
      .split('\n')
      .map((l) => l.replace(/\s+$/u, ''))
      .filter((l) => l !== ''),
  )
}

/**
 * True when `disk` looks like a merge that kept our edits: every line we added to `base` is
 * on disk and no line we removed from it is. Without a base nothing can be told.
 */
export function keepsOurEdits(disk: string, ours: string, base: string | null): boolean {
  if (base === null) return false
  const baseLines = lineSet(base)
  const ourLines = lineSet(ours)
  const diskLines = lineSet(disk)
  for (const line of ourLines) if (!baseLines.has(line) && !diskLines.has(line)) return false
  for (const line of baseLines) if (!ourLines.has(line) && diskLines.has(line)) return false
  return true
}

function conflictDetails(err: IpcError): { actual?: string; mergedBody?: string } {
  const d = err.details
  if (typeof d !== 'object' || d === null) return {}
  const { actual, mergedBody } = d as { actual?: unknown; mergedBody?: unknown }
  return {
    actual: typeof actual === 'string' ? actual : undefined,
    mergedBody: typeof mergedBody === 'string' ? mergedBody : undefined,
  }
}

export const useDocumentStore = defineStore('document', () => {
  const states = reactive(new Map<string, DocumentState>())
  const entries = new Map<string, Entry>()
  const savedListeners = new Set<SavedListener>()

  function entryFor(key: string): Entry {
    let entry = entries.get(key)
    if (!entry) {
      states.set(key, newState())
      const made: Entry = {
        // The reactive copy, so that changes made here reach the views.
        state: states.get(key)!,
        lastDiskHash: null,
        lastDiskBody: null,
        timer: new AutosaveTimer(() => autosaveFired(key, made), AUTOSAVE_DELAY_MS),
        chain: Promise.resolve(),
        pending: 0,
        version: 0,
        editedMeta: new Set(),
        openToken: 0,
      }
      entry = made
      entries.set(key, entry)
    }
    return entry
  }

  /** The document key shown in pane "a" or "b", or null when that pane shows no document. */
  function documentKeyForPane(paneId: 'a' | 'b'): string | null {
    const tab = useTabsStore().activeTabInPane(paneId)
    return tab && tab.type === 'document' ? tab.key : null
  }

  // The active document tab of the window; a window that shows one document without tabs
  // (a popup) means that one.
  function resolveKey(key?: string | null): string | null {
    if (key) return key
    const tabs = useTabsStore()
    if (tabs.tabs.length > 0) {
      const active = documentKeyForPane(tabs.activePaneId)
      return active && entries.has(active) ? active : null
    }
    return entries.size === 1 ? [...entries.keys()][0]! : null
  }

  function isCurrent(key: string, entry: Entry): boolean {
    return entries.get(key) === entry
  }

  function rememberSelf(state: DocumentState, hash: string) {
    const list = state.recentSelfHashes.filter((h) => h !== hash)
    list.push(hash)
    while (list.length > RECENT_SELF_HASHES) list.shift()
    state.recentSelfHashes = list
  }

  // Puts a version read from disk in place of the record.
  function takeDiskVersion(entry: Entry, disk: DocumentRecord) {
    const st = entry.state
    st.doc = { ...disk }
    st.dirty = false
    entry.lastDiskHash = disk.content_hash
    entry.lastDiskBody = disk.body
    entry.editedMeta.clear()
    st.diskRevision += 1
  }

  // Metadata fields the writer has not changed follow the version on disk (the outliner or
  // the binder may have written them).
  function adoptUntouchedMeta(entry: Entry, doc: DocumentRecord, disk: DocumentRecord) {
    for (const field of META_FIELDS) {
      if (!entry.editedMeta.has(field) && !sameValue(doc[field], disk[field])) {
        ;(doc as unknown as Record<string, unknown>)[field] = disk[field]
      }
    }
  }

  async function open(path: string, key?: string | null): Promise<boolean> {
    const k = key ?? path
    const entry = entryFor(k)
    const st = entry.state
    cancelTimer(entry)
    const token = ++entry.openToken
    st.conflict = null
    st.error = null
    st.notUtf8 = false
    st.keptOriginal = null
    st.currentPath = path
    let disk: DocumentRecord
    try {
      disk = await readDocument(path)
    } catch (err) {
      if (isCurrent(k, entry) && token === entry.openToken) {
        st.error = errorMessage(err)
        st.notUtf8 = err instanceof IpcError && (err.details as { reason?: unknown } | undefined)?.reason === 'not_utf8'
      }
      return false
    }
    if (!isCurrent(k, entry) || token !== entry.openToken) return false
    opened(entry, path, disk)
    return true
  }

  function opened(entry: Entry, path: string, disk: DocumentRecord) {
    const st = entry.state
    takeDiskVersion(entry, disk)
    st.currentPath = path
    st.liveWordCount = 0
    st.liveCharCount = 0
    st.sessionBaselineWords = -1
  }

  /**
   * Opens a document whose file is not UTF-8 (the last open said so) with its bytes read as
   * Latin-1 or with the unreadable ones replaced. The native side keeps the file's bytes beside it
   * first; the text comes in unsaved, so the file is replaced only when the writer saves.
   */
  async function openReencoded(encoding: Reencoding, key?: string | null): Promise<boolean> {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    const path = entry?.state.currentPath
    if (!k || !entry || !path) return false
    const st = entry.state
    cancelTimer(entry)
    const token = ++entry.openToken
    st.error = null
    let answer: { document: DocumentRecord; original_copy: string | null }
    try {
      answer = await readDocumentReencoded(path, encoding)
    } catch (err) {
      if (isCurrent(k, entry) && token === entry.openToken) st.error = errorMessage(err)
      return false
    }
    if (!isCurrent(k, entry) || token !== entry.openToken) return false
    opened(entry, path, answer.document)
    st.notUtf8 = false
    st.keptOriginal = answer.original_copy
    if (answer.original_copy !== null) {
      // The text is not what the file holds until it is saved.
      entry.version += 1
      st.dirty = true
    }
    return true
  }

  function edited(key?: string | null): Entry | null {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    if (!entry || !entry.state.doc) return null
    entry.version += 1
    entry.state.dirty = true
    return entry
  }

  function setBody(body: string, key?: string | null) {
    const entry = edited(key)
    if (!entry) return
    entry.state.doc!.body = body
    if (entry.state.conflict) entry.state.conflict.ourBody = body
  }

  function setMeta(patch: Partial<DocumentMeta>, key?: string | null) {
    const entry = edited(key)
    if (!entry) return
    const doc = entry.state.doc!
    for (const [field, value] of Object.entries(patch) as [MetaField, unknown][]) {
      if (!META_FIELDS.includes(field) || field === 'extra') continue
      ;(doc as unknown as Record<string, unknown>)[field] = value
      entry.editedMeta.add(field)
    }
  }

  function setTarget(target: number | null, key?: string | null) {
    setMeta({ target }, key)
  }

  function setDeadline(deadline: string | null, key?: string | null) {
    setMeta({ deadline }, key)
  }

  /** Follows a title changed elsewhere (the binder) without marking the document edited. */
  function syncTitle(title: string, key?: string | null) {
    const k = resolveKey(key)
    const doc = k ? states.get(k)?.doc : null
    if (doc) doc.title = title
  }

  /** Follows a rename or move of the document's file. */
  function updatePath(path: string, key?: string | null) {
    const k = resolveKey(key)
    const st = k ? states.get(k) : undefined
    if (st) st.currentPath = path
  }

  /** Stores the live counts; the first count after opening is the session's starting point. */
  function setLiveCounts(words: number, chars: number, key?: string | null) {
    const k = resolveKey(key)
    const st = k ? states.get(k) : undefined
    if (!st || !st.doc) return
    st.liveWordCount = words
    st.liveCharCount = chars
    if (st.sessionBaselineWords < 0) st.sessionBaselineWords = words
  }

  function cancelTimer(entry: Entry) {
    entry.timer.cancel()
  }

  function autosaveFired(key: string, entry: Entry) {
    if (isCurrent(key, entry) && entry.state.dirty && !entry.state.conflict) void save(key)
  }

  function scheduleAutosave(key?: string | null) {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    if (!k || !entry) return
    // While a conflict is shown only the writer's choice writes.
    if (entry.state.conflict) cancelTimer(entry)
    else entry.timer.schedule()
  }

  function cancelAutosave(key?: string | null) {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    if (entry) cancelTimer(entry)
  }

  // Runs `task` after the previous save of the same key, whatever became of that one.
  function serialised<T>(entry: Entry, task: () => Promise<T>): Promise<T> {
    // An idle key starts at once, so the save takes the text as it is when asked for.
    const idle = entry.pending === 0
    entry.pending += 1
    const run = (idle ? task() : entry.chain.then(task, task)).finally(() => {
      entry.pending -= 1
    })
    entry.chain = run.catch(() => undefined)
    return run
  }

  function save(key?: string | null): Promise<boolean> {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    if (!k || !entry) return Promise.resolve(false)
    return serialised(entry, () => runSave(k, entry))
  }

  function notifySaved(key: string, entry: Entry, body: string) {
    const ulid = entry.state.doc?.ulid
    if (!ulid) return
    for (const listener of savedListeners) {
      try {
        listener(key, ulid, body)
      } catch {
        // a listener's failure is its own
      }
    }
  }

  // The write went through with `hash`. Text typed while it ran stays dirty and is written
  // by the next autosave.
  function written(key: string, entry: Entry, hash: string, body: string, version: number) {
    const st = entry.state
    entry.lastDiskHash = hash
    entry.lastDiskBody = body
    rememberSelf(st, hash)
    if (entry.version === version) {
      if (st.doc) st.doc.content_hash = hash
      st.dirty = false
      entry.editedMeta.clear()
    } else if (!entry.timer.pending && entry.pending <= 1) {
      scheduleAutosave(key)
    }
  }

  async function runSave(key: string, entry: Entry): Promise<boolean> {
    const st = entry.state
    if (!isCurrent(key, entry) || !st.doc || !st.currentPath || st.conflict) return false
    const path = st.currentPath
    const doc: DocumentRecord = { ...st.doc }
    const body = doc.body
    const version = entry.version
    const touched = new Set(entry.editedMeta)
    const expected = entry.lastDiskHash ?? doc.content_hash
    st.saving = true
    st.error = null
    try {
      let hash: string
      try {
        hash = await writeDocument(path, writeMetaOf(doc), body, expected)
      } catch (err) {
        if (!isCurrent(key, entry)) return false
        if (err instanceof IpcError && err.kind === 'conflict') {
          return await afterConflict(key, entry, path, doc, touched, version, err, true)
        }
        st.error = errorMessage(err)
        return false
      }
      if (!isCurrent(key, entry)) return true
      written(key, entry, hash, body, version)
      notifySaved(key, entry, body)
      return true
    } finally {
      st.saving = false
    }
  }

  // The disk no longer had the hash we expected. `touched` are the metadata fields the writer
  // changed in what we tried to write; the other fields follow the disk.
  async function afterConflict(
    key: string,
    entry: Entry,
    path: string,
    doc: DocumentRecord,
    touched: ReadonlySet<MetaField>,
    version: number,
    err: IpcError,
    mayRetry: boolean,
  ): Promise<boolean> {
    const st = entry.state
    const body = doc.body
    let disk: DocumentRecord
    try {
      disk = await readDocument(path)
    } catch {
      if (isCurrent(key, entry)) st.error = translate('editor.conflictReadFailed')
      return false
    }
    if (!isCurrent(key, entry)) return false
    const sameBody = sameText(disk.body, body)
    const ownWrite = st.recentSelfHashes.includes(disk.content_hash)
    const ourMetaOnDisk = [...touched].every((f) => sameValue(doc[f], disk[f]))
    // Only the metadata changed on disk (a rename in the binder writes the title): our text is
    // written over that version, taking the fields we did not touch from it.
    const onlyMetaChanged = entry.lastDiskBody !== null && sameText(disk.body, entry.lastDiskBody)

    if (sameBody && (ourMetaOnDisk || !mayRetry)) {
      // What we meant to write is already there.
      entry.lastDiskHash = disk.content_hash
      entry.lastDiskBody = disk.body
      rememberSelf(st, disk.content_hash)
      if (st.doc) adoptUntouchedMeta(entry, st.doc, disk)
      if (entry.version === version && st.doc) {
        st.doc.content_hash = disk.content_hash
        st.dirty = false
        entry.editedMeta.clear()
      }
      notifySaved(key, entry, body)
      return true
    }

    if ((sameBody || ownWrite || onlyMetaChanged) && mayRetry) {
      // The disk holds our own earlier write (or our text without our latest metadata): this
      // save is not done yet. Write once more over that version.
      const again: DocumentRecord = { ...doc }
      for (const field of META_FIELDS) {
        if (!touched.has(field)) (again as unknown as Record<string, unknown>)[field] = disk[field]
      }
      try {
        const hash = await writeDocument(path, writeMetaOf(again), body, disk.content_hash)
        if (!isCurrent(key, entry)) return true
        if (st.doc) adoptUntouchedMeta(entry, st.doc, disk)
        written(key, entry, hash, body, version)
        notifySaved(key, entry, body)
        return true
      } catch (failure) {
        if (!isCurrent(key, entry)) return false
        if (failure instanceof IpcError && failure.kind === 'conflict') {
          return afterConflict(key, entry, path, again, touched, version, failure, false)
        }
        st.error = errorMessage(failure)
        return false
      }
    }

    const { actual, mergedBody } = conflictDetails(err)
    if (
      mergedBody === undefined &&
      actual !== undefined &&
      disk.content_hash !== actual &&
      keepsOurEdits(disk.body, body, entry.lastDiskBody)
    ) {
      // The native side merged our text with the other version and wrote the result: the
      // editor takes the merged text, unless the writer typed on meanwhile.
      if (entry.version === version) {
        takeDiskVersion(entry, disk)
        notifySaved(key, entry, disk.body)
        return true
      }
      st.conflict = { onDiskHash: disk.content_hash, onDiskBody: disk.body, ourBody: st.doc?.body ?? body }
      cancelTimer(entry)
      return false
    }

    const conflict: DocumentConflict = {
      onDiskHash: disk.content_hash,
      onDiskBody: disk.body,
      ourBody: st.doc?.body ?? body,
    }
    if (mergedBody !== undefined) conflict.mergedBody = mergedBody
    st.conflict = conflict
    cancelTimer(entry)
    return false
  }

  async function reloadFromDisk(hash?: string | null, key?: string | null): Promise<void> {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    if (!k || !entry) return
    const st = entry.state
    const path = st.currentPath
    if (!path || st.saving || entry.pending > 0) return
    if (hash && st.recentSelfHashes.includes(hash)) return
    let disk: DocumentRecord
    try {
      disk = await readDocument(path)
    } catch {
      return
    }
    if (!isCurrent(k, entry) || st.currentPath !== path || st.saving || entry.pending > 0) return
    if (!st.doc) {
      st.error = null
      takeDiskVersion(entry, disk)
      return
    }
    if (disk.content_hash === st.doc.content_hash || st.recentSelfHashes.includes(disk.content_hash)) return
    if (sameText(disk.body, st.doc.body)) {
      // Only the hash (or metadata written elsewhere, by the outliner for one) changed:
      // fields the writer has not touched follow the disk.
      entry.lastDiskHash = disk.content_hash
      entry.lastDiskBody = disk.body
      st.doc.content_hash = disk.content_hash
      adoptUntouchedMeta(entry, st.doc, disk)
      return
    }
    if (st.dirty && entry.lastDiskBody !== null && sameText(disk.body, entry.lastDiskBody)) {
      // The text on disk is still the one our edits started from; only metadata was written
      // there (a rename in the binder, a field in the outliner). The edits stay and the next
      // save expects the new version.
      entry.lastDiskHash = disk.content_hash
      st.doc.content_hash = disk.content_hash
      adoptUntouchedMeta(entry, st.doc, disk)
      return
    }
    if (st.dirty) {
      if (!st.conflict) {
        st.conflict = { onDiskHash: disk.content_hash, onDiskBody: disk.body, ourBody: st.doc.body }
        cancelTimer(entry)
      }
      return
    }
    takeDiskVersion(entry, disk)
  }

  /** Writes our text over the disk's version. */
  function resolveKeepMine(key?: string | null): Promise<boolean> {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    if (!k || !entry) return Promise.resolve(false)
    return serialised(entry, async () => {
      const st = entry.state
      if (!isCurrent(k, entry) || !st.doc || !st.currentPath) return false
      const doc = { ...st.doc }
      const version = entry.version
      st.saving = true
      st.error = null
      try {
        const hash = await writeDocument(st.currentPath, writeMetaOf(doc), doc.body, '')
        if (!isCurrent(k, entry)) return true
        st.conflict = null
        written(k, entry, hash, doc.body, version)
        notifySaved(k, entry, doc.body)
        return true
      } catch (err) {
        if (isCurrent(k, entry)) st.error = errorMessage(err)
        return false
      } finally {
        st.saving = false
      }
    })
  }

  /** Writes the text the writer settled passage by passage, then reads the document again. */
  function resolveMerged(body: string, key?: string | null): Promise<boolean> {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    if (!k || !entry) return Promise.resolve(false)
    return serialised(entry, async () => {
      const st = entry.state
      if (!isCurrent(k, entry) || !st.doc || !st.currentPath) return false
      const path = st.currentPath
      st.saving = true
      st.error = null
      try {
        await writeDocument(path, writeMetaOf(st.doc), body, '')
      } catch (err) {
        if (isCurrent(k, entry)) st.error = errorMessage(err)
        return false
      } finally {
        st.saving = false
      }
      if (!isCurrent(k, entry)) return true
      st.conflict = null
      st.dirty = false
      // The written hash is left out of the own writes: the editor must take the new text.
      await open(path, k)
      notifySaved(k, entry, body)
      return true
    })
  }

  /** Drops our unsaved edits and reads the disk's version. */
  async function resolveKeepTheirs(key?: string | null): Promise<boolean> {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    if (!k || !entry || !entry.state.currentPath) return false
    entry.state.conflict = null
    return open(entry.state.currentPath, k)
  }

  function close(key?: string | null) {
    const k = resolveKey(key)
    const entry = k ? entries.get(k) : undefined
    if (!k || !entry) return
    cancelTimer(entry)
    entries.delete(k)
    states.delete(k)
  }

  function anyDirty(): boolean {
    for (const st of states.values()) if (st.dirty) return true
    return false
  }

  function openKeys(): string[] {
    return [...states.keys()]
  }

  function getState(key?: string | null): DocumentState | undefined {
    const k = resolveKey(key)
    return k ? states.get(k) : undefined
  }

  /** Calls `listener` after every save that put a body on disk. Returns the unsubscribe. */
  function onSaved(listener: SavedListener): () => void {
    savedListeners.add(listener)
    return () => void savedListeners.delete(listener)
  }

  return {
    states,
    open,
    setBody,
    setMeta,
    setTarget,
    setDeadline,
    syncTitle,
    updatePath,
    setLiveCounts,
    openReencoded,
    scheduleAutosave,
    cancelAutosave,
    save,
    reloadFromDisk,
    resolveKeepMine,
    resolveMerged,
    resolveKeepTheirs,
    close,
    anyDirty,
    openKeys,
    getState,
    documentKeyForPane,
    onSaved,
  }
})

interface DocumentChangedPayload {
  path?: unknown
  new_hash?: unknown
}

let hooks: { store: ReturnType<typeof useDocumentStore>; teardown: () => void } | null = null

/**
 * Keeps the open documents of this window in step with the disk: "document-changed" reloads
 * every document shown from that path (with the written hash, so this window's own writes
 * are recognised), "binder-reload" reloads every open document. Installed once per page
 * (calling it again answers the same teardown); returns the teardown.
 */
export function installDocumentReloadHooks(): () => void {
  const store = useDocumentStore()
  if (hooks && hooks.store === store) return hooks.teardown
  if (hooks) hooks.teardown()
  const pending: Promise<UnlistenFn>[] = [
    listen<DocumentChangedPayload>('document-changed', (payload) => {
      const path = typeof payload?.path === 'string' ? payload.path : null
      if (!path) return
      const hash = typeof payload.new_hash === 'string' ? payload.new_hash : null
      for (const key of store.openKeys()) {
        if (store.getState(key)?.currentPath === path) void store.reloadFromDisk(hash, key)
      }
    }),
    listen('binder-reload', () => {
      for (const key of store.openKeys()) {
        if (store.getState(key)?.currentPath) void store.reloadFromDisk(null, key)
      }
    }),
  ]
  const teardown = () => {
    if (hooks?.teardown === teardown) hooks = null
    for (const p of pending) void p.then((unlisten) => unlisten())
  }
  hooks = { store, teardown }
  return teardown
}
