import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ENTRY_AUTOSAVE_MS, useStoryBibleStore } from '../../src/stores/storyBible'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'
import { plainRecord } from '../support/plainRecord'

const A = '01HZZZZZZZZZZZZZZZZZZZZZAA'
const B = '01HZZZZZZZZZZZZZZZZZZZZZBB'
const KEY = `entry:${A}`
const PATH = 'StoryBible/Characters/anna.md'

let bridge: FakeBridge
let disk: { hash: string; extra: Record<string, unknown> }

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  disk = { hash: 'h1', extra: { type: 'Character', role: 'minor' } }
  bridge
    .on('read_story_entry_cmd', () =>
      plainRecord({ ulid: A, title: 'Anna', extra: disk.extra, body: 'Body\n', content_hash: disk.hash }),
    )
    .on('get_backlinks_cmd', () => [])
    .on('get_relationships_cmd', () => [
      { toUlid: B, toTitle: 'Bob', relType: 'family', forwardLabel: 'brother', reverseLabel: null, outbound: true },
    ])
    .on('write_document_cmd', () => 'h2')
    .on('list_bible_tags_cmd', () => [])
    .on('list_story_entries_cmd', () => [])
    .on('list_entries_for_autocomplete_cmd', () => [])
})

afterEach(() => {
  vi.useRealTimers()
  removeBridge()
})

