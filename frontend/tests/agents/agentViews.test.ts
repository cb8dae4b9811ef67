import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp, type Component } from 'vue'
import AgentConfirmDialog from '../../src/components/agents/AgentConfirmDialog.vue'
import AgentIndicator from '../../src/components/agents/AgentIndicator.vue'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { activityItemName, offersUndo, useAgentsStore, type ActivityEntry, type ConfirmRequest } from '../../src/stores/agents'
import { useBinderStore } from '../../src/stores/binder'
import type { TreeNode } from '../../src/stores/tree'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// The writer's side of outside agents against the fake bridge: the confirmations shown one at a
// time in arrival order, the indicator's popover, and the activity list with its undo.

let bridge: FakeBridge
let app: VueApp | null = null
let el: HTMLElement
const q = <T extends HTMLElement = HTMLElement>(sel: string) => document.body.querySelector<T>(sel)
const tid = (id: string) => `[data-testid="${id}"]`

function request(id: string, extra: Partial<ConfirmRequest> = {}): ConfirmRequest {
  return {
    id,
    client: 'Claude Code',
    tool: 'replace_text',
    description: 'Replace a passage in "One"',
    target: 'Manuscript/One.md',
    before: 'The cat sat.',
    after: 'The dog sat.',
    diff: { ops: [{ op: 'equal', text: 'The ' }, { op: 'delete', text: 'cat' }, { op: 'insert', text: 'dog' }, { op: 'equal', text: ' sat.' }] },
    ...extra,
  }
}

async function mount(component: Component, locale: 'en' | 'es' = 'en') {
  setCatalogueLocale(useAppI18n(), locale)
  setActivePinia(createPinia())
  app = createApp(component).use(useAppI18n())
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  await settle(10)
  await nextTick()
}

beforeEach(() => {
  bridge = installFakeBridge()
  bridge.on('agent_get_state', () => ({ clients: [], paused: false, pendingConfirmations: 0 }))
  bridge.on('agent_confirm_reply', () => true)
  bridge.on('agent_get_permission', () => 'ask')
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  removeBridge()
})

describe('agent confirmations', () => {
  it('shows the first request with its diff, counts the others and answers each once', async () => {
    await mount(AgentConfirmDialog)
    bridge.deliver('agent-confirm-request', request('a'))
    bridge.deliver('agent-confirm-request', request('b', { description: 'Move "Two" to the Trash', target: null, before: null, after: null, diff: null }))
    bridge.deliver('agent-confirm-request', request('a'))  // the same request again is not queued twice
    await nextTick()
    expect(q('#agent-confirm-title')?.textContent?.trim()).toBe('Claude Code wants to make a change')
    expect(q(tid('agent-confirm-diff'))?.querySelector('.diff-delete')?.textContent).toBe('cat')
    expect(q(tid('agent-confirm-more'))?.textContent?.trim()).toBe('1 more waiting')

    q<HTMLButtonElement>('[data-answer="allow"]')!.click()
    await settle()
    expect(bridge.callsOf('agent_confirm_reply')).toEqual([{ id: 'a', approved: true }])
    expect(q(tid('agent-confirm-description'))?.textContent).toBe('Move "Two" to the Trash')
    expect(q(tid('agent-confirm-diff'))).toBeNull()
    expect(q(tid('agent-confirm-more'))).toBeNull()

    // Closed by the native side (its time ran out): it goes without an answer.
    bridge.deliver('agent-confirm-request', request('c'))
    bridge.deliver('agent-confirm-closed', { id: 'b' })
    await nextTick()
    expect(q(tid('agent-confirm-description'))?.textContent).toBe('Replace a passage in "One"')
    q<HTMLButtonElement>('[data-answer="deny"]')!.click()
    await settle()
    expect(bridge.callsOf('agent_confirm_reply')).toEqual([
      { id: 'a', approved: true },
      { id: 'c', approved: false },
    ])
    expect(q(tid('agent-confirm'))).toBeNull()
  })

  it('speaks Spanish', async () => {
    await mount(AgentConfirmDialog, 'es')
    bridge.deliver('agent-confirm-request', request('a'))
    bridge.deliver('agent-confirm-request', request('b'))
    await nextTick()
    expect(q('#agent-confirm-title')?.textContent?.trim()).toBe('Claude Code quiere hacer un cambio')
    expect(q('[data-answer="allow"]')?.textContent?.trim()).toBe('Permitir')
    expect(q('[data-answer="deny"]')?.textContent?.trim()).toBe('No permitir')
    expect(q(tid('agent-confirm-more'))?.textContent?.trim()).toBe('1 más en espera')
  })
})

