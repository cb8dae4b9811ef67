// The document record as the native side reads and writes it, and the typed calls that do so.
// Chapters, board cards and story-bible entries are all such documents: one record, one write
// metadata, one set of calls.
import { invoke } from './invoke'

/** A document as `read_document_cmd` (and `read_story_entry_cmd`) answers it. */
export interface DocumentRecord {
  ulid: string
  title: string
  synopsis: string | null
  language: string | null
  label: string | null
  status: string | null
  notes: string | null
  keywords: string[]
  target: number | null
  deadline: string | null
  /** Further front-matter keys, present only when the file has some. */
  extra?: Record<string, unknown>
  body: string
  content_hash: string
}

/** The metadata fields of a record: what a save sends besides the body. */
export type DocumentMeta = Omit<DocumentRecord, 'ulid' | 'body' | 'content_hash'>

/** The `meta` of `write_document_cmd`: everything the read gave, so a save never drops a field. */
export type WriteMeta = DocumentMeta & { id: string }

/** The write metadata that keeps everything as it was read; `extra` is copied, not shared. */
export function writeMetaOf(record: DocumentRecord): WriteMeta {
  const meta: WriteMeta = {
    id: record.ulid,
    title: record.title ?? '',
    synopsis: record.synopsis ?? null,
    language: record.language ?? null,
    label: record.label ?? null,
    status: record.status ?? null,
    notes: record.notes ?? null,
    keywords: Array.isArray(record.keywords) ? [...record.keywords] : [],
    target: typeof record.target === 'number' ? record.target : null,
    deadline: record.deadline ?? null,
  }
  const extra = record.extra
  if (extra && typeof extra === 'object' && !Array.isArray(extra)) meta.extra = JSON.parse(JSON.stringify(extra)) as Record<string, unknown>
  return meta
}

/** The record with every member a reader may leave out filled in with its empty value. */
function normalizeRecord(raw: DocumentRecord): DocumentRecord {
  return {
    ...raw,
    synopsis: raw.synopsis ?? null,
    language: raw.language ?? null,
    label: raw.label ?? null,
    status: raw.status ?? null,
    notes: raw.notes ?? null,
    keywords: Array.isArray(raw.keywords) ? raw.keywords : [],
    target: raw.target ?? null,
    deadline: raw.deadline ?? null,
    body: raw.body ?? '',
  }
}

/** How `readDocumentReencoded` reads a file that is not UTF-8. */
export type Reencoding = 'latin1' | 'replace'

/** The document at the project-relative `path`. */
export async function readDocument(path: string): Promise<DocumentRecord> {
  return normalizeRecord(await invoke<DocumentRecord>('read_document_cmd', { path }))
}

/**
 * The document at `path` read as Latin-1 or with its unreadable bytes replaced; `original_copy`
 * names the project-relative file that keeps the original bytes, when one was made.
 */
export async function readDocumentReencoded(
  path: string,
  encoding: Reencoding,
): Promise<{ document: DocumentRecord; original_copy: string | null }> {
  const answer = await invoke<{ document: DocumentRecord; original_copy: string | null }>('read_document_reencoded_cmd', { path, encoding })
  return { document: normalizeRecord(answer.document), original_copy: answer.original_copy }
}

/** The story-bible entry at `path`: a document whose `extra` holds the entry type's fields. */
export async function readStoryEntry(path: string): Promise<DocumentRecord> {
  return normalizeRecord(await invoke<DocumentRecord>('read_story_entry_cmd', { path }))
}

/**
 * Writes `body` with `meta` over the file at `path` when its content hash is still `expectedHash`;
 * answers the new hash. A file changed since fails with a conflict.
 */
export function writeDocument(path: string, meta: WriteMeta, body: string, expectedHash: string): Promise<string> {
  return invoke<string>('write_document_cmd', { args: { path, meta, body, expected_hash: expectedHash } })
}