describe('story-bible entry editing', () => {
  it('saves a changed entry through the document save, with the hash it read', async () => {
    const store = useStoryBibleStore()
    await store.open(KEY, A, PATH)
    vi.useFakeTimers()
    store.setTitle(KEY, 'Anna K')
    store.setExtra(KEY, { type: 'Character' })
    expect(store.state(KEY)?.dirty).toBe(true)
    expect(bridge.calls.some((c) => c.cmd === 'write_document_cmd')).toBe(false)
    vi.advanceTimersByTime(ENTRY_AUTOSAVE_MS)
    vi.useRealTimers()
    await settle()
    const write = bridge.calls.find((c) => c.cmd === 'write_document_cmd')
    expect(write?.args).toMatchObject({
      args: { path: PATH, body: 'Body\n', expected_hash: 'h1', meta: { id: A, title: 'Anna K', extra: { type: 'Character' } } },
    })
    expect(store.state(KEY)?.dirty).toBe(false)
    expect(store.state(KEY)?.doc?.content_hash).toBe('h2')
  })

  it('keeps on a save the metadata the entry editor does not show', async () => {
    bridge.on('read_story_entry_cmd', () =>
      plainRecord({
        ulid: A,
        title: 'Anna',
        language: 'de',
        notes: 'Check her age.',
        keywords: ['harbour', 'north'],
        deadline: '2030-01-01',
        extra: disk.extra,
        body: 'Body\n',
        content_hash: disk.hash,
      }),
    )
    const store = useStoryBibleStore()
    await store.open(KEY, A, PATH)
    store.setBody(KEY, 'Body, typed\n')
    expect(await store.save(KEY)).toBe(true)
    expect((bridge.callsOf('write_document_cmd')[0] as { args: { meta: unknown } }).args.meta).toEqual({
      id: A,
      title: 'Anna',
      synopsis: null,
      language: 'de',
      label: null,
      status: null,
      notes: 'Check her age.',
      keywords: ['harbour', 'north'],
      target: null,
      deadline: '2030-01-01',
      extra: { type: 'Character', role: 'minor' },
    })
  })

  it('saves an entry typed into without a pause at least every 5 s', async () => {
    let n = 0
    bridge.on('write_document_cmd', () => `h-${++n}`)
    const store = useStoryBibleStore()
    await store.open(KEY, A, PATH)
    vi.useFakeTimers()
    let body = ''
    for (let t = 0; t < 12_000; t += 400) {
      body += 'w'
      store.setBody(KEY, `${body}\n`)
      await vi.advanceTimersByTimeAsync(400)
    }
    const bodies = () => bridge.callsOf('write_document_cmd').map((c) => ((c as any).args.body as string).trim().length)
    expect(bodies()).toEqual([13, 26])
    await vi.advanceTimersByTimeAsync(ENTRY_AUTOSAVE_MS)
    expect(bodies().at(-1)).toBe(body.length)
    expect(store.state(KEY)?.dirty).toBe(false)
  })

  it('keeps the entry dirty and shows the message when the save fails', async () => {
    bridge.on('write_document_cmd', () => {
      throw { kind: 'conflict', message: 'Document was modified externally since last read' }
    })
    const store = useStoryBibleStore()
    await store.open(KEY, A, PATH)
    store.setBody(KEY, 'New\n')
    expect(await store.save(KEY)).toBe(false)
    expect(store.state(KEY)?.error).toBe('Document was modified externally since last read')
    expect(store.state(KEY)?.dirty).toBe(true)
  })

  it('writes what was typed during a save, and a save asked meanwhile waits for it', async () => {
    const written: string[] = []
    let release = () => {}
    bridge.on('write_document_cmd', async (a) => {
      written.push((a.args as { body: string }).body)
      if (written.length === 1) await new Promise<void>((r) => (release = r))
      return `h${written.length + 1}`
    })
    const store = useStoryBibleStore()
    await store.open(KEY, A, PATH)
    store.setBody(KEY, 'First\n')
    const first = store.save(KEY)
    await vi.waitFor(() => expect(written).toHaveLength(1))
    store.setBody(KEY, 'First and more\n')
    const second = store.save(KEY)
    release()
    expect(await second).toBe(true)
    expect(await first).toBe(true)
    expect(written).toEqual(['First\n', 'First and more\n'])
    expect(store.state(KEY)).toMatchObject({ dirty: false, doc: { content_hash: 'h3' } })
  })

  it('keeps on reload the unsaved edits the file left as they were, and takes the file where both changed', async () => {
    let file = { title: 'Anna', synopsis: null as string | null, body: 'Body\n', hash: 'h1', extra: { type: 'Character', role: 'minor' } as Record<string, unknown> }
    bridge.on('read_story_entry_cmd', () =>
      plainRecord({ ulid: A, title: file.title, synopsis: file.synopsis, extra: file.extra, body: file.body, content_hash: file.hash }),
    )
    const store = useStoryBibleStore()
    await store.open(KEY, A, PATH)
    store.setBody(KEY, 'Body, typed\n')
    store.setTitle(KEY, 'Anna T')
    store.setExtra(KEY, { type: 'Character', role: 'lead' })
    // Changed in the file meanwhile: the title (the writer's too), the synopsis, a new field.
    file = { ...file, title: 'Anna K', synopsis: 'A thief.', hash: 'h9', extra: { type: 'Character', role: 'minor', tags: ['north'] } }
    await store.reloadFromDisk(KEY)
    expect(store.state(KEY)).toMatchObject({
      dirty: true,
      doc: { title: 'Anna K', synopsis: 'A thief.', body: 'Body, typed\n', content_hash: 'h9' },
      extra: { type: 'Character', role: 'lead', tags: ['north'] },
    })
    // What stayed is saved over the file's new version.
    expect(await store.save(KEY)).toBe(true)
    expect(bridge.calls.filter((c) => c.cmd === 'write_document_cmd').pop()?.args).toMatchObject({
      args: {
        body: 'Body, typed\n',
        expected_hash: 'h9',
        meta: { title: 'Anna K', synopsis: 'A thief.', extra: { type: 'Character', role: 'lead', tags: ['north'] } },
      },
    })
    // With nothing unsaved the file is taken whole, against what was last written.
    file = { ...file, body: 'Rewritten\n', hash: 'h10', extra: { type: 'Character' } }
    await store.reloadFromDisk(KEY)
    expect(store.state(KEY)).toMatchObject({ dirty: false, doc: { body: 'Rewritten\n', content_hash: 'h10' }, extra: { type: 'Character' } })
  })

  it('asks before a type change that drops fields, and changes nothing when declined', async () => {
    const store = useStoryBibleStore()
    await store.open(KEY, A, PATH)
    bridge.on('set_entry_type_cmd', (a) => ({
      entryType: 'Location',
      dropped: (a.args as { dryRun: boolean }).dryRun ? [{ key: 'role', label: 'Role' }] : [],
    }))
    const asked: string[][] = []
    expect(await store.changeType(KEY, 'Location', async (labels) => (asked.push(labels), false))).toBe(false)
    expect(asked).toEqual([['Role']])
    expect(bridge.calls.filter((c) => c.cmd === 'set_entry_type_cmd')).toHaveLength(1)
    expect(await store.changeType(KEY, 'Location', async () => true)).toBe(true)
    const calls = bridge.calls.filter((c) => c.cmd === 'set_entry_type_cmd').map((c) => (c.args.args as { dryRun: boolean }).dryRun)
    expect(calls).toEqual([true, true, false])
  })

  it('changes the type of an entry chosen in the tree, through its tab when it is open', async () => {
    bridge.on('set_entry_type_cmd', (a) => ({
      entryType: 'Location',
      dropped: (a.args as { dryRun: boolean }).dryRun ? [{ key: 'role', label: 'Role' }] : [],
    }))
    const store = useStoryBibleStore()
    // Not open: straight on the file, asked first, nothing written when declined.
    expect(await store.changeTypeOf(A, PATH, 'Location', async () => false)).toBe(false)
    expect(await store.changeTypeOf(A, PATH, 'Location', async () => true)).toBe(true)
    const typeCalls = () => bridge.calls.filter((c) => c.cmd === 'set_entry_type_cmd').map((c) => c.args.args)
    expect(typeCalls()).toEqual([
      { path: PATH, entryType: 'Location', dryRun: true },
      { path: PATH, entryType: 'Location', dryRun: true },
      { path: PATH, entryType: 'Location', dryRun: false },
    ])
    expect(bridge.calls.some((c) => c.cmd === 'write_document_cmd')).toBe(false)
    // Open and changed: saved first, then changed.
    await store.open(KEY, A, PATH)
    store.setBody(KEY, 'Edited\n')
    expect(await store.changeTypeOf(A, PATH, 'Location', async () => true)).toBe(true)
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c === 'write_document_cmd' || c === 'set_entry_type_cmd')
    expect(order.slice(-3)).toEqual(['write_document_cmd', 'set_entry_type_cmd', 'set_entry_type_cmd'])
  })

  it('adds a relationship with the ones the entry already owns', async () => {
    disk.extra = { ...disk.extra, relationships: [{ target: B, type: 'family', forwardLabel: 'brother', reverseLabel: 'sister' }] }
    bridge.on('set_relationships_cmd', () => null)
    const store = useStoryBibleStore()
    await store.open(KEY, A, PATH)
    await store.addRelationship(KEY, { toUlid: B, relType: 'rivalry', forwardLabel: null, reverseLabel: null })
    const set = bridge.calls.find((c) => c.cmd === 'set_relationships_cmd')
    expect(set?.args).toEqual({
      args: {
        fromUlid: A,
        relationships: [
          { toUlid: B, relType: 'family', forwardLabel: 'brother', reverseLabel: 'sister' },
          { toUlid: B, relType: 'rivalry', forwardLabel: null, reverseLabel: null },
        ],
      },
    })
  })
})

