import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { reopenFromPopup, tearOutTab } from '../../src/components/tabs/tearOut'
import { useTabsStore } from '../../src/stores/tabs'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'

describe('tearing a tab out to a window and back', () => {
  let bridge: FakeBridge
  const rows = [
    { ulid: 'D1', disk_path: 'Manuscript/One.md', title: 'One', kind: 'document' },
    { ulid: 'E1', disk_path: 'StoryBible/Characters/Ana.md', title: 'Ana', kind: 'document' },
  ]

  beforeEach(() => {
    setActivePinia(createPinia())
    bridge = installFakeBridge()
    bridge.on('list_binder', () => rows)
    bridge.on('open_document_window', () => 'doc-0123456789ab')
    bridge.on('open_entry_window', () => 'entry-0123456789ab')
  })
  afterEach(removeBridge)

  it('opens the window, removes the tab, and brings it back to its pane when the window closes', async () => {
    const tabs = useTabsStore()
    tabs.split('h')
    tabs.open({ type: 'document', ulid: 'X', diskPath: 'Manuscript/Other.md', title: 'Other' }, 'a')
    const key = tabs.open({ type: 'document', ulid: 'D1', diskPath: 'Manuscript/One.md', title: 'One' }, 'b')
    tabs.setActivePaneId('a')
    await tearOutTab(key, '/books/Novel.vantrel')
    expect(bridge.callsOf('open_document_window')).toEqual([{ projectId: '/books/Novel.vantrel', path: 'Manuscript/One.md' }])
    expect(tabs.find(key)).toBeUndefined()

    await reopenFromPopup({ kind: 'document', path: 'Manuscript/One.md' })
    expect(tabs.find(key)?.paneId).toBe('b')
    expect(tabs.activeKeyInPane('b')).toBe(key)
  })

  it('an entry goes to an entry window; a window that cannot open leaves the tab', async () => {
    const tabs = useTabsStore()
    const entry = tabs.open({ type: 'entry', ulid: 'E1', diskPath: 'StoryBible/Characters/Ana.md', title: 'Ana' })
    bridge.on('open_entry_window', () => {
      throw { kind: 'invalid_input', message: 'not the open project: x' }
    })
    await tearOutTab(entry, 'x')
    expect(tabs.find(entry)).toBeDefined()
    expect(bridge.callsOf('open_entry_window')).toHaveLength(1)
  })

  it('ignores other kinds and unknown paths', async () => {
    const tabs = useTabsStore()
    await reopenFromPopup({ kind: 'notes', path: 'Manuscript/One.md' })
    await reopenFromPopup({ kind: 'document', path: 'Manuscript/Gone.md' })
    await reopenFromPopup('nonsense')
    expect(tabs.tabs).toHaveLength(0)
  })
})
