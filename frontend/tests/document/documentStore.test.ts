import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  AUTOSAVE_DELAY_MS,
  installDocumentReloadHooks,
  keepsOurEdits,
  useDocumentStore,
} from '../../src/stores/document'
import { useTabsStore } from '../../src/stores/tabs'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'
import { FakeDisk, record, ULID } from './fakeDisk'

const PATH = 'Part 1/Chapter One.md'
const KEY = `document:${ULID}`

let bridge: FakeBridge
let disk: FakeDisk

async function flush() {
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0)
}

const writes = () => bridge.callsOf('write_document_cmd') as { args: Record<string, any> }[]
const reads = () => bridge.callsOf('read_document_cmd').length

async function openChapter(body = 'First line.\n') {
  disk.files.set(PATH, record(body, 'hash-0'))
  const store = useDocumentStore()
  expect(await store.open(PATH, KEY)).toBe(true)
  return store
}

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  disk = new FakeDisk(bridge)
})

afterEach(() => {
  vi.useRealTimers()
  removeBridge()
})

describe('opening', () => {
  it('takes the record, its hash and a fresh session', async () => {
    const store = await openChapter('Hello.\n')
    const st = store.getState(KEY)!
    expect(st.doc?.body).toBe('Hello.\n')
    expect(st.currentPath).toBe(PATH)
    expect(st.dirty).toBe(false)
    expect(st.sessionBaselineWords).toBe(-1)
    expect(store.openKeys()).toEqual([KEY])
    store.setLiveCounts(7, 30, KEY)
    store.setLiveCounts(9, 40, KEY)
    expect(st.sessionBaselineWords).toBe(7)
    expect(st.liveWordCount).toBe(9)
  })

  it('a failed open leaves no record and shows the message', async () => {
    const store = useDocumentStore()
    expect(await store.open('missing.md', 'document:X')).toBe(false)
    const st = store.getState('document:X')!
    expect(st.doc).toBeNull()
    expect(st.error).toBe('Document not found: missing.md')
  })
})

describe('a file that is not UTF-8', () => {
  it('is offered to be read anew; the text comes in unsaved and is written only by a save', async () => {
    const message = `Could not read ${PATH}: it is not UTF-8 text (byte 0xE9 at offset 14)`
    bridge.on('read_document_cmd', () => {
      throw { kind: 'io', message, details: { reason: 'not_utf8', path: PATH, offset: 14 } }
    })
    bridge.on('read_document_reencoded_cmd', () => ({
      document: record('Naïve words.\n', 'hash-latin1-bytes', { title: 'Café' }),
      original_copy: `${PATH}.unreadable-20261219T101500Z`,
    }))
    disk.files.set(PATH, record('', 'hash-latin1-bytes'))
    const store = useDocumentStore()
    expect(await store.open(PATH, KEY)).toBe(false)
    const st = store.getState(KEY)!
    expect([st.error, st.notUtf8, st.doc]).toEqual([message, true, null])

    expect(await store.openReencoded('latin1', KEY)).toBe(true)
    expect(bridge.callsOf('read_document_reencoded_cmd')).toEqual([{ path: PATH, encoding: 'latin1' }])
    expect([st.error, st.notUtf8, st.keptOriginal, st.dirty]).toEqual([null, false, `${PATH}.unreadable-20261219T101500Z`, true])
    expect(st.doc?.body).toBe('Naïve words.\n')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(writes()).toHaveLength(0)

    expect(await store.save(KEY)).toBe(true)
    expect(writes()[0]!.args).toMatchObject({ path: PATH, body: 'Naïve words.\n', expected_hash: 'hash-latin1-bytes' })
    expect(st.dirty).toBe(false)
  })

  it('any other failure offers nothing', async () => {
    disk.readFails = true
    const store = useDocumentStore()
    expect(await store.open(PATH, KEY)).toBe(false)
    expect(store.getState(KEY)!.notUtf8).toBe(false)
  })
})