describe('relationships drawn on a canvas', () => {
  const C = '01HZZZZZZZZZZZZZZZZZZZZZCC'
  const view = (toUlid: string, relType: string, forwardLabel: string | null, outbound = true) => ({
    toUlid,
    toTitle: '',
    relType,
    forwardLabel,
    reverseLabel: null,
    outbound,
  })

  async function storeWithAnna(views: unknown[]) {
    disk.extra = { type: 'Character', relationships: [{ target: B, type: 'family', reverseLabel: 'sister' }] }
    bridge
      .on('list_story_entries_cmd', () => [{ ulid: A, title: 'Anna', entryType: 'Character', diskPath: PATH, tags: [] }])
      .on('get_relationships_cmd', () => views)
      .on('set_relationships_cmd', () => null)
    const store = useStoryBibleStore()
    await store.loadEntries()
    return store
  }
  const written = () => (bridge.callsOf('set_relationships_cmd')[0] as { args: { relationships: unknown[] } } | undefined)?.args

  it.each([
    {
      name: 'a link adds to what the entry has, keeping the reverse label its file holds and leaving out inbound and fulfilling ones',
      act: (s: Awaited<ReturnType<typeof storeWithAnna>>) =>
        s.linkEntries(A, { toUlid: C, relType: 'rivalry', forwardLabel: 'rival', reverseLabel: null }),
      expected: [
        { toUlid: B, relType: 'family', forwardLabel: 'brother', reverseLabel: 'sister' },
        { toUlid: C, relType: 'friendship', forwardLabel: null, reverseLabel: null },
        { toUlid: C, relType: 'rivalry', forwardLabel: 'rival', reverseLabel: null },
      ],
    },
    {
      name: 'an unlink drops only the outbound relationship of that type to that entry',
      act: (s: Awaited<ReturnType<typeof storeWithAnna>>) => s.unlinkEntries(A, C, 'friendship'),
      expected: [{ toUlid: B, relType: 'family', forwardLabel: 'brother', reverseLabel: 'sister' }],
    },
  ])('$name', async ({ act, expected }) => {
    const store = await storeWithAnna([
      view(B, 'family', 'brother'),
      view(C, 'friendship', null),
      view(C, 'mentor', 'teacher', false),
      view(C, 'fulfills', null),
    ])
    await act(store)
    expect(written()).toEqual({ fromUlid: A, relationships: expected })
  })

  it('writes nothing for a link the entry already has', async () => {
    const store = await storeWithAnna([view(B, 'family', 'brother')])
    await store.linkEntries(A, { toUlid: B, relType: 'family', forwardLabel: 'other label', reverseLabel: null })
    expect(bridge.callsOf('set_relationships_cmd')).toEqual([])
  })

  it('writes the link with no reverse labels when the entry is not in the list', async () => {
    const store = await storeWithAnna([view(B, 'family', 'brother')])
    await store.linkEntries(C, { toUlid: A, relType: 'enemy', forwardLabel: null, reverseLabel: null })
    expect(written()?.relationships).toEqual([
      { toUlid: B, relType: 'family', forwardLabel: 'brother', reverseLabel: null },
      { toUlid: A, relType: 'enemy', forwardLabel: null, reverseLabel: null },
    ])
  })
})

