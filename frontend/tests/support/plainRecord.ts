import type { DocumentRecord } from '../../src/ipc/documents'

/** A document as the read commands answer it, with no metadata beyond what is given. */
export function plainRecord(over: Partial<DocumentRecord> & Pick<DocumentRecord, 'ulid' | 'title' | 'body' | 'content_hash'>): DocumentRecord {
  return {
    synopsis: null,
    language: null,
    label: null,
    status: null,
    notes: null,
    keywords: [],
    target: null,
    deadline: null,
    ...over,
  }
}
