// What the corkboard, the outliner and the continuous view read from the documents and write
// back to them: the preview of a card without a synopsis, one metadata field written under the
// hash that was read, and the documents a continuous tab loads and saves.
import { readDocument, writeDocument } from '../ipc/documents'
import { bodyPreview, editedMeta, type BoardMetaField } from '../model/boards'
import type { ContinuousDocuments } from '../model/continuousSession'

/** The preview text of the document at `path` (its body, plain and cut short); a failed read throws. */
export async function cardPreview(path: string): Promise<string> {
  return bodyPreview((await readDocument(path)).body)
}

/**
 * Writes a new synopsis, label or status of the document at `path`: the document is read and
 * written back with everything as read and the one field changed, under the hash that was read.
 * Answers false when there was nothing to write (an empty value or the value already there); a
 * failed read or write throws.
 */
export async function writeBoardField(path: string, field: BoardMetaField, value: string | null): Promise<boolean> {
  const record = await readDocument(path)
  const meta = editedMeta(record, field, value)
  if (!meta) return false
  await writeDocument(path, meta, record.body, record.content_hash)
  return true
}

/** The documents of a continuous tab, read and written through the document commands. */
export const continuousDocuments: ContinuousDocuments = { read: readDocument, write: writeDocument }