describe('applying a methodology', () => {
  it.each([
    { name: 'applies at once when its family has none in use', conflict: false, answer: true, runs: [false], result: { primaryUlid: A } },
    { name: 'asks before replacing and applies again with the replace flag', conflict: true, answer: true, runs: [false, true], result: { primaryUlid: A } },
    { name: 'stops when the replace is declined', conflict: true, answer: false, runs: [false], result: null },
  ])('$name', async ({ conflict, answer, runs, result }) => {
    bridge.on('apply_methodology_cmd', (a) => {
      const args = a.args as { confirmReplace: boolean }
      if (conflict && !args.confirmReplace) throw { kind: 'conflict', message: 'a plot method is in use' }
      return { primaryUlid: A }
    })
    const asked: boolean[] = []
    const store = useStoryBibleStore()
    const applied = await store.applyMethodology('snowflake', 'en', async () => (asked.push(true), answer))
    expect(applied).toEqual(result)
    expect(asked.length).toBe(conflict ? 1 : 0)
    expect(bridge.callsOf('apply_methodology_cmd').map((c) => (c.args as { confirmReplace: boolean }).confirmReplace)).toEqual(runs)
  })

  it('passes on a failure that is not a conflict without asking', async () => {
    bridge.on('apply_methodology_cmd', () => {
      throw { kind: 'io', message: 'disk full' }
    })
    const store = useStoryBibleStore()
    let asked = false
    await expect(store.applyMethodology('snowflake', 'en', async () => (asked = true))).rejects.toMatchObject({ kind: 'io' })
    expect(asked).toBe(false)
  })
})
