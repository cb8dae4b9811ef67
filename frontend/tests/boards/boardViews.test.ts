import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp, type Component } from 'vue'
import CorkboardView from '../../src/components/boards/CorkboardView.vue'
import OutlinerView from '../../src/components/boards/OutlinerView.vue'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { useBinderStore } from '../../src/stores/binder'
import type { DocumentRecord } from '../../src/ipc/documents'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// A binder of three chapters at the top level and a folder holding one more.
const nodes = [
  { ulid: 'c1', kind: 'document', title: 'Arrival', parent_ulid: null, order: 0, disk_path: 'Arrival.md' },
  { ulid: 'c2', kind: 'document', title: 'Storm', parent_ulid: null, order: 1, disk_path: 'Storm.md' },
  { ulid: 'f1', kind: 'folder', title: 'Part Two', parent_ulid: null, order: 2, disk_path: 'Part Two' },
  { ulid: 'c3', kind: 'document', title: 'Calm', parent_ulid: 'f1', order: 0, disk_path: 'Part Two/Calm.md' },
  { ulid: 'c4', kind: 'document', title: 'Harbour', parent_ulid: null, order: 3, disk_path: 'Harbour.md' },
].map((n) => ({ ...n, trashed: false, scope: 'manuscript' }))

const meta: Record<string, { synopsis: string | null; label: string | null; status: string | null; word_count: number | null }> = {
  c1: { synopsis: 'She comes <b>home</b>.', label: 'red', status: 'draft', word_count: 1200 },
  c2: { synopsis: null, label: null, status: null, word_count: null },
  f1: { synopsis: null, label: null, status: null, word_count: null },
  c3: { synopsis: null, label: 'blue', status: 'done', word_count: 40 },
  c4: { synopsis: null, label: null, status: null, word_count: 0 },
}

function recordOf(ulid: string): DocumentRecord {
  const n = nodes.find((x) => x.ulid === ulid)!
  return {
    ulid, title: n.title, synopsis: meta[ulid]!.synopsis, language: 'en', label: meta[ulid]!.label, status: meta[ulid]!.status,
    notes: 'keep me', keywords: ['sea'], target: 3000, deadline: '2031-05-01', extra: { pov: 'Ana' },
    body: `# ${n.title}\n\nThe **wind** rose over [the bay](http://x.test).\n`, content_hash: `hash-${ulid}`,
  }
}

let bridge: FakeBridge
let app: VueApp | null = null
let el: HTMLElement

beforeEach(async () => {
  setCatalogueLocale(useAppI18n(), 'en')
  bridge = installFakeBridge()
  bridge.on('list_binder', () => structuredClone(nodes))
  bridge.on('list_binder_meta', () => nodes.map((n) => ({ ...n, ...meta[n.ulid] })))
  bridge.on('get_project_meta', () => ({
    labels: [
      { id: 'red', name: 'Red', color: '#e74c3c' },
      { id: 'blue', name: 'Blue', color: '#3498db' },
    ],
    statuses: [
      { id: 'draft', name: 'Draft' },
      { id: 'done', name: 'Done' },
    ],
  }))
  bridge.on('read_document_cmd', (a) => recordOf(nodes.find((n) => n.disk_path === a.path)!.ulid))
  bridge.on('write_document_cmd', () => 'new-hash')
  bridge.on('move_node', (a) => ({ ulid: a.ulid, old_disk_path: '', new_disk_path: '' }))
  bridge.on('rename_node', (a) => ({ ...nodes.find((n) => n.ulid === a.ulid)!, title: a.newTitle }))
  for (const cmd of ['menu_set_locale', 'menu_set_highlight_checks', 'set_backup_schedule', 'set_project_meta', 'list_system_fonts'])
    bridge.on(cmd, () => null)
})

afterEach(() => {
  app?.unmount()
  app = null
  el?.remove()
  removeBridge()
})

async function mount(view: Component, select?: string) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const binder = useBinderStore()
  await binder.load()
  await binder.loadMeta()
  if (select) binder.selectNode(select)
  app = createApp(view)
  app.use(pinia).use(useAppI18n())
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  await settle(10)
  await nextTick()
}

const texts = (selector: string) => [...el.querySelectorAll(selector)].map((n) => n.textContent!.trim())

