// The saving side of a continuous tab: which of its documents carry unsaved edits, writing
// each one on its own with its own expected hash and its metadata as read, following changes
// made on disk, and settling a conflict document by document.
import { reactive } from 'vue'
import { IpcError, errorMessage } from '../ipc/errors'
import { sameText } from '../editor/text'
import { writeMetaOf, type DocumentRecord, type WriteMeta } from '../ipc/documents'
import type { BoardNode } from './boards'
import { AutosaveTimer } from '../app/autosaveTimer'

export const CONTINUOUS_SAVE_DELAY_MS = 1500
const RECENT_HASHES = 8
export const CONFLICT_UNREADABLE = 'Conflict detected but could not read the on-disk version.'

/** Where the session reads its documents and writes them back. */
export interface ContinuousDocuments {
  /** The document at the project-relative `path`. */
  read(path: string): Promise<DocumentRecord>
  /** Writes over `path` while its content hash is still `expectedHash`; answers the new hash. */
  write(path: string, meta: WriteMeta, body: string, expectedHash: string): Promise<string>
}

/** What the session needs from the editor that shows the documents. */
export interface ContinuousEditorPort {
  /** The body of one document as the editor holds it now; null when it is not shown. */
  bodyOf(ulid: string): string | null
  /** Shows `body` in place of the document's text (a load, not an edit). */
  loadPart(ulid: string, body: string): void
}

export interface ContinuousDocState {
  ulid: string
  diskPath: string
  title: string
  /** The document as last read or written, metadata included. */
  record: DocumentRecord
  /** The last known disk hash: the expected hash of the next write. */
  hash: string
  /** The body as last saved or loaded, in the editor's serialised form. */
  saved: string
}

export interface ContinuousConflict {
  ulid: string
  title: string
  onDiskHash: string
  onDiskBody: string
  ourBody: string
  mergedBody?: string
}

export interface ContinuousState {
  loading: boolean
  loadError: string | null
  docs: ContinuousDocState[]
  /** Ulids with edits not yet on disk. */
  dirty: Set<string>
  saving: boolean
  conflicts: Map<string, ContinuousConflict>
  /** The last failure of each document's save. */
  errors: Map<string, string>
}

export class ContinuousSession {
  readonly state: ContinuousState = reactive({
    loading: false,
    loadError: null,
    docs: [],
    dirty: new Set<string>(),
    saving: false,
    conflicts: new Map<string, ContinuousConflict>(),
    errors: new Map<string, string>(),
  }) as ContinuousState

  private port: ContinuousEditorPort | null = null
  private readonly timer: AutosaveTimer
  private chain: Promise<unknown> = Promise.resolve()
  private inFlight = 0
  private edits = new Map<string, number>()
  private recent = new Map<string, string[]>()
  private loadSeq = 0
  private disposed = false

  constructor(
    private readonly documents: ContinuousDocuments,
    saveDelayMs = CONTINUOUS_SAVE_DELAY_MS,
  ) {
    this.timer = new AutosaveTimer(() => void this.save(), saveDelayMs)
  }

  attach(port: ContinuousEditorPort | null): void {
    this.port = port
  }

  doc(ulid: string): ContinuousDocState | undefined {
    return this.state.docs.find((d) => d.ulid === ulid)
  }

  /** True while some document has edits that are not on disk. */
  hasUnsaved(): boolean {
    return this.state.dirty.size > 0
  }

  /**
   * Reads every document (all at once) and answers them in order for the editor to show. A
   * document without a disk path fails the whole load.
   */
  async load(ulids: readonly string[], nodes: readonly BoardNode[]): Promise<ContinuousDocState[] | null> {
    const seq = ++this.loadSeq
    this.cancelSave()
    this.state.loading = true
    this.state.loadError = null
    try {
      const byId = new Map(nodes.map((n) => [n.ulid, n]))
      const docs = await Promise.all(
        ulids.map(async (ulid) => {
          const path = byId.get(ulid)?.disk_path
          if (!path) throw new Error(`No disk path for ULID ${ulid}`)
          const record = await this.documents.read(path)
          return { ulid, diskPath: path, title: record.title, record, hash: record.content_hash, saved: record.body }
        }),
      )
      if (seq !== this.loadSeq || this.disposed) return null
      this.state.docs = docs
      this.state.dirty.clear()
      this.state.conflicts.clear()
      this.state.errors.clear()
      this.edits.clear()
      this.recent.clear()
      return this.state.docs
    } catch (err) {
      if (seq === this.loadSeq) this.state.loadError = errorMessage(err)
      return null
    } finally {
      if (seq === this.loadSeq) this.state.loading = false
    }
  }

  /** Records the editor's own form of each loaded body, so an untouched document is never rewritten. */
  noteLoaded(): void {
    for (const d of this.state.docs) {
      const body = this.port?.bodyOf(d.ulid)
      if (body !== null && body !== undefined) d.saved = body
    }
  }

  /** Follows renames and moves of the binder. */
  updatePaths(nodes: readonly BoardNode[]): void {
    const byId = new Map(nodes.map((n) => [n.ulid, n]))
    for (const d of this.state.docs) {
      const n = byId.get(d.ulid)
      if (n && n.disk_path && n.disk_path !== d.diskPath) d.diskPath = n.disk_path
    }
  }