describe('agent activity', () => {
  const entry = (over: Partial<ActivityEntry>): ActivityEntry => ({
    at: '2026-12-18T05:00:00Z',
    client: 'Claude Code',
    tool: 'replace_text',
    outcome: 'ok',
    confirmed: false,
    ...over,
  })

  it('offers undo only for a change the log can put back', () => {
    const cases: [Partial<ActivityEntry>, boolean][] = [
      [{ snapshot_id: 's', node_ulid: 'n' }, true],
      [{ tool: 'trash_item', node_ulid: 'n' }, true],
      [{ tool: 'trash_item' }, false],
      [{ snapshot_id: 's', node_ulid: 'n', outcome: 'declined' }, false],
      [{ tool: 'rename_item', node_ulid: 'n' }, false],
      [{ snapshot_id: 's' }, false],
    ]
    for (const [over, undo] of cases) expect(offersUndo(entry(over)), JSON.stringify(over)).toBe(undo)
  })

  it('names the item of an entry by its title', () => {
    const node = (ulid: string, title: string, disk_path: string): TreeNode =>
      ({ ulid, kind: 'document', title, parent_ulid: null, order: 0, disk_path, trashed: false }) as TreeNode
    const nodes = [node('01ONE', 'Harbour', 'Part/Harbour.md'), node('01MARA', 'Mara', 'StoryBible/Characters/Mara.md'), node('01BLANK', '', 'Blank.md')]
    const cases: [Partial<ActivityEntry>, string][] = [
      [{ target: '01ONE' }, 'Harbour'],
      [{ target: 'Part/Harbour.md' }, 'Harbour'],
      [{ target: ' ./Part\\Harbour ' }, 'Harbour'],
      [{ target: 'StoryBible/Characters/Mara.md' }, 'Mara'],
      // Renamed or moved since: the id the entry keeps still names it.
      [{ target: 'Part/Old name.md', node_ulid: '01ONE' }, 'Harbour'],
      [{ target: 'Gone.md' }, 'Gone.md'],
      [{ target: 'Blank.md' }, 'Blank.md'],
      [{}, ''],
    ]
    for (const [over, name] of cases) expect(activityItemName(entry(over), nodes), JSON.stringify(over)).toBe(name)
  })

  it('lists the entries from the indicator, translates outcomes and undoes one', async () => {
    const log = [
      entry({ tool: 'trash_item', target: 'Manuscript/Two.md', node_ulid: 'N2' }),
      entry({ outcome: 'stale', target: 'Manuscript/One.md' }),
      entry({ outcome: 'weird' }),
    ]
    bridge.on('agent_list_activity', () => log)
    bridge.on('agent_revert_activity', () => null)
    bridge.on('agent_get_state', () => ({ clients: [{ session: 's1', name: 'Claude Code' }], paused: false, pendingConfirmations: 2 }))
    await mount(AgentIndicator)
    useBinderStore().setNodes([
      { ulid: 'N2', kind: 'document', title: 'Chapter Two', parent_ulid: null, order: 0, disk_path: 'Manuscript/Two.md', trashed: false },
    ])
    expect(q(tid('agents-clients'))?.textContent).toBe('1')
    expect(q(tid('agents-waiting'))?.textContent).toBe('2 waiting')
    q<HTMLButtonElement>(tid('agents-button'))!.click()
    await settle()
    expect(q<HTMLSelectElement>(tid('agents-level'))!.value).toBe('ask')
    q<HTMLButtonElement>(tid('agents-activity'))!.click()
    await settle()
    const rows = document.body.querySelectorAll(tid('agent-activity-entry'))
    expect(rows.length).toBe(3)
    expect(rows[0].querySelector('.target')?.textContent).toBe('Chapter Two')
    expect(rows[1].querySelector('.target')?.textContent).toBe('Manuscript/One.md')
    expect(rows[1].textContent).toContain('Out of date')
    expect(rows[2].textContent).toContain('weird')
    const undo = document.body.querySelectorAll<HTMLButtonElement>(tid('agent-activity-undo'))
    expect(undo.length).toBe(1)
    undo[0].click()
    await settle()
    expect(bridge.callsOf('agent_revert_activity')).toEqual([{ tool: 'trash_item', nodeUlid: 'N2', snapshotId: null }])
    expect(bridge.callsOf('agent_list_activity').length).toBe(2)

    // Pausing and the level go to the native side.
    useAgentsStore().activityOpen = false
    bridge.on('agent_set_paused', () => ({ clients: [], paused: true, pendingConfirmations: 0 }))
    bridge.on('agent_set_permission', (a) => a.level)
    q<HTMLButtonElement>(tid('agents-button'))!.click()
    await settle()
    const pause = q<HTMLInputElement>(tid('agents-pause'))!
    pause.checked = true
    pause.dispatchEvent(new Event('change'))
    const level = q<HTMLSelectElement>(tid('agents-level'))!
    level.value = 'allow_edits'
    level.dispatchEvent(new Event('change'))
    await settle()
    expect(bridge.callsOf('agent_set_paused')).toEqual([{ paused: true }])
    expect(bridge.callsOf('agent_set_permission')).toEqual([{ level: 'allow_edits' }])
  })
})
