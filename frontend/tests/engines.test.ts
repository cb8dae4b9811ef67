import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { AutoIndexer } from '../src/app/autoIndex'
import { engineClient } from '../src/ipc/engines'
import { resetLogThrottle } from '../src/ipc/log'
import { useSettingsStore } from '../src/stores/settings'
import { installFakeBridge, removeBridge, type FakeBridge } from './support/fakeBridge'

let bridge: FakeBridge

beforeEach(() => {
  setActivePinia(createPinia())
  resetLogThrottle()
  bridge = installFakeBridge()
})

afterEach(() => {
  vi.useRealTimers()
  removeBridge()
})

describe('engine clients', () => {
  it('language engines send the language and listen per language', async () => {
    bridge.on('rhyme_get_status', () => ({ kind: 'ready' })).on('rhyme_install', () => null)
    const rhyme = engineClient('rhyme')
    expect(engineClient('rhyme')).toBe(rhyme)
    await rhyme.getStatus('es')
    await rhyme.install('es')
    const seen: unknown[] = []
    await rhyme.onStatus((s) => seen.push(s), 'es')
    bridge.deliver('rhyme_status_es', { kind: 'downloading', downloaded: 1, total: 2 })
    bridge.deliver('rhyme_status_en', { kind: 'ready' })
    expect(bridge.callsOf('rhyme_get_status')).toEqual([{ lang: 'es' }])
    expect(bridge.callsOf('rhyme_install')).toEqual([{ lang: 'es' }])
    expect(seen).toEqual([{ kind: 'downloading', downloaded: 1, total: 2 }])
    await expect(rhyme.getStatus()).rejects.toThrow('language')
  })

  it('other engines send no arguments and listen to one status event', async () => {
    bridge.on('mcp_get_status', () => ({ kind: 'ready' }))
    const mcp = engineClient('mcp')
    await mcp.getStatus('en')
    const seen: unknown[] = []
    await mcp.onStatus((s) => seen.push(s))
    bridge.deliver('mcp_status', { kind: 'stopped' })
    expect(bridge.callsOf('mcp_get_status')).toEqual([{}])
    expect(seen).toEqual([{ kind: 'stopped' }])
  })
})

describe('automatic re-indexing', () => {
  async function started(kind: string) {
    bridge.on('assistant_get_status', () => ({ kind })).on('assistant_index_project', () => null)
    const indexer = new AutoIndexer()
    await indexer.start()
    vi.useFakeTimers()
    return indexer
  }

  it('indexes once when the writing pauses for the configured time after autosaves', async () => {
    const indexer = await started('ready')
    useSettingsStore().prefs['assistant.autoIndex.debounceSeconds'] = 20
    bridge.deliver('autosave_done', { nodeId: 'a' })
    vi.advanceTimersByTime(15_000)
    bridge.deliver('autosave_done', { nodeId: 'a' })
    vi.advanceTimersByTime(19_999)
    expect(bridge.callsOf('assistant_index_project')).toEqual([])
    vi.advanceTimersByTime(1)
    expect(bridge.callsOf('assistant_index_project')).toEqual([{ fullReindex: false }])
    indexer.stop()
  })

  it('clamps the pause to at least ten seconds', async () => {
    const indexer = await started('ready')
    useSettingsStore().prefs['assistant.autoIndex.debounceSeconds'] = 1
    indexer.onAutosave()
    vi.advanceTimersByTime(9_999)
    expect(bridge.callsOf('assistant_index_project')).toEqual([])
    vi.advanceTimersByTime(1)
    expect(bridge.callsOf('assistant_index_project')).toHaveLength(1)
  })

  it.each(['not_installed', 'needs_install', 'server_down', 'downloading'])('does nothing while the assistant is %s', async (kind) => {
    const indexer = await started(kind)
    indexer.onAutosave()
    vi.advanceTimersByTime(600_000)
    expect(bridge.callsOf('assistant_index_project')).toEqual([])
  })

  it('follows status events, and turning the setting off cancels a pending run', async () => {
    const indexer = await started('server_down')
    bridge.deliver('assistant_status', { kind: 'ready' })
    indexer.onAutosave()
    useSettingsStore().prefs['assistant.autoIndex.enabled'] = false
    await Promise.resolve()
    vi.advanceTimersByTime(600_000)
    expect(bridge.callsOf('assistant_index_project')).toEqual([])
    indexer.stop()
    expect(bridge.listenerCount('autosave_done')).toBe(0)
  })
})