  /** The editor changed these documents: they are dirty and a save follows shortly. */
  markEdited(ulids: Iterable<string>): void {
    let any = false
    for (const ulid of ulids) {
      if (!this.doc(ulid)) continue
      this.edits.set(ulid, (this.edits.get(ulid) ?? 0) + 1)
      this.state.dirty.add(ulid)
      any = true
    }
    if (any) this.scheduleSave()
  }

  scheduleSave(): void {
    if (this.disposed) return
    this.timer.schedule()
  }

  cancelSave(): void {
    this.timer.cancel()
  }

  /**
   * Writes every dirty document that is not waiting for the writer's decision on a conflict.
   * Saves run one after another: a save waits for the previous one. Answers true when every
   * dirty document reached the disk.
   */
  save(): Promise<boolean> {
    return this.serialised(async () => {
      const ulids = [...this.state.dirty].filter((u) => !this.state.conflicts.has(u))
      if (ulids.length === 0) return this.state.dirty.size === 0
      const results = await Promise.all(ulids.map((u) => this.saveOne(u)))
      return results.every(Boolean) && this.state.dirty.size === 0
    })
  }

  /** Leaving the view: no more waiting, every dirty document is written now. */
  async flush(): Promise<boolean> {
    this.cancelSave()
    return this.save()
  }

  /** Drops the unsaved edits (the writer chose to discard them) and stops the timer. */
  discard(): void {
    this.cancelSave()
    this.state.dirty.clear()
    this.state.conflicts.clear()
  }

  dispose(): void {
    this.cancelSave()
    this.disposed = true
    this.port = null
  }

  private serialised<T>(run: () => Promise<T>): Promise<T> {
    const next = this.chain.then(
      () => this.tracked(run),
      () => this.tracked(run),
    )
    this.chain = next.catch(() => undefined)
    return next
  }

  private async tracked<T>(run: () => Promise<T>): Promise<T> {
    this.inFlight++
    this.state.saving = true
    try {
      return await run()
    } finally {
      this.inFlight--
      this.state.saving = this.inFlight > 0
    }
  }

  private editCount(ulid: string): number {
    return this.edits.get(ulid) ?? 0
  }

  private remember(ulid: string, hash: string): void {
    const list = (this.recent.get(ulid) ?? []).filter((h) => h !== hash)
    list.push(hash)
    while (list.length > RECENT_HASHES) list.shift()
    this.recent.set(ulid, list)
  }

  isOwnHash(ulid: string, hash: string): boolean {
    return (this.recent.get(ulid) ?? []).includes(hash)
  }

  private write(d: ContinuousDocState, body: string, expectedHash: string, record = d.record): Promise<string> {
    return this.documents.write(d.diskPath, writeMetaOf(record), body, expectedHash)
  }

  /** A write reached the disk: its hash is the new base, and an unedited document is clean. */
  private wrote(d: ContinuousDocState, hash: string, body: string, editsAtStart: number): void {
    d.hash = hash
    d.record = { ...d.record, body, content_hash: hash }
    d.saved = body
    this.remember(d.ulid, hash)
    this.state.errors.delete(d.ulid)
    if (this.editCount(d.ulid) === editsAtStart) this.state.dirty.delete(d.ulid)
  }

  private async saveOne(ulid: string): Promise<boolean> {
    const d = this.doc(ulid)
    const body = this.port?.bodyOf(ulid)
    if (!d || body === null || body === undefined) return false
    const editsAtStart = this.editCount(ulid)
    if (body === d.saved) {
      // Edited and edited back: the disk already holds this text.
      if (this.editCount(ulid) === editsAtStart) this.state.dirty.delete(ulid)
      return true
    }
    this.state.errors.delete(ulid)
    let hash: string
    try {
      hash = await this.write(d, body, d.hash)
    } catch (err) {
      if (err instanceof IpcError && err.kind === 'conflict') return this.settleWriteConflict(d, body, editsAtStart, err)
      this.state.errors.set(ulid, errorMessage(err))
      return false
    }
    this.wrote(d, hash, body, editsAtStart)
    await this.checkWritten(d, hash, body)
    return true
  }

  /**
   * After a write, the disk is read back: when the native side merged our text with a change
   * made elsewhere, the merged text is what the editor must show from now on.
   */
  private async checkWritten(d: ContinuousDocState, hash: string, body: string): Promise<void> {
    let disk: DocumentRecord
    try {
      disk = await this.documents.read(d.diskPath)
    } catch {
      return
    }
    if (disk.content_hash !== hash) {
      await this.followDisk(d, disk)
      return
    }
    d.record = disk
    if (sameText(disk.body, body)) return
    this.showDiskText(d, disk)
  }

