import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ContinuousSession, CONFLICT_UNREADABLE, type ContinuousEditorPort } from '../../src/model/continuousSession'
import { continuousDocuments } from '../../src/stores/boards'
import type { DocumentRecord } from '../../src/ipc/documents'
import type { BoardNode } from '../../src/model/boards'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'

// A small disk behind the fake bridge: documents by path, each write checked against the
// expected hash the way the native side does, each new content getting a new hash.
class Disk {
  docs = new Map<string, DocumentRecord>()
  private n = 0
  /** Set to make the next write of a path fail with this error record. */
  failNext = new Map<string, unknown>()
  /** Set to make the native side merge: what it stores instead of the written body. */
  mergeInto = new Map<string, string>()

  put(path: string, ulid: string, body: string, extra: Partial<DocumentRecord> = {}) {
    this.docs.set(path, {
      ulid, title: ulid, synopsis: `about ${ulid}`, language: 'en', label: 'red', status: 'draft', notes: 'n',
      keywords: ['k'], target: 900, deadline: '2031-02-03', extra: { pov: ulid }, body, content_hash: this.hash(), ...extra,
    })
  }
  hash() {
    return `h${++this.n}`
  }
  /** Someone else edits the file. */
  touch(path: string, body: string) {
    const d = this.docs.get(path)!
    this.docs.set(path, { ...d, body, content_hash: this.hash() })
  }
  install(bridge: FakeBridge) {
    bridge.on('read_document_cmd', (a) => {
      const d = this.docs.get(String(a.path))
      if (!d) throw { kind: 'not_found', message: `no document ${a.path}` }
      return structuredClone(d)
    })
    bridge.on('write_document_cmd', (a) => {
      const args = a.args as { path: string; meta: Record<string, unknown>; body: string; expected_hash: string }
      const fail = this.failNext.get(args.path)
      if (fail) {
        this.failNext.delete(args.path)
        throw fail
      }
      const d = this.docs.get(args.path)!
      if (args.expected_hash && args.expected_hash !== d.content_hash)
        throw { kind: 'conflict', message: 'Document was modified externally since last read', details: { actual: d.content_hash, expected: args.expected_hash } }
      const body = this.mergeInto.get(args.path) ?? args.body
      this.mergeInto.delete(args.path)
      const { id, ...meta } = args.meta
      const next = { ...d, ...(meta as Partial<DocumentRecord>), ulid: String(id), body, content_hash: this.hash() }
      this.docs.set(args.path, next)
      return next.content_hash
    })
  }
}

/** The editor side: the text of each part as the writer sees it. */
class Page implements ContinuousEditorPort {
  text = new Map<string, string>()
  bodyOf(ulid: string) {
    return this.text.get(ulid) ?? null
  }
  loadPart(ulid: string, body: string) {
    this.text.set(ulid, body)
  }
}

const nodes: BoardNode[] = ['A', 'B'].map((u, i) => ({
  ulid: u, kind: 'document', parent_ulid: null, order: i, trashed: false, title: u, disk_path: `${u}.md`,
}))

let bridge: FakeBridge
let disk: Disk
let page: Page
let session: ContinuousSession

async function opened() {
  session = new ContinuousSession(continuousDocuments, 1500)
  session.attach(page)
  const docs = await session.load(['A', 'B'], nodes)
  for (const d of docs ?? []) page.text.set(d.ulid, d.record.body)
  session.noteLoaded()
  return session
}
function edit(ulid: string, body: string) {
  page.text.set(ulid, body)
  session.markEdited([ulid])
}
const writes = () => bridge.callsOf('write_document_cmd').map((c) => c.args as { path: string; body: string; expected_hash: string; meta: Record<string, unknown> })

beforeEach(() => {
  vi.useFakeTimers()
  bridge = installFakeBridge()
  disk = new Disk()
  disk.install(bridge)
  disk.put('A.md', 'A', 'Alpha.\n')
  disk.put('B.md', 'B', 'Beta.\n')
  page = new Page()
})
afterEach(() => {
  session?.dispose()
  vi.useRealTimers()
  removeBridge()
})

async function passTime(ms: number) {
  await vi.advanceTimersByTimeAsync(ms)
}

describe('loading', () => {
  it('reads every document in order', async () => {
    await opened()
    expect(session.state.docs.map((d) => [d.ulid, d.diskPath, d.hash])).toEqual([['A', 'A.md', 'h1'], ['B', 'B.md', 'h2']])
    expect(session.state.loading).toBe(false)
  })

  it('fails as a whole when a document has no disk path', async () => {
    session = new ContinuousSession(continuousDocuments)
    expect(await session.load(['A', 'Z'], nodes)).toBeNull()
    expect(session.state.loadError).toBe('No disk path for ULID Z')
  })
})