describe('the corkboard', () => {
  it('shows the documents of the folder as cards: synopsis as text, else a preview, and the status', async () => {
    await mount(CorkboardView)
    expect(texts('.card-title')).toEqual(['Arrival', 'Storm', 'Harbour'])
    expect(texts('.card-text')).toEqual(['She comes <b>home</b>.', 'Storm The wind rose over the bay.', 'Harbour The wind rose over the bay.'])
    expect(el.querySelector('.card-text b')).toBeNull()
    expect(texts('.card-status')[0]).toBe('Draft')
    expect((el.querySelector('.card') as HTMLElement).style.getPropertyValue('--card-label')).toBe('#e74c3c')
  })

  it('shows the folder of the selected document', async () => {
    await mount(CorkboardView, 'c3')
    expect(texts('.board-title')).toEqual(['Part Two'])
    expect(texts('.card-title')).toEqual(['Calm'])
  })

  it('moves a card dropped on another card to its place, then reads the binder and its metadata again', async () => {
    await mount(CorkboardView)
    const cards = [...el.querySelectorAll<HTMLElement>('.card')]
    cards[2]!.dispatchEvent(new Event('dragstart'))
    cards[0]!.dispatchEvent(new Event('dragover', { cancelable: true }))
    cards[0]!.dispatchEvent(new Event('drop', { cancelable: true, bubbles: true }))
    await settle(10)
    expect(bridge.callsOf('move_node')).toEqual([{ ulid: 'c4', newParentUlid: null, newOrder: 0 }])
    expect(bridge.callsOf('list_binder')).toHaveLength(2)
    expect(bridge.callsOf('list_binder_meta')).toHaveLength(2)
  })

  it('changes nothing when a card is dropped on itself', async () => {
    await mount(CorkboardView)
    const card = el.querySelector<HTMLElement>('.card')!
    card.dispatchEvent(new Event('dragstart'))
    card.dispatchEvent(new Event('drop', { cancelable: true, bubbles: true }))
    await settle(10)
    expect(bridge.callsOf('move_node')).toEqual([])
  })

  it('writes an edited synopsis with everything else as read', async () => {
    await mount(CorkboardView)
    const storm = el.querySelectorAll<HTMLElement>('.card')[1]!
    storm.querySelector<HTMLButtonElement>('.card-edit')!.click()
    await nextTick()
    const field = storm.querySelector<HTMLTextAreaElement>('textarea')!
    field.value = 'The storm breaks.'
    field.dispatchEvent(new Event('input'))
    field.dispatchEvent(new Event('blur'))
    await settle(10)
    expect(bridge.callsOf('write_document_cmd')).toEqual([
      {
        args: {
          path: 'Storm.md',
          meta: { ...metaAsRead('c2'), synopsis: 'The storm breaks.' },
          body: recordOf('c2').body,
          expected_hash: 'hash-c2',
        },
      },
    ])
  })
})

function metaAsRead(ulid: string) {
  const { ulid: id, body: _b, content_hash: _h, ...rest } = recordOf(ulid)
  return { id, ...rest }
}

describe('the outliner', () => {
  it('lists every document in binder order with its columns', async () => {
    await mount(OutlinerView)
    expect(texts('th')).toEqual(['Title', 'Synopsis', 'Label', 'Status', 'Words'])
    expect(texts('.title-text')).toEqual(['Arrival', 'Storm', 'Calm', 'Harbour'])
    expect(el.querySelectorAll<HTMLTextAreaElement>('.synopsis-input')[1]!.placeholder).toBe('—')
    expect(texts('.words')).toEqual(['1,200', '0', '40', '0'])
  })

  it('lists only the documents below the selected folder', async () => {
    await mount(OutlinerView, 'f1')
    expect(texts('.title-text')).toEqual(['Calm'])
  })

  it('writes a new label with all metadata as read, the target and deadline included, under the read hash', async () => {
    await mount(OutlinerView)
    const select = el.querySelectorAll<HTMLSelectElement>('tbody tr')[1]!.querySelectorAll('select')[0]!
    select.value = 'blue'
    select.dispatchEvent(new Event('change'))
    await settle(10)
    expect(bridge.callsOf('write_document_cmd')).toEqual([
      { args: { path: 'Storm.md', meta: { ...metaAsRead('c2'), label: 'blue' }, body: recordOf('c2').body, expected_hash: 'hash-c2' } },
    ])
    expect(bridge.callsOf('list_binder_meta').length).toBeGreaterThan(1)
  })

  it('keeps the label as it was when the empty choice is picked', async () => {
    await mount(OutlinerView)
    const select = el.querySelector<HTMLSelectElement>('tbody tr select')!
    select.value = ''
    select.dispatchEvent(new Event('change'))
    await settle(10)
    expect(bridge.callsOf('write_document_cmd')).toEqual([])
    expect(select.value).toBe('red')
  })

  it('renames through the binder when the title field is left changed, and never to a blank title', async () => {
    await mount(OutlinerView)
    const leaveTitleWith = async (value: string) => {
      el.querySelector<HTMLElement>('.title-text')!.click()
      await nextTick()
      const field = el.querySelector<HTMLInputElement>('.title-input')!
      field.value = value
      field.dispatchEvent(new Event('blur'))
      await settle(10)
    }
    await leaveTitleWith('   ')
    await leaveTitleWith('Arrival')
    expect(bridge.callsOf('rename_node')).toEqual([])
    expect(texts('.title-text')[0]).toBe('Arrival')
    await leaveTitleWith('Homecoming')
    expect(bridge.callsOf('rename_node')).toEqual([{ ulid: 'c1', newTitle: 'Homecoming' }])
  })
})