describe('which document an operation means', () => {
  it('without a key: the active pane’s document tab, and the only document of a window without tabs', async () => {
    const store = await openChapter()
    expect(store.getState()?.currentPath).toBe(PATH)
    disk.files.set('b.md', record('b\n', 'hash-b', { ulid: 'B' }))
    await store.open('b.md', 'document:B')
    expect(store.getState()).toBeUndefined()

    const tabs = useTabsStore()
    tabs.open({ type: 'document', ulid: ULID, diskPath: PATH, title: 'One' })
    tabs.split('v')
    tabs.open({ type: 'document', ulid: 'B', diskPath: 'b.md', title: 'B' }, 'b')
    expect(store.documentKeyForPane('a')).toBe(KEY)
    expect(store.documentKeyForPane('b')).toBe('document:B')
    store.setBody('edited in b\n')
    expect(store.getState('document:B')!.doc!.body).toBe('edited in b\n')
    expect(store.getState(KEY)!.dirty).toBe(false)
    tabs.open({ type: 'continuous', ulid: ULID, ulids: [ULID, 'B'], diskPath: '', title: 'All' }, 'b')
    expect(store.documentKeyForPane('b')).toBeNull()
    expect(store.getState()).toBeUndefined()
  })
})

describe('saving', () => {
  it('sends the full metadata as read with the last known disk hash', async () => {
    const store = await openChapter()
    store.setBody('Second draft.\n', KEY)
    store.setMeta({ synopsis: 'She stays.' }, KEY)
    expect(await store.save(KEY)).toBe(true)
    const [w] = writes()
    expect(w.args).toEqual({
      path: PATH,
      meta: {
        id: ULID,
        title: 'Chapter One',
        synopsis: 'She stays.',
        language: 'en',
        label: 'red',
        status: 'draft',
        notes: 'check dates',
        keywords: ['harbour'],
        target: 2000,
        deadline: '2030-01-31',
        extra: { pov: 'Ana' },
      },
      body: 'Second draft.\n',
      expected_hash: 'hash-0',
    })
    const st = store.getState(KEY)!
    expect(st.dirty).toBe(false)
    expect(st.doc?.content_hash).toBe(disk.get(PATH).content_hash)
    expect(st.recentSelfHashes).toEqual([disk.get(PATH).content_hash])
  })

  it('two saves in quick succession write in order, the second expecting the first one’s hash', async () => {
    const store = await openChapter()
    store.setBody('one\n', KEY)
    const first = store.save(KEY)
    store.setBody('two\n', KEY)
    const second = store.save(KEY)
    expect(await Promise.all([first, second])).toEqual([true, true])
    const [a, b] = writes()
    expect([a!.args.body, b!.args.body]).toEqual(['one\n', 'two\n'])
    expect(b!.args.expected_hash).toBe('hash-1')
    expect(disk.get(PATH).body).toBe('two\n')
    expect(store.getState(KEY)!.dirty).toBe(false)
  })

  it('autosaves 1.5 s after the last edit, and only a dirty document', async () => {
    const store = await openChapter()
    store.scheduleAutosave(KEY)
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    expect(writes()).toHaveLength(0)

    store.setBody('a\n', KEY)
    store.scheduleAutosave(KEY)
    await vi.advanceTimersByTimeAsync(1000)
    store.setBody('ab\n', KEY)
    store.scheduleAutosave(KEY)
    await vi.advanceTimersByTimeAsync(1000)
    expect(writes()).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(500)
    await flush()
    expect(writes().map((w) => w.args.body)).toEqual(['ab\n'])
  })

  it('a writer who never pauses is saved at least every 5 s, with the text typed by then', async () => {
    const store = await openChapter('')
    let body = ''
    // A keystroke every 400 ms for 12 s: the pause never comes.
    for (let t = 0; t < 12_000; t += 400) {
      body += 'w'
      store.setBody(`${body}\n`, KEY)
      store.scheduleAutosave(KEY)
      await vi.advanceTimersByTimeAsync(400)
    }
    // 5 s after the first keystroke of each round, not 1.5 s after the last: 13 keys, then 13 more.
    expect(writes().map((w) => (w.args.body as string).trim().length)).toEqual([13, 26])
    // Once the writer stops, the pause saves the rest.
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    await flush()
    expect(disk.get(PATH).body).toBe(`${body}\n`)
    expect(store.getState(KEY)!.dirty).toBe(false)
  })

  it('text typed while a save runs stays dirty and the next autosave writes it', async () => {
    const store = await openChapter()
    store.setBody('typed before\n', KEY)
    disk.holdWrites()
    const saving = store.save(KEY)
    await flush()
    expect(store.getState(KEY)!.saving).toBe(true)
    store.setBody('typed before\ntyped during\n', KEY)
    store.scheduleAutosave(KEY)
    disk.release()
    expect(await saving).toBe(true)
    const firstHash = disk.get(PATH).content_hash
    const st = store.getState(KEY)!
    expect(st.dirty).toBe(true)
    expect(st.doc?.body).toBe('typed before\ntyped during\n')
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    await flush()
    expect(disk.get(PATH).body).toBe('typed before\ntyped during\n')
    expect(writes()[1]!.args.expected_hash).toBe(firstHash)
    expect(st.dirty).toBe(false)
  })

  it('a failed save keeps the text and the dirty mark, shows the message and retries after the next edit', async () => {
    const store = await openChapter()
    disk.writeFailures.push({ kind: 'io', message: 'IO error: disk full' })
    store.setBody('precious\n', KEY)
    expect(await store.save(KEY)).toBe(false)
    const st = store.getState(KEY)!
    expect(st.dirty).toBe(true)
    expect(st.doc?.body).toBe('precious\n')
    expect(st.error).toBe('IO error: disk full')
    expect(st.saving).toBe(false)

    store.setBody('precious!\n', KEY)
    store.scheduleAutosave(KEY)
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    await flush()
    expect(disk.get(PATH).body).toBe('precious!\n')
    expect(st.dirty).toBe(false)
    expect(st.error).toBeNull()
  })

  it('own-write hashes keep the last eight, a hash written again moving to the end', async () => {
    const store = await openChapter()
    for (let i = 1; i <= 9; i++) {
      store.setBody(`v${i}\n`, KEY)
      await store.save(KEY)
    }
    const st = store.getState(KEY)!
    expect(st.recentSelfHashes).toEqual(Array.from({ length: 8 }, (_, i) => `hash-${i + 2}`))
  })

  it('a save finishing after the tab closed does not bring the document back', async () => {
    const store = await openChapter()
    store.setBody('late\n', KEY)
    disk.holdWrites()
    const saving = store.save(KEY)
    await flush()
    store.close(KEY)
    disk.release()
    await saving
    expect(store.openKeys()).toEqual([])
    expect(store.anyDirty()).toBe(false)
  })
})

