import type { FakeBridge } from '../support/fakeBridge'
import type { DocumentRecord } from '../../src/ipc/documents'

export const ULID = '01HZX3K9Q8W7E6R5T4Y3V2J1K0'

/** A record as the read command answers it. */
export function record(body: string, hash: string, over: Partial<DocumentRecord> = {}): DocumentRecord {
  return {
    ulid: ULID,
    title: 'Chapter One',
    synopsis: 'She leaves.',
    language: 'en',
    label: 'red',
    status: 'draft',
    notes: 'check dates',
    keywords: ['harbour'],
    target: 2000,
    deadline: '2030-01-31',
    extra: { pov: 'Ana' },
    body,
    content_hash: hash,
    ...over,
  }
}

interface Deferred {
  resolve: () => void
  promise: Promise<void>
}

function deferred(): Deferred {
  let resolve!: () => void
  const promise = new Promise<void>((r) => (resolve = r))
  return { resolve, promise }
}

/**
 * The document files of one project as the native read and write commands see them: a write
 * with a stale `expected_hash` fails with the conflict record; an empty one always writes.
 */
export class FakeDisk {
  files = new Map<string, DocumentRecord>()
  private counter = 0
  /** When set, the next writes wait until `release()`. */
  private gate: Deferred | null = null
  /** Failures served to the next writes, in order. */
  writeFailures: unknown[] = []
  readFails = false
  /** A clean three-way merge the native side makes on the next conflict: the merged body. */
  mergeOnConflict: ((ours: string, theirs: string) => string) | null = null
  /** A merge with marked passages answered in the next conflict's details. */
  markedMerge: string | null = null

  constructor(bridge: FakeBridge) {
    bridge.on('read_document_cmd', (a) => {
      if (this.readFails) throw { kind: 'io', message: 'IO error: cannot read' }
      const file = this.files.get(String(a.path))
      if (!file) throw { kind: 'not_found', message: `Document not found: ${String(a.path)}` }
      return structuredClone(file)
    })
    bridge.on('write_document_cmd', async (a) => {
      const args = JSON.parse(JSON.stringify(a.args)) as {
        path: string
        meta: Record<string, unknown>
        body: string
        expected_hash: string
      }
      const gate = this.gate
      if (gate) await gate.promise
      const failure = this.writeFailures.shift()
      if (failure !== undefined) throw failure
      const file = this.files.get(args.path)
      if (!file) throw { kind: 'not_found', message: 'not found' }
      if (args.expected_hash !== '' && args.expected_hash !== file.content_hash) {
        const details: Record<string, unknown> = { actual: file.content_hash, expected: args.expected_hash }
        if (this.markedMerge !== null) details.mergedBody = this.markedMerge
        if (this.mergeOnConflict) {
          const merged = this.mergeOnConflict(args.body, file.body)
          this.mergeOnConflict = null
          this.put(args.path, merged)
        }
        throw { kind: 'conflict', message: 'Document was modified externally since last read', details }
      }
      const { id, ...meta } = args.meta
      const hash = this.nextHash()
      this.files.set(args.path, { ...(meta as object), ulid: String(id), body: args.body, content_hash: hash } as DocumentRecord)
      return hash
    })
  }

  nextHash(): string {
    this.counter += 1
    return `hash-${this.counter}`
  }

  /** Writes a file as another program would; answers its new hash. */
  put(path: string, body: string, over: Partial<DocumentRecord> = {}): string {
    const hash = this.nextHash()
    const prev = this.files.get(path)
    this.files.set(path, { ...(prev ?? record(body, hash)), ...over, body, content_hash: hash })
    return hash
  }

  get(path: string): DocumentRecord {
    return this.files.get(path)!
  }

  holdWrites() {
    this.gate = deferred()
  }

  release() {
    this.gate?.resolve()
    this.gate = null
  }
}