describe('saving', () => {
  it('writes each edited document on its own, 1.5 s after the last change, with its metadata as read', async () => {
    await opened()
    edit('B', 'Beta two.\n')
    await passTime(1000)
    edit('B', 'Beta three.\n')
    await passTime(1499)
    expect(writes()).toEqual([])
    await passTime(1)
    expect(writes()).toEqual([
      {
        path: 'B.md',
        body: 'Beta three.\n',
        expected_hash: 'h2',
        meta: { id: 'B', title: 'B', synopsis: 'about B', language: 'en', label: 'red', status: 'draft', notes: 'n', keywords: ['k'], target: 900, deadline: '2031-02-03', extra: { pov: 'B' } },
      },
    ])
    expect(session.hasUnsaved()).toBe(false)
    expect(disk.docs.get('A.md')!.content_hash).toBe('h1')
  })

  it('saves a document typed into without a pause at least every 5 s', async () => {
    await opened()
    let text = ''
    for (let t = 0; t < 12_000; t += 400) {
      text += 'w'
      edit('A', `${text}\n`)
      await passTime(400)
    }
    expect(writes().map((w) => w.body.trim().length)).toEqual([13, 26])
    await passTime(1500)
    expect(disk.docs.get('A.md')!.body).toBe(`${text}\n`)
  })

  it('uses the hash of its last write as the next expected hash', async () => {
    await opened()
    edit('A', 'Alpha 2.\n')
    await session.save()
    const afterFirst = disk.docs.get('A.md')!.content_hash
    edit('A', 'Alpha 3.\n')
    await session.save()
    expect(writes().map((w) => w.expected_hash)).toEqual(['h1', afterFirst])
    expect(disk.docs.get('A.md')!.body).toBe('Alpha 3.\n')
  })

  it('keeps a document dirty when it is edited while its write runs, and writes the newer text next', async () => {
    await opened()
    edit('A', 'first\n')
    const write = bridge.handlers.get('write_document_cmd')!
    bridge.on('write_document_cmd', (a) => {
      edit('A', 'second\n') // the writer types while the write is on its way
      bridge.on('write_document_cmd', write)
      return write(a)
    })
    await session.save()
    expect(disk.docs.get('A.md')!.body).toBe('first\n')
    expect(session.hasUnsaved()).toBe(true)
    await passTime(1500)
    expect(disk.docs.get('A.md')!.body).toBe('second\n')
    expect(session.hasUnsaved()).toBe(false)
  })

  it('writes nothing for a document edited back to what is on disk', async () => {
    await opened()
    edit('A', 'changed\n')
    edit('A', 'Alpha.\n')
    expect(await session.save()).toBe(true)
    expect(writes()).toEqual([])
  })

  it('keeps the text and the dirty mark after a failed write, shows the message and retries next time', async () => {
    await opened()
    disk.failNext.set('A.md', { kind: 'io', message: 'IO error: disk full' })
    edit('A', 'kept\n')
    expect(await session.save()).toBe(false)
    expect(session.state.errors.get('A')).toBe('IO error: disk full')
    expect(session.hasUnsaved()).toBe(true)
    expect(await session.save()).toBe(true)
    expect(disk.docs.get('A.md')!.body).toBe('kept\n')
    expect(session.state.errors.size).toBe(0)
  })

  it('shows the merged text after the native side merged our write with another change', async () => {
    await opened()
    disk.mergeInto.set('A.md', 'Alpha, merged with theirs.\n')
    edit('A', 'Alpha, mine.\n')
    await session.save()
    expect(page.text.get('A')).toBe('Alpha, merged with theirs.\n')
    edit('A', 'Alpha, merged with theirs. More.\n')
    await session.save()
    expect(disk.docs.get('A.md')!.body).toBe('Alpha, merged with theirs. More.\n')
  })
})