  /** Disk text that is not ours replaces the editor's, unless the writer typed meanwhile. */
  private showDiskText(d: ContinuousDocState, disk: DocumentRecord): void {
    if (this.state.dirty.has(d.ulid)) {
      if (!this.state.conflicts.has(d.ulid)) {
        this.state.conflicts.set(d.ulid, {
          ulid: d.ulid,
          title: d.title,
          onDiskHash: disk.content_hash,
          onDiskBody: disk.body,
          ourBody: this.port?.bodyOf(d.ulid) ?? d.saved,
        })
      }
      return
    }
    d.record = disk
    d.hash = disk.content_hash
    this.port?.loadPart(d.ulid, disk.body)
    d.saved = this.port?.bodyOf(d.ulid) ?? disk.body
  }

  private async settleWriteConflict(
    d: ContinuousDocState,
    body: string,
    editsAtStart: number,
    err: IpcError,
  ): Promise<boolean> {
    let disk: DocumentRecord
    try {
      disk = await this.documents.read(d.diskPath)
    } catch {
      this.state.errors.set(d.ulid, CONFLICT_UNREADABLE)
      return false
    }
    if (sameText(disk.body, body)) {
      d.record = disk
      this.wrote(d, disk.content_hash, body, editsAtStart)
      return true
    }
    if (this.isOwnHash(d.ulid, disk.content_hash)) {
      // Our own earlier write, yet not our text: write once more on top of it.
      try {
        const hash = await this.write(d, body, disk.content_hash, disk)
        d.record = disk
        this.wrote(d, hash, body, editsAtStart)
        return true
      } catch (again) {
        this.state.errors.set(d.ulid, errorMessage(again))
        return false
      }
    }
    const details = err.details as { mergedBody?: unknown } | undefined
    this.state.conflicts.set(d.ulid, {
      ulid: d.ulid,
      title: d.title,
      onDiskHash: disk.content_hash,
      onDiskBody: disk.body,
      ourBody: body,
      ...(typeof details?.mergedBody === 'string' ? { mergedBody: details.mergedBody } : {}),
    })
    return false
  }

  /**
   * A document changed on disk ("document-changed" with its hash, or a binder reload without
   * one): an echo of our own write changes nothing; a clean document takes the disk text; a
   * dirty one shows the conflict.
   */
  async reloadFromDisk(path: string, hash?: string): Promise<void> {
    const d = this.state.docs.find((x) => x.diskPath === path)
    if (!d) return
    if (hash && this.isOwnHash(d.ulid, hash)) return
    if (this.inFlight > 0) return
    let disk: DocumentRecord
    try {
      disk = await this.documents.read(d.diskPath)
    } catch {
      return
    }
    await this.followDisk(d, disk)
  }

  /** Reloads every document from disk. */
  async reloadAll(): Promise<void> {
    for (const d of [...this.state.docs]) await this.reloadFromDisk(d.diskPath)
  }

  private async followDisk(d: ContinuousDocState, disk: DocumentRecord): Promise<void> {
    if (disk.content_hash === d.hash || this.isOwnHash(d.ulid, disk.content_hash)) return
    const current = this.port?.bodyOf(d.ulid) ?? d.saved
    if (sameText(disk.body, current)) {
      d.hash = disk.content_hash
      d.record = disk
      return
    }
    this.showDiskText(d, disk)
  }

  // ---- settling a conflict ----

  /** Keeps the editor's text: written over the disk version unconditionally. */
  resolveKeepMine(ulid: string): Promise<boolean> {
    return this.serialised(async () => {
      const d = this.doc(ulid)
      const body = this.port?.bodyOf(ulid)
      if (!d || body === null || body === undefined) return false
      const editsAtStart = this.editCount(ulid)
      try {
        const hash = await this.write(d, body, '')
        this.state.conflicts.delete(ulid)
        this.wrote(d, hash, body, editsAtStart)
        return true
      } catch (err) {
        this.state.errors.set(ulid, errorMessage(err))
        return false
      }
    })
  }

  /** Writes the text the writer settled on, then shows what the disk holds. */
  resolveMerged(ulid: string, body: string): Promise<boolean> {
    return this.serialised(async () => {
      const d = this.doc(ulid)
      if (!d) return false
      try {
        const hash = await this.write(d, body, '')
        this.remember(ulid, hash)
      } catch (err) {
        this.state.errors.set(ulid, errorMessage(err))
        return false
      }
      this.state.conflicts.delete(ulid)
      return this.reopen(d)
    })
  }

  /** Drops the editor's text for this document and shows the disk version. */
  resolveKeepTheirs(ulid: string): Promise<boolean> {
    return this.serialised(async () => {
      const d = this.doc(ulid)
      if (!d) return false
      this.state.conflicts.delete(ulid)
      return this.reopen(d)
    })
  }

  private async reopen(d: ContinuousDocState): Promise<boolean> {
    let disk: DocumentRecord
    try {
      disk = await this.documents.read(d.diskPath)
    } catch (err) {
      this.state.errors.set(d.ulid, errorMessage(err))
      return false
    }
    this.state.dirty.delete(d.ulid)
    this.state.errors.delete(d.ulid)
    d.record = disk
    d.hash = disk.content_hash
    this.port?.loadPart(d.ulid, disk.body)
    d.saved = this.port?.bodyOf(d.ulid) ?? disk.body
    return true
  }
}