describe('a save that meets another version on disk', () => {
  it('the disk already holding the same text (trailing spaces, a final blank line) counts as saved', async () => {
    const store = await openChapter()
    store.setBody('Same words.\n', KEY)
    const hash = disk.put(PATH, 'Same words.   \n\n')
    expect(await store.save(KEY)).toBe(true)
    const st = store.getState(KEY)!
    expect(st.dirty).toBe(false)
    expect(st.conflict).toBeNull()
    expect(st.doc?.content_hash).toBe(hash)
    expect(st.recentSelfHashes).toContain(hash)
  })

  it('our own earlier write on disk is not this save: it writes again over that version', async () => {
    const store = await openChapter()
    store.setBody('first\n', KEY)
    await store.save(KEY)
    const own = disk.get(PATH).content_hash
    store.setBody('second\n', KEY)
    // The store lost track of the disk's hash (an older expected hash is sent).
    ;(store as any).states.get(KEY).doc.content_hash = 'hash-0'
    disk.writeFailures.push({
      kind: 'conflict',
      message: 'Document was modified externally since last read',
      details: { actual: own, expected: 'hash-0' },
    })
    expect(await store.save(KEY)).toBe(true)
    const w = writes()
    expect(w.at(-1)!.args).toMatchObject({ body: 'second\n', expected_hash: own })
    expect(disk.get(PATH).body).toBe('second\n')
    expect(store.getState(KEY)!.dirty).toBe(false)
  })

  it('when that second write fails too, the document stays dirty', async () => {
    const store = await openChapter()
    store.setBody('first\n', KEY)
    await store.save(KEY)
    const own = disk.get(PATH).content_hash
    store.setBody('second\n', KEY)
    const conflict = {
      kind: 'conflict',
      message: 'Document was modified externally since last read',
      details: { actual: own, expected: 'x' },
    }
    disk.writeFailures.push(conflict, { kind: 'io', message: 'IO error: read-only' })
    expect(await store.save(KEY)).toBe(false)
    const st = store.getState(KEY)!
    expect(st.dirty).toBe(true)
    expect(st.error).toBe('IO error: read-only')
    expect(disk.get(PATH).body).toBe('first\n')
  })

  it('a version that differs only in its metadata (a rename wrote the title) takes our text over it', async () => {
    const store = await openChapter('First line.\n')
    store.setBody('First line, and more.\n', KEY)
    const renamed = disk.put(PATH, 'First line.\n', { title: 'Arrival' })
    expect(await store.save(KEY)).toBe(true)
    const st = store.getState(KEY)!
    expect(st.conflict).toBeNull()
    expect(st.dirty).toBe(false)
    expect(writes().at(-1)!.args).toMatchObject({ expected_hash: renamed, meta: { title: 'Arrival' } })
    expect(disk.get(PATH)).toMatchObject({ title: 'Arrival', body: 'First line, and more.\n' })
    expect(st.doc?.title).toBe('Arrival')
  })

  it('a real outside edit raises the conflict with both bodies', async () => {
    const store = await openChapter('base\n')
    store.setBody('mine\n', KEY)
    const theirs = disk.put(PATH, 'theirs\n')
    expect(await store.save(KEY)).toBe(false)
    const st = store.getState(KEY)!
    expect(st.conflict).toEqual({ onDiskHash: theirs, onDiskBody: 'theirs\n', ourBody: 'mine\n' })
    expect(st.dirty).toBe(true)
    // While the conflict stands, autosave does not write.
    store.setBody('mine, more\n', KEY)
    store.scheduleAutosave(KEY)
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2)
    expect(await store.save(KEY)).toBe(false)
    expect(disk.get(PATH).body).toBe('theirs\n')
    expect(st.conflict?.ourBody).toBe('mine, more\n')
  })

  it('keeps the merge with marked passages the native side offers', async () => {
    const store = await openChapter('base\n')
    store.setBody('mine\n', KEY)
    disk.put(PATH, 'theirs\n')
    disk.markedMerge = '<<<<<<< mine\nmine\n=======\ntheirs\n>>>>>>> theirs\n'
    await store.save(KEY)
    expect(store.getState(KEY)!.conflict?.mergedBody).toBe(disk.markedMerge)
  })

  it('an unreadable disk version is reported', async () => {
    const store = await openChapter('base\n')
    store.setBody('mine\n', KEY)
    disk.put(PATH, 'theirs\n')
    disk.readFails = true
    expect(await store.save(KEY)).toBe(false)
    expect(store.getState(KEY)!.error).toBe('Conflict detected but could not read the on-disk version.')
  })

  describe('a clean merge written by the native side', () => {
    const merge = (ours: string, theirs: string) => `${theirs.trimEnd()}\n${ours.split('\n')[1]}\n`

    it('the editor takes the merged text instead of keeping our older body', async () => {
      const store = await openChapter('intro\n')
      store.setBody('intro\nmy ending\n', KEY)
      disk.put(PATH, 'their opening\nintro\n')
      disk.mergeOnConflict = merge
      const revision = store.getState(KEY)!.diskRevision
      expect(await store.save(KEY)).toBe(true)
      const st = store.getState(KEY)!
      expect(st.doc?.body).toBe('their opening\nintro\nmy ending\n')
      expect(st.doc?.content_hash).toBe(disk.get(PATH).content_hash)
      expect(st.dirty).toBe(false)
      expect(st.conflict).toBeNull()
      expect(st.diskRevision).toBe(revision + 1)
      // Not an own write: the echo of the merged file changes nothing more.
      expect(st.recentSelfHashes).not.toContain(disk.get(PATH).content_hash)
      const before = reads()
      await store.reloadFromDisk(disk.get(PATH).content_hash, KEY)
      expect(reads()).toBe(before + 1)
      expect(st.doc?.body).toBe('their opening\nintro\nmy ending\n')
    })

    it('text typed during that save is not dropped: the writer chooses', async () => {
      const store = await openChapter('intro\n')
      store.setBody('intro\nmy ending\n', KEY)
      disk.put(PATH, 'their opening\nintro\n')
      disk.mergeOnConflict = merge
      disk.holdWrites()
      const saving = store.save(KEY)
      await flush()
      store.setBody('intro\nmy ending\nand more\n', KEY)
      disk.release()
      expect(await saving).toBe(false)
      const st = store.getState(KEY)!
      expect(st.conflict).toMatchObject({ onDiskBody: 'their opening\nintro\nmy ending\n', ourBody: 'intro\nmy ending\nand more\n' })
      expect(st.doc?.body).toBe('intro\nmy ending\nand more\n')
    })

    it('a newer disk version that lost our edits is a conflict, not a merge', async () => {
      const store = await openChapter('intro\n')
      store.setBody('intro\nmy ending\n', KEY)
      disk.put(PATH, 'their opening\nintro\n')
      disk.mergeOnConflict = (_ours, theirs) => `${theirs}something else\n`
      expect(await store.save(KEY)).toBe(false)
      expect(store.getState(KEY)!.conflict).not.toBeNull()
    })
  })
})

