import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { answerCloseFailure, closeFailure, installCloseGuard } from '../../src/app/closeGuard'
import { installSaveKey } from '../../src/app/saveKey'
import { useDocumentStore } from '../../src/stores/document'
import { useStoryBibleStore } from '../../src/stores/storyBible'
import { useTabsStore } from '../../src/stores/tabs'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'
import { FakeDisk, record, ULID } from '../document/fakeDisk'

// Every road out of the window (its close button, Quit, a signal) arrives here as one
// "close-requested": the page writes what is unsaved, then ends the window itself.

const PATH = 'Part 1/Chapter One.md'
const KEY = `document:${ULID}`
const ENTRY = '01HZZZZZZZZZZZZZZZZZZZZZAA'
const ENTRY_KEY = `entry:${ENTRY}`

let bridge: FakeBridge
let disk: FakeDisk
let uninstall: () => void

const order = () => bridge.calls.map((c) => c.cmd).filter((c) => c !== 'log_event' && !c.startsWith('read_'))

async function typeInto(body: string) {
  disk.files.set(PATH, record('First line.\n', 'hash-0'))
  useTabsStore().open({ type: 'document', ulid: ULID, diskPath: PATH, title: 'Chapter One' })
  const store = useDocumentStore()
  expect(await store.open(PATH, KEY)).toBe(true)
  store.setBody(body, KEY)
  store.scheduleAutosave(KEY)
  return store
}

async function requestClose() {
  bridge.deliver('close-requested', null)
  await settle()
}

beforeEach(async () => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  disk = new FakeDisk(bridge)
  bridge
    .on('plugin:window|set_close_guard', () => null)
    .on('plugin:window|cancel_close', () => null)
    .on('plugin:window|destroy', () => null)
  uninstall = installCloseGuard()
  await settle()
})

afterEach(() => {
  uninstall()
  answerCloseFailure(false)
  removeBridge()
})

describe('closing the window', () => {
  it('holds the close once it listens, and writes typed text before the window goes', async () => {
    expect(bridge.callsOf('plugin:window|set_close_guard')).toEqual([{ guard: true }])
    expect(bridge.listenerCount('close-requested')).toBe(1)
    const store = await typeInto('First line.\nTyped just now.\n')
    await requestClose()
    expect(disk.get(PATH).body).toBe('First line.\nTyped just now.\n')
    expect(store.getState(KEY)?.dirty).toBe(false)
    const cmds = order()
    expect(cmds.indexOf('write_document_cmd')).toBeGreaterThanOrEqual(0)
    expect(cmds.indexOf('plugin:window|destroy')).toBeGreaterThan(cmds.indexOf('write_document_cmd'))
  })

  it('a clean window goes at once, and a second request while saving closes it only once', async () => {
    await requestClose()
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(1)

    await typeInto('Changed.\n')
    disk.holdWrites()
    bridge.deliver('close-requested', null)
    bridge.deliver('close-requested', null)
    await settle()
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(1)
    disk.release()
    await settle()
    expect(bridge.callsOf('write_document_cmd')).toHaveLength(1)
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(2)
  })

  it('a failed save keeps the window open with the error until the writer closes without saving', async () => {
    await typeInto('Words that must not vanish.\n')
    disk.writeFailures.push({ kind: 'io', message: 'IO error: No space left on device' })
    await requestClose()
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(0)
    expect(bridge.callsOf('plugin:window|cancel_close')).toHaveLength(1)
    expect(closeFailure.open).toBe(true)
    expect(closeFailure.items).toEqual([{ title: 'Chapter One', error: 'IO error: No space left on device' }])
    expect(useDocumentStore().getState(KEY)?.dirty).toBe(true)

    // Keeping the window leaves the text as it is; the next close tries again and succeeds.
    answerCloseFailure(false)
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(0)
    await requestClose()
    expect(disk.get(PATH).body).toBe('Words that must not vanish.\n')
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(1)
  })

  it('"Close without saving" ends the window after a failure', async () => {
    await typeInto('Lost on purpose.\n')
    disk.writeFailures.push({ kind: 'conflict', message: 'Document was modified externally since last read', details: {} })
    disk.put(PATH, 'Someone else.\n')
    await requestClose()
    expect(closeFailure.open).toBe(true)
    answerCloseFailure(true)
    await settle()
    expect(closeFailure.open).toBe(false)
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(1)
  })

  it('writes a story-bible entry with unsaved changes too', async () => {
    bridge
      .on('read_story_entry_cmd', () => ({
        ...record('Entry body\n', 'e1'),
        ulid: ENTRY,
        title: 'Anna',
        extra: { type: 'Character' },
      }))
      .on('get_backlinks_cmd', () => [])
      .on('get_relationships_cmd', () => [])
      .on('list_bible_tags_cmd', () => [])
    const written: Record<string, unknown>[] = []
    bridge.on('write_document_cmd', (a) => {
      written.push(a.args as Record<string, unknown>)
      return 'e2'
    })
    const entries = useStoryBibleStore()
    await entries.open(ENTRY_KEY, ENTRY, 'StoryBible/Characters/anna.md')
    entries.setBody(ENTRY_KEY, 'Anna keeps the lighthouse.\n')
    await requestClose()
    expect(written.map((w) => [w.path, w.body])).toEqual([['StoryBible/Characters/anna.md', 'Anna keeps the lighthouse.\n']])
    expect(entries.state(ENTRY_KEY)?.dirty).toBe(false)
    expect(bridge.callsOf('plugin:window|destroy')).toHaveLength(1)
  })
})

describe('the save key', () => {
  it.each([
    [{ ctrlKey: true }, true],
    [{ metaKey: true }, true],
    [{ ctrlKey: true, shiftKey: true }, false],
    [{ ctrlKey: true, altKey: true }, false],
    [{}, false],
  ])('%o on "s" saves the active document at once: %s', async (mods, saves) => {
    const stop = installSaveKey()
    try {
      await typeInto('Saved by the key.\n')
      const event = new KeyboardEvent('keydown', { key: 's', cancelable: true, ...mods })
      window.dispatchEvent(event)
      await settle()
      // Long before the autosave would have run.
      expect(bridge.callsOf('write_document_cmd')).toHaveLength(saves ? 1 : 0)
      expect(event.defaultPrevented).toBe(saves)
      if (saves) expect(disk.get(PATH).body).toBe('Saved by the key.\n')
    } finally {
      stop()
    }
  })
})
