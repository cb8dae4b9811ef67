// Metadata edits made on the boards: read the document, write it back with everything as
// read and one field changed, under the hash that was read.
import { readDocument, writeDocument } from '../../ipc/documents'
import { editedMeta, type BoardMetaField } from '../../model/boards'

/**
 * Writes a new synopsis, label or status of the document at `path`. Answers false when there
 * was nothing to write (an empty value or the value already there); a failed read or write
 * throws.
 */
export async function writeBoardField(path: string, field: BoardMetaField, value: string | null): Promise<boolean> {
  const record = await readDocument(path)
  const meta = editedMeta(record, field, value)
  if (!meta) return false
  await writeDocument(path, meta, record.body, record.content_hash)
  return true
}