describe('reloading after a change on disk', () => {
  it('an echo of this window’s own write changes nothing', async () => {
    const store = await openChapter()
    store.setBody('mine\n', KEY)
    await store.save(KEY)
    const own = disk.get(PATH).content_hash
    const before = reads()
    await store.reloadFromDisk(own, KEY)
    expect(reads()).toBe(before)
  })

  it.each([
    ['an unedited document takes the new version', false, 'changed outside\n', 'changed outside\n', false],
    ['an edited document raises the conflict', true, 'changed outside\n', 'my edit\n', true],
    ['trailing spaces and a final blank line only adopt the hash', false, 'First line.  \n\n', 'First line.\n', false],
  ])('%s', async (_name, edit, outside, expectedBody, expectConflict) => {
    const store = await openChapter('First line.\n')
    if (edit) store.setBody('my edit\n', KEY)
    const revision = store.getState(KEY)!.diskRevision
    const hash = disk.put(PATH, outside)
    await store.reloadFromDisk(hash, KEY)
    const st = store.getState(KEY)!
    expect(st.doc?.body).toBe(expectedBody)
    expect(st.conflict !== null).toBe(expectConflict)
    if (!edit) {
      expect(st.doc?.content_hash).toBe(hash)
      expect(st.diskRevision).toBe(outside === expectedBody ? revision + 1 : revision)
    }
  })

  it('metadata written elsewhere while the text is edited: the edits stay and the next save expects that version', async () => {
    const store = await openChapter('First line.\n')
    store.setBody('First line, edited.\n', KEY)
    const renamed = disk.put(PATH, 'First line.\n', { title: 'Arrival', status: 'final' })
    await store.reloadFromDisk(renamed, KEY)
    const st = store.getState(KEY)!
    expect(st.conflict).toBeNull()
    expect(st.dirty).toBe(true)
    expect(st.doc).toMatchObject({ body: 'First line, edited.\n', title: 'Arrival', status: 'final' })
    expect(await store.save(KEY)).toBe(true)
    expect(writes()).toHaveLength(1)
    expect(writes()[0]!.args).toMatchObject({ expected_hash: renamed, meta: { title: 'Arrival', status: 'final' } })
  })

  it('metadata written elsewhere follows, except the fields being edited here', async () => {
    const store = await openChapter('Body.\n')
    store.setMeta({ title: 'My New Title' }, KEY)
    const hash = disk.put(PATH, 'Body.\n', { synopsis: 'Rewritten in the outliner', title: 'Old' })
    await store.reloadFromDisk(hash, KEY)
    const doc = store.getState(KEY)!.doc!
    expect(doc.synopsis).toBe('Rewritten in the outliner')
    expect(doc.title).toBe('My New Title')
    await store.save(KEY)
    expect(disk.get(PATH)).toMatchObject({ synopsis: 'Rewritten in the outliner', title: 'My New Title' })
  })

  it('does nothing while a save runs', async () => {
    const store = await openChapter()
    store.setBody('mine\n', KEY)
    disk.holdWrites()
    const saving = store.save(KEY)
    await flush()
    const before = reads()
    await store.reloadFromDisk('someone-else', KEY)
    expect(reads()).toBe(before)
    disk.release()
    await saving
  })

  it('the hooks route "document-changed" by path and "binder-reload" to every open document', async () => {
    const store = await openChapter('one\n')
    disk.files.set('other.md', record('two\n', 'hash-o', { ulid: 'OTHER' }))
    await store.open('other.md', 'document:OTHER')
    const teardown = installDocumentReloadHooks()
    await flush()

    const h1 = disk.put(PATH, 'one, changed\n')
    bridge.deliver('document-changed', { path: PATH, new_hash: h1 })
    await flush()
    expect(store.getState(KEY)!.doc?.body).toBe('one, changed\n')
    expect(store.getState('document:OTHER')!.doc?.body).toBe('two\n')

    disk.put('other.md', 'two, changed\n')
    disk.put(PATH, 'one, again\n')
    bridge.deliver('binder-reload', null)
    await flush()
    expect(store.getState(KEY)!.doc?.body).toBe('one, again\n')
    expect(store.getState('document:OTHER')!.doc?.body).toBe('two, changed\n')
    teardown()
    await flush()
    expect(bridge.listenerCount('document-changed')).toBe(0)
  })
})

