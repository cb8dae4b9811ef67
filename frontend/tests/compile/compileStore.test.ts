import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { PREVIEW_DELAY_MS, useCompileStore } from '../../src/stores/compile'
import { useProjectMetaStore } from '../../src/stores/projectMeta'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

let bridge: FakeBridge
let stored: Record<string, unknown>

const format = (id: string, kinds: string[]) => ({
  id,
  name: id,
  version: 1,
  outputKinds: kinds,
  sectionLayouts: [],
  layoutAssignment: {},
  pageSettings: { header: { left: '', center: '', right: '' }, footer: { left: '', center: '', right: '' } },
})

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  stored = { format_id: 'gone', output_kind: 'pdf', excluded_statuses: [], excluded_ulids: [], last_output_path: '', overrides: null }
  bridge.on('get_project_meta', () => ({ compile_options: stored, statuses: [], labels: [] }))
  bridge.on('set_project_meta', (a) => {
    stored = (a.args as { compile_options: Record<string, unknown> }).compile_options
    return null
  })
  bridge.on('list_binder', () => [])
  bridge.on('list_compile_formats_cmd', () => [format('builtin:plain-flow', ['docx']), format('mine', ['docx', 'pdf'])])
  bridge.on('list_separator_assets_cmd', () => [])
  bridge.on('compile_preview_cmd', () => 'PREVIEW')
})

afterEach(() => {
  vi.useRealTimers()
  removeBridge()
})

describe('compile dialog state', () => {
  it('opens with the default format and a kind it supports when the stored ones do not fit', async () => {
    const compile = useCompileStore()
    await compile.open()
    expect(compile.activeFormatId).toBe('builtin:plain-flow')
    expect(compile.outputKind).toBe('docx')
    expect(compile.preview).toBe('PREVIEW')
    compile.setOutputKind('pdf')
    expect(compile.outputKind).toBe('docx')
    compile.setFormat('mine')
    compile.setOutputKind('pdf')
    expect(compile.outputKind).toBe('pdf')
    await settle()
    expect(stored.format_id).toBe('mine')
    expect(stored.output_kind).toBe('pdf')
  })

  it('previews again 300 ms after the last change and keeps the edits as overrides', async () => {
    const compile = useCompileStore()
    await useProjectMetaStore().load()
    await compile.open()
    vi.useFakeTimers()
    const before = bridge.callsOf('compile_preview_cmd').length
    compile.editFormat((f) => (f.pageSettings.header.center = '{page}'))
    compile.editFormat((f) => (f.pageSettings.header.left = 'x'))
    vi.advanceTimersByTime(PREVIEW_DELAY_MS - 10)
    expect(bridge.callsOf('compile_preview_cmd').length).toBe(before)
    vi.advanceTimersByTime(20)
    expect(bridge.callsOf('compile_preview_cmd').length).toBe(before + 1)
    const args = bridge.callsOf('compile_preview_cmd').at(-1)!.args as { format: { pageSettings: { header: unknown } } }
    expect(args.format.pageSettings.header).toEqual({ left: 'x', center: '{page}', right: '' })
    vi.useRealTimers()
    await settle()
    expect((stored.overrides as { pageSettings: { header: { center: string } } }).pageSettings.header.center).toBe('{page}')
  })
})
