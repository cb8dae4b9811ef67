import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import {
  relationshipsWith,
  type EntryTypeSchema,
  type PickerEntry,
  type RelationshipInput,
  type RelationshipView,
  type StoryEntrySummary,
} from '../model/entryModel'
import {
  emptySelection,
  filteredEntries,
  isActive,
  tagGroups,
  type FilterSelection,
  type TagCount,
} from '../model/tagFilter'
import type { MethodologyDetail, MethodologySummary } from '../model/methodology'
import { AutosaveTimer } from '../app/autosaveTimer'
import { readStoryEntry, writeDocument, writeMetaOf, type DocumentRecord } from '../ipc/documents'
import { IpcError, errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'

// The story bible of the open project as the views use it: the entry-type schemas, the entry
// list and the picker entries, the tags and the tag filter, and one editing state per open entry
// tab (keyed by the tab key "entry:" + ulid).

export interface Backlink {
  srcUlid: string
  srcTitle: string
  location: string | null
}

/** What converting a document file into an entry kept, and the kinds of content it dropped. */
export interface DocumentImportReport {
  headings: number
  paragraphs: number
  lists: number
  images: number
  dropped: string[]
}

export interface SceneThemeLink {
  targetId: string
  meaning: string | null
}

export interface ThemeSceneLink {
  sourceUlid: string
  sourceTitle: string
  meaning: string | null
}

export interface EntryState {
  ulid: string
  diskPath: string
  doc: DocumentRecord | null
  /** The front matter's other keys, edited in place. */
  extra: Record<string, unknown>
  dirty: boolean
  saving: boolean
  error: string
  backlinks: Backlink[]
  relationships: RelationshipView[]
  craftThemes: SceneThemeLink[]
  carryingScenes: ThemeSceneLink[]
}

/** How long an entry waits after the last edit before it saves itself (at most the autosave's longest wait after the first). */
export const ENTRY_AUTOSAVE_MS = 3000

function entryType(state: EntryState): string {
  const t = state.extra.type
  return typeof t === 'string' ? t : ''
}

function isType(state: EntryState, name: string): boolean {
  return entryType(state).toLowerCase() === name
}

export const useStoryBibleStore = defineStore('storyBible', () => {
  const schemas = shallowRef<EntryTypeSchema[]>([])
  const entries = shallowRef<StoryEntrySummary[]>([])
  const pickerCache = shallowRef<PickerEntry[] | null>(null)
  /** Counts the times the picker entries were dropped, so editors holding them read them again. */
  const pickerVersion = ref(0)
  const tags = shallowRef<TagCount[]>([])
  const offeredTags = shallowRef<TagCount[]>([])
  const selection = ref<FilterSelection>(emptySelection())
  /** The entries the filter keeps, or null without a filter. */
  const filtered = shallowRef<Set<string> | null>(null)
  const states = ref(new Map<string, EntryState>())
  const timers = new Map<string, AutosaveTimer>()
  /** The save under way for each entry, which a later save waits for. */
  const inflight = new Map<string, Promise<boolean>>()
  /** Edits made to each entry, counted so a save knows whether more came while it wrote. */
  const edits = new Map<string, number>()
  /**
   * Each entry as its file held it when this editor last read or wrote it: a reload tells the
   * writer's unsaved edits from what changed in the file by comparing both with it.
   */
  const base = new Map<string, { doc: DocumentRecord; extra: Record<string, unknown> }>()
  const remember = (key: string, doc: DocumentRecord, extra: Record<string, unknown>) =>
    base.set(key, JSON.parse(JSON.stringify({ doc, extra })))

  // ---- lists ----

  async function loadSchemas(): Promise<void> {
    if (schemas.value.length > 0) return
    try {
      schemas.value = await invoke<EntryTypeSchema[]>('get_entry_type_schemas_cmd')
    } catch (err) {
      log.warn('storyBible', `schemas: ${errorMessage(err)}`)
    }
  }

  async function loadEntries(): Promise<void> {
    try {
      entries.value = await invoke<StoryEntrySummary[]>('list_story_entries_cmd', { entryType: null })
    } catch (err) {
      log.warn('storyBible', `entries: ${errorMessage(err)}`)
    }
    dropPicker()
  }

  /** Drops the picker entries: the next picker() reads them again, and open editors do so now. */
  function dropPicker(): void {
    pickerCache.value = null
    pickerVersion.value += 1
  }

  /** The entries offered by pickers: the index's list, or the entry list when it has none. */
  async function picker(): Promise<PickerEntry[]> {
    if (pickerCache.value) return pickerCache.value
    let list: PickerEntry[] = []
    try {
      list = await invoke<PickerEntry[]>('list_entries_for_autocomplete_cmd')
    } catch (err) {
      log.warn('storyBible', `autocomplete: ${errorMessage(err)}`)
    }
    if (list.length === 0) list = entries.value.map((e) => ({ ulid: e.ulid, title: e.title, entryType: e.entryType }))
    pickerCache.value = list
    return list
  }

  async function loadTags(): Promise<void> {
    try {
      tags.value = await invoke<TagCount[]>('list_bible_tags_cmd')
    } catch (err) {
      log.warn('storyBible', `tags: ${errorMessage(err)}`)
    }
    await applyFilter()
  }

  /** After the tree was read again: entries and tags follow. */
  async function reload(): Promise<void> {
    await Promise.all([loadSchemas(), loadEntries()])
    await loadTags()
  }

  // ---- tag filter ----

  async function applyFilter(): Promise<void> {
    const sel = selection.value
    if (!isActive(sel)) {
      filtered.value = null
      offeredTags.value = tags.value
      return
    }
    try {
      const keep = await filteredEntries(sel, entries.value, tagGroups(tags.value), (list) =>
        invoke<string[]>('list_entries_with_tags_cmd', { args: { tags: list } }),
      )
      filtered.value = keep
      const within = keep && keep.size > 0 ? await invoke<TagCount[]>('list_bible_tags_for_entries_cmd', { args: { ulids: [...keep] } }) : []
      const offered = [...within]
      for (const tag of sel.tags) if (!offered.some((o) => o.tag === tag)) offered.push({ tag, count: 0 })
      offeredTags.value = offered
    } catch (err) {
      log.warn('storyBible', `filter: ${errorMessage(err)}`)
    }
  }

  function toggle(kind: keyof FilterSelection, value: string): Promise<void> {
    const list = selection.value[kind]
    selection.value = {
      ...selection.value,
      [kind]: list.includes(value) ? list.filter((v) => v !== value) : [...list, value],
    }
    return applyFilter()
  }

  function clearFilter(): Promise<void> {
    selection.value = emptySelection()
    return applyFilter()
  }

  /** Renames (or merges) a tag across the story bible; answers the number of entries changed. */
  async function renameTag(from: string, to: string): Promise<number> {
    const answer = await invoke<{ changed: number }>('rename_bible_tag_cmd', { args: { from, to } })
    selection.value = emptySelection()
    await loadTags()
    return answer.changed
  }

  // ---- entry editing ----

  function state(key: string): EntryState | undefined {
    return states.value.get(key)
  }

  async function refreshLinks(key: string): Promise<void> {
    const s = state(key)
    if (!s) return
    const ulid = s.ulid
    const jobs: Promise<unknown>[] = [
      invoke<Backlink[]>('get_backlinks_cmd', { args: { targetUlid: ulid } }).then((v) => (s.backlinks = v)),
      invoke<RelationshipView[]>('get_relationships_cmd', { args: { ulid } }).then((v) => (s.relationships = v)),
    ]
    if (isType(s, 'scene'))
      jobs.push(invoke<SceneThemeLink[]>('get_themes_for_scene_cmd', { sceneUlid: ulid }).then((v) => (s.craftThemes = v)))
    if (isType(s, 'theme'))
      jobs.push(invoke<ThemeSceneLink[]>('get_scenes_for_theme_cmd', { themeUlid: ulid }).then((v) => (s.carryingScenes = v)))
    const results = await Promise.allSettled(jobs)
    for (const r of results) if (r.status === 'rejected') log.warn('storyBible', `links: ${errorMessage(r.reason)}`)
  }

  /** Opens the editing state of an entry tab: reads the entry and its links. */
  async function open(key: string, ulid: string, diskPath: string): Promise<void> {
    const fresh: EntryState = {
      ulid,
      diskPath,
      doc: null,
      extra: {},
      dirty: false,
      saving: false,
      error: '',
      backlinks: [],
      relationships: [],
      craftThemes: [],
      carryingScenes: [],
    }
    states.value.set(key, fresh)
    const s = states.value.get(key)!
    try {
      const doc = await readStoryEntry(diskPath)
      s.doc = doc
      s.extra = { ...(doc.extra ?? {}) }
      remember(key, doc, s.extra)
    } catch (err) {
      s.error = errorMessage(err)
      return
    }
    await refreshLinks(key)
  }

  function markDirty(key: string): void {
    const s = state(key)
    if (!s || !s.doc) return
    s.dirty = true
    edits.set(key, (edits.get(key) ?? 0) + 1)
    let timer = timers.get(key)
    if (!timer) {
      timer = new AutosaveTimer(() => {
        timers.delete(key)
        void save(key)
      }, ENTRY_AUTOSAVE_MS)
      timers.set(key, timer)
    }
    timer.schedule()
  }

  function setTitle(key: string, title: string): void {
    const s = state(key)
    if (!s?.doc) return
    s.doc.title = title
    markDirty(key)
  }

  function setBody(key: string, body: string): void {
    const s = state(key)
    if (!s?.doc || s.doc.body === body) return
    s.doc.body = body
    markDirty(key)
  }

  function setExtra(key: string, extra: Record<string, unknown>): void {
    const s = state(key)
    if (!s?.doc) return
    s.extra = extra
    markDirty(key)
  }

  /**
   * Writes a dirty entry through the document save; answers whether it is clean afterwards. A save
   * already under way is waited for first, so what was typed meanwhile is written too.
   */
  async function save(key: string): Promise<boolean> {
    timers.get(key)?.cancel()
    timers.delete(key)
    for (let running = inflight.get(key); running; running = inflight.get(key)) await running
    for (let s = state(key); s?.doc && s.dirty; s = state(key)) {
      const run = write(key, s)
      inflight.set(key, run)
      try {
        if (!(await run)) return false
      } finally {
        inflight.delete(key)
      }
    }
    return true
  }

  /** One write of the entry as it is now; answers whether it was written. */
  async function write(key: string, s: EntryState): Promise<boolean> {
    s.saving = true
    const editsWritten = edits.get(key) ?? 0
    const doc = s.doc!
    try {
      // Everything the read gave goes back, so a save keeps the notes and keywords it does not edit.
      const meta = { ...writeMetaOf(doc), id: doc.ulid || s.ulid, extra: s.extra }
      const body = doc.body
      const hash = await writeDocument(s.diskPath, meta, body, doc.content_hash)
      doc.content_hash = hash
      remember(key, { ...doc, ...meta, ulid: meta.id, body, content_hash: hash }, meta.extra)
      // Typing that came while the file was written stays to be saved.
      s.dirty = (edits.get(key) ?? 0) !== editsWritten
      s.error = ''
      const listed = entries.value.map((e) =>
        e.ulid === s.ulid ? { ...e, title: doc.title, cover: typeof s.extra.cover === 'string' ? s.extra.cover : null } : e,
      )
      entries.value = listed
      dropPicker()
      await Promise.all([refreshLinks(key), loadTags()])
    } catch (err) {
      s.error = errorMessage(err)
      return false
    } finally {
      s.saving = false
    }
    return true
  }

  /**
   * The entry's file read again after a change made outside the editor. Unsaved edits stay where
   * the file left that member (or field) as it was; where both changed it, the file's wins. Edits
   * that stay are saved like typing, over the file's new version.
   */
  async function reloadFromDisk(key: string): Promise<void> {
    const path = state(key)?.diskPath
    if (path === undefined) return
    const doc = await readStoryEntry(path)
    const s = state(key)
    if (!s) return
    const was = base.get(key)
    const extra: Record<string, unknown> = { ...(doc.extra ?? {}) }
    const next: DocumentRecord = { ...doc }
    let kept = false
    if (s.dirty && s.doc && was) {
      const same = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null)
      const mine = s.doc as unknown as Record<string, unknown>
      const before = was.doc as unknown as Record<string, unknown>
      const theirs = doc as unknown as Record<string, unknown>
      for (const member of ['title', 'synopsis', 'label', 'status', 'target', 'body']) {
        if (same(mine[member], before[member]) || !same(theirs[member], before[member])) continue
        ;(next as unknown as Record<string, unknown>)[member] = mine[member]
        kept = true
      }
      for (const field of new Set([...Object.keys(s.extra), ...Object.keys(was.extra)])) {
        if (same(s.extra[field], was.extra[field]) || !same(extra[field], was.extra[field])) continue
        if (field in s.extra) extra[field] = s.extra[field]
        else delete extra[field]
        kept = true
      }
    }
    remember(key, doc, { ...(doc.extra ?? {}) })
    timers.get(key)?.cancel()
    timers.delete(key)
    s.doc = next
    s.extra = extra
    s.dirty = false
    s.error = ''
    if (kept) markDirty(key)
    entries.value = entries.value.map((e) => (e.ulid === s.ulid ? { ...e, title: next.title } : e))
    dropPicker()
    await Promise.all([refreshLinks(key), loadTags()])
  }

  /** Sets the synopsis, label, status or target members given; the others stay. */
  function setMeta(key: string, changes: Partial<Pick<DocumentRecord, 'synopsis' | 'label' | 'status' | 'target'>>): void {
    const s = state(key)
    if (!s?.doc) return
    Object.assign(s.doc, changes)
    markDirty(key)
  }

  function close(key: string): void {
    timers.get(key)?.cancel()
    timers.delete(key)
    edits.delete(key)
    base.delete(key)
    states.value.delete(key)
  }

  /**
   * Changes an entry's type: a dry run first; when fields would be dropped, `confirm` is asked
   * with their labels. The entry is saved first and read again afterwards.
   */
  async function changeType(key: string, type: string, confirm: (labels: string[]) => Promise<boolean>): Promise<boolean> {
    const s = state(key)
    if (!s) return false
    await save(key)
    const path = s.diskPath
    const dry = await invoke<{ dropped: { key: string; label: string }[] }>('set_entry_type_cmd', {
      args: { path, entryType: type, dryRun: true },
    })
    if (dry.dropped.length > 0 && !(await confirm(dry.dropped.map((d) => d.label)))) return false
    await invoke('set_entry_type_cmd', { args: { path, entryType: type, dryRun: false } })
    await loadEntries()
    await open(key, s.ulid, path)
    return true
  }

  /**
   * Changes the type of an entry chosen in the tree: through its editing state when the entry is
   * open in a tab (saved first, read again after), else straight on its file.
   */
  async function changeTypeOf(
    ulid: string,
    diskPath: string,
    type: string,
    confirm: (labels: string[]) => Promise<boolean>,
  ): Promise<boolean> {
    const key = `entry:${ulid}`
    if (state(key)) return changeType(key, type, confirm)
    const dry = await invoke<{ dropped: { key: string; label: string }[] }>('set_entry_type_cmd', {
      args: { path: diskPath, entryType: type, dryRun: true },
    })
    if (dry.dropped.length > 0 && !(await confirm(dry.dropped.map((d) => d.label)))) return false
    await invoke('set_entry_type_cmd', { args: { path: diskPath, entryType: type, dryRun: false } })
    await loadEntries()
    return true
  }

  async function addRelationship(key: string, added: RelationshipInput): Promise<void> {
    const s = state(key)
    if (!s) return
    const list = relationshipsWith(s.relationships, s.extra.relationships, added)
    await invoke('set_relationships_cmd', { args: { fromUlid: s.ulid, relationships: list } })
    await reloadRelationshipsOf(key)
  }

  async function updateRelationship(key: string, view: RelationshipView, relType: string, label: string | null) {
    const s = state(key)
    if (!s) return
    await invoke('update_relationship_cmd', {
      args: { fromUlid: s.ulid, toUlid: view.toUlid, oldRelType: view.relType, relType, label },
    })
    await reloadRelationshipsOf(key)
  }

  async function deleteRelationship(key: string, view: RelationshipView) {
    const s = state(key)
    if (!s) return
    await invoke('delete_relationship_cmd', { args: { fromUlid: s.ulid, toUlid: view.toUlid, relType: view.relType } })
    await reloadRelationshipsOf(key)
  }

  /** The relationships of an entry, both ways, as the relationship commands report them. */
  function relationshipsOf(ulid: string): Promise<RelationshipView[]> {
    return invoke<RelationshipView[]>('get_relationships_cmd', { args: { ulid } })
  }

  /** The file of an entry of the list, read afresh; undefined when the list has no such entry. */
  async function readEntry(ulid: string): Promise<DocumentRecord | undefined> {
    const entry = entries.value.find((e) => e.ulid === ulid)
    return entry ? readStoryEntry(entry.diskPath) : undefined
  }

  /** The relationships stored in an entry's front matter, undefined when the entry or its file cannot be read. */
  async function storedRelationships(ulid: string): Promise<unknown> {
    try {
      return (await readEntry(ulid))?.extra?.relationships
    } catch {
      return undefined
    }
  }

  /**
   * Adds a relationship to an entry not open for editing (the canvas draws one between two cards);
   * nothing is written when the entry already has one of that type to that entry. The list written
   * keeps the reverse labels its front matter holds.
   */
  async function linkEntries(fromUlid: string, added: RelationshipInput): Promise<void> {
    const views = await relationshipsOf(fromUlid)
    if (views.some((v) => v.outbound && v.toUlid === added.toUlid && v.relType === added.relType)) return
    const list = relationshipsWith(views, await storedRelationships(fromUlid), added)
    await invoke('set_relationships_cmd', { args: { fromUlid, relationships: list } })
  }

  /** Removes an entry's relationship of one type to another entry, keeping its other ones as they are. */
  async function unlinkEntries(fromUlid: string, toUlid: string, relType: string): Promise<void> {
    const views = await relationshipsOf(fromUlid)
    const kept = views.filter((v) => !(v.outbound && v.toUlid === toUlid && v.relType === relType))
    const list = relationshipsWith(kept, await storedRelationships(fromUlid))
    await invoke('set_relationships_cmd', { args: { fromUlid, relationships: list } })
  }

  // The relationship commands rewrite the entry's front matter: the editing state takes the new
  // list and hash so the next save does not meet a conflict of its own making.
  async function reloadRelationshipsOf(key: string) {
    const s = state(key)
    if (!s) return
    try {
      const doc = await readStoryEntry(s.diskPath)
      if (s.doc) {
        s.doc.content_hash = doc.content_hash
        const rel = doc.extra?.relationships
        s.extra = { ...s.extra }
        if (rel === undefined) delete s.extra.relationships
        else s.extra.relationships = rel
      }
    } catch (err) {
      log.warn('storyBible', `reload: ${errorMessage(err)}`)
    }
    await refreshLinks(key)
  }

  // ---- canvases, assets and new entries ----

  /** A canvas file's text, null when the canvas has none yet. */
  function loadCanvas(canvasId: string, diskPath: string | null): Promise<string | null> {
    return invoke<string | null>('storybible_load_canvas_cmd', { args: { canvasId, diskPath } })
  }

  async function saveCanvas(canvasId: string, json: string, diskPath: string | null): Promise<void> {
    await invoke('storybible_save_canvas_cmd', { args: { canvasId, json, diskPath } })
  }

  /** Stores an image file among the story bible's assets; answers its path in the project. */
  async function saveImageAsset(file: File): Promise<string> {
    const bytes = Array.from(new Uint8Array(await file.arrayBuffer()))
    const type = file.type
    const ext = type === 'image/gif' ? 'gif' : type === 'image/png' ? 'png' : type === 'image/jpeg' ? 'jpg' : 'webp'
    const saved = await invoke<{ relPath: string }>('storybible_save_asset_cmd', { args: { bytes, ext } })
    return saved.relPath
  }

  function createEntry(entryType: string, title: string, parentPath: string | null): Promise<{ ulid: string; relPath: string }> {
    return invoke<{ ulid: string; relPath: string }>('create_story_entry_cmd', { args: { entryType, title, parentPath } })
  }

  async function createFolder(title: string, parentPath: string | null): Promise<void> {
    await invoke('create_bible_folder_cmd', { args: { title, parentPath } })
  }

  function createCanvas(parentUlid: string | null, title: string, canvasKind: string): Promise<{ ulid: string; disk_path: string }> {
    return invoke<{ ulid: string; disk_path: string }>('create_node', {
      args: { parent_ulid: parentUlid, kind: 'canvas', title, canvas_kind: canvasKind },
    })
  }

  /** An image node in the story bible for an asset already stored. */
  async function createImageEntry(relPath: string, title: string): Promise<void> {
    await invoke('create_bible_image_node_cmd', { args: { relPath, title } })
  }

  /** Gives the images in the story bible's asset folder that have none a node; answers how many it made. */
  function syncAssets(): Promise<number> {
    return invoke<number>('sync_bible_assets_cmd')
  }

  /** A new entry whose body is a plain or Markdown text. */
  async function createEntryFromText(
    entryType: string,
    title: string,
    parentPath: string | null,
    text: string,
  ): Promise<{ ulid: string; path: string }> {
    const created = await createEntry(entryType, title, parentPath)
    const doc = await readStoryEntry(created.relPath)
    const meta = { ...writeMetaOf(doc), id: created.ulid, title, extra: doc.extra ?? { type: entryType } }
    await writeDocument(created.relPath, meta, text, doc.content_hash)
    return { ulid: created.ulid, path: created.relPath }
  }

  /** A new entry converted from a document file (DOCX, HTML, ODT, RTF), with what the conversion kept and dropped. */
  async function importDocumentEntry(
    file: File,
    entryType: string,
    parentPath: string | null,
  ): Promise<{ ulid: string; path: string; report: DocumentImportReport }> {
    const bytes = Array.from(new Uint8Array(await file.arrayBuffer()))
    const answer = await invoke<{ ulid: string; diskPath: string; report: DocumentImportReport }>('import_document_cmd', {
      args: { bytes, filename: file.name, entryType, title: null, parentPath },
    })
    return { ulid: answer.ulid, path: answer.diskPath, report: answer.report }
  }

  // ---- methodologies ----

  /** The methodologies offered, in the interface language, and the one in use by family. */
  async function methodologies(locale: string): Promise<{ methods: MethodologySummary[]; applied: Record<string, string> }> {
    const [methods, inUse] = await Promise.all([
      invoke<MethodologySummary[]>('list_methodologies_cmd', { locale }),
      invoke<{ family: string; methodologyId: string }[]>('get_applied_methodologies_cmd'),
    ])
    return { methods, applied: Object.fromEntries(inUse.map((a) => [a.family, a.methodologyId])) }
  }

  function methodology(id: string, locale: string): Promise<MethodologyDetail> {
    return invoke<MethodologyDetail>('get_methodology_cmd', { id, locale })
  }

  /**
   * Adds a methodology's folders and entries. When its family has one in use already,
   * `confirmReplace` is asked first; null when it declines.
   */
  async function applyMethodology(
    methodologyId: string,
    locale: string,
    confirmReplace: () => Promise<boolean>,
  ): Promise<{ primaryUlid: string | null } | null> {
    const run = (replace: boolean) =>
      invoke<{ primaryUlid: string | null }>('apply_methodology_cmd', {
        args: { methodologyId, parentPath: null, confirmReplace: replace, locale },
      })
    try {
      return await run(false)
    } catch (err) {
      if (!(err instanceof IpcError && err.kind === 'conflict')) throw err
      if (!(await confirmReplace())) return null
      return await run(true)
    }
  }

  function reset(): void {
    for (const t of timers.values()) t.cancel()
    timers.clear()
    edits.clear()
    base.clear()
    states.value = new Map()
    schemas.value = []
    entries.value = []
    pickerCache.value = null
    tags.value = []
    offeredTags.value = []
    selection.value = emptySelection()
    filtered.value = null
  }

  return {
    schemas,
    entries,
    tags,
    offeredTags,
    selection,
    filtered,
    states,
    loadSchemas,
    loadEntries,
    loadTags,
    reload,
    picker,
    pickerVersion,
    dropPicker,
    toggle,
    clearFilter,
    renameTag,
    state,
    open,
    setTitle,
    setBody,
    setExtra,
    setMeta,
    save,
    reloadFromDisk,
    close,
    changeType,
    changeTypeOf,
    addRelationship,
    updateRelationship,
    deleteRelationship,
    relationshipsOf,
    readEntry,
    linkEntries,
    unlinkEntries,
    loadCanvas,
    saveCanvas,
    saveImageAsset,
    createEntry,
    createFolder,
    createCanvas,
    createImageEntry,
    syncAssets,
    createEntryFromText,
    importDocumentEntry,
    methodologies,
    methodology,
    applyMethodology,
    refreshLinks,
    reset,
  }
})