describe('settling a conflict', () => {
  async function inConflict() {
    const store = await openChapter('base\n')
    store.setBody('mine\n', KEY)
    disk.put(PATH, 'theirs\n')
    await store.save(KEY)
    expect(store.getState(KEY)!.conflict).not.toBeNull()
    return store
  }

  it('keep mine writes unconditionally and records the write as our own', async () => {
    const store = await inConflict()
    expect(await store.resolveKeepMine(KEY)).toBe(true)
    expect(writes().at(-1)!.args).toMatchObject({ body: 'mine\n', expected_hash: '' })
    const st = store.getState(KEY)!
    expect(st.conflict).toBeNull()
    expect(st.dirty).toBe(false)
    expect(st.doc?.content_hash).toBe(disk.get(PATH).content_hash)
    expect(st.recentSelfHashes.at(-1)).toBe(disk.get(PATH).content_hash)
  })

  it('the merged body is written unconditionally, then read back as a new disk version', async () => {
    const store = await inConflict()
    const revision = store.getState(KEY)!.diskRevision
    expect(await store.resolveMerged('mine\ntheirs\n', KEY)).toBe(true)
    expect(writes().at(-1)!.args).toMatchObject({ body: 'mine\ntheirs\n', expected_hash: '' })
    const st = store.getState(KEY)!
    expect(st.conflict).toBeNull()
    expect(st.dirty).toBe(false)
    expect(st.doc?.body).toBe('mine\ntheirs\n')
    expect(st.diskRevision).toBeGreaterThan(revision)
  })

  it('keep theirs drops our edits', async () => {
    const store = await inConflict()
    const before = writes().length
    expect(await store.resolveKeepTheirs(KEY)).toBe(true)
    const st = store.getState(KEY)!
    expect(writes()).toHaveLength(before)
    expect(st.doc?.body).toBe('theirs\n')
    expect(st.dirty).toBe(false)
    expect(st.conflict).toBeNull()
  })
})

describe('keepsOurEdits', () => {
  it.each([
    ['added lines kept', 'a\nb\nc\n', 'a\nc\n', 'a\n', true],
    ['added line missing', 'a\nx\n', 'a\nc\n', 'a\n', false],
    ['removed line back on disk', 'a\nb\n', 'a\n', 'a\nb\n', false],
    ['no base known', 'a\n', 'a\n', null, false],
  ])('%s', (_n, disk, ours, base, expected) => {
    expect(keepsOurEdits(disk, ours, base)).toBe(expected)
  })
})