describe('conflicts', () => {
  it('stops retrying a document changed elsewhere and shows both versions, while the others still save', async () => {
    await opened()
    disk.touch('A.md', 'Alpha, theirs.\n')
    edit('A', 'Alpha, mine.\n')
    edit('B', 'Beta, mine.\n')
    expect(await session.save()).toBe(false)
    expect(session.state.conflicts.get('A')).toMatchObject({ onDiskBody: 'Alpha, theirs.\n', ourBody: 'Alpha, mine.\n' })
    expect(disk.docs.get('B.md')!.body).toBe('Beta, mine.\n')
    const before = writes().length
    edit('A', 'Alpha, mine, more.\n')
    await passTime(1500)
    expect(writes().length).toBe(before)
    expect(session.hasUnsaved()).toBe(true)
    expect(disk.docs.get('A.md')!.body).toBe('Alpha, theirs.\n')
  })

  it('passes on the merged body the native side offers', async () => {
    await opened()
    disk.failNext.set('A.md', { kind: 'conflict', message: 'conflict', details: { mergedBody: '<<<<<<< mine\nx\n=======\ny\n>>>>>>> theirs\n' } })
    disk.touch('A.md', 'y\n')
    edit('A', 'x\n')
    await session.save()
    expect(session.state.conflicts.get('A')?.mergedBody).toContain('=======')
  })

  it('treats a disk version with the same text as saved', async () => {
    await opened()
    disk.touch('A.md', 'Alpha, same.  \n\n')
    edit('A', 'Alpha, same.\n')
    expect(await session.save()).toBe(true)
    expect(session.state.conflicts.size).toBe(0)
    expect(session.hasUnsaved()).toBe(false)
    expect(session.doc('A')!.hash).toBe(disk.docs.get('A.md')!.content_hash)
  })

  it('writes once more over a version this view wrote itself whose text is not ours', async () => {
    await opened()
    edit('A', 'one\n')
    await session.save()
    const ours = disk.docs.get('A.md')!.content_hash
    session.doc('A')!.hash = 'stale' // a later write answered with a hash we never saw
    edit('A', 'two\n')
    expect(await session.save()).toBe(true)
    expect(writes().at(-1)!.expected_hash).toBe(ours)
    expect(disk.docs.get('A.md')!.body).toBe('two\n')
  })

  it('says so when the disk version cannot be read', async () => {
    await opened()
    disk.touch('A.md', 'theirs\n')
    edit('A', 'mine\n')
    bridge.on('read_document_cmd', () => {
      throw { kind: 'io', message: 'gone' }
    })
    await session.save()
    expect(session.state.errors.get('A')).toBe(CONFLICT_UNREADABLE)
    expect(session.hasUnsaved()).toBe(true)
  })

  async function inConflict() {
    await opened()
    disk.touch('A.md', 'theirs\n')
    edit('A', 'mine\n')
    await session.save()
    expect(session.state.conflicts.has('A')).toBe(true)
  }

  it('keep mine: writes the editor text over the disk version', async () => {
    await inConflict()
    edit('A', 'mine, later\n')
    expect(await session.resolveKeepMine('A')).toBe(true)
    expect(writes().at(-1)).toMatchObject({ body: 'mine, later\n', expected_hash: '' })
    expect(session.state.conflicts.size).toBe(0)
    expect(session.hasUnsaved()).toBe(false)
  })

  it('keep theirs: drops our edits and shows the disk version', async () => {
    await inConflict()
    expect(await session.resolveKeepTheirs('A')).toBe(true)
    expect(page.text.get('A')).toBe('theirs\n')
    expect(session.hasUnsaved()).toBe(false)
    expect(session.doc('A')!.hash).toBe(disk.docs.get('A.md')!.content_hash)
  })

  it('merged: writes the settled text and shows what the disk holds', async () => {
    await inConflict()
    expect(await session.resolveMerged('A', 'mine and theirs\n')).toBe(true)
    expect(writes().at(-1)).toMatchObject({ body: 'mine and theirs\n', expected_hash: '' })
    expect(page.text.get('A')).toBe('mine and theirs\n')
    expect(session.state.conflicts.size).toBe(0)
    expect(session.hasUnsaved()).toBe(false)
  })
})

describe('changes on disk', () => {
  it('ignores the echo of its own write', async () => {
    await opened()
    edit('A', 'mine\n')
    await session.save()
    const reads = bridge.callsOf('read_document_cmd').length
    await session.reloadFromDisk('A.md', disk.docs.get('A.md')!.content_hash)
    expect(bridge.callsOf('read_document_cmd').length).toBe(reads)
  })

  it('shows the new text of an unedited document', async () => {
    await opened()
    disk.touch('B.md', 'Beta, edited elsewhere.\n')
    await session.reloadFromDisk('B.md', disk.docs.get('B.md')!.content_hash)
    expect(page.text.get('B')).toBe('Beta, edited elsewhere.\n')
    expect(session.hasUnsaved()).toBe(false)
  })

  it('turns a change under unsaved edits into a conflict', async () => {
    await opened()
    edit('B', 'Beta, mine.\n')
    disk.touch('B.md', 'Beta, theirs.\n')
    await session.reloadFromDisk('B.md')
    expect(page.text.get('B')).toBe('Beta, mine.\n')
    expect(session.state.conflicts.get('B')).toMatchObject({ onDiskBody: 'Beta, theirs.\n', ourBody: 'Beta, mine.\n' })
  })

  it('leaving saves at once; discarding drops the edits', async () => {
    await opened()
    edit('A', 'flushed\n')
    expect(await session.flush()).toBe(true)
    expect(disk.docs.get('A.md')!.body).toBe('flushed\n')
    edit('B', 'dropped\n')
    session.discard()
    await passTime(2000)
    expect(disk.docs.get('B.md')!.body).toBe('Beta.\n')
  })
})
