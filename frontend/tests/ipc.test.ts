import { afterEach, describe, expect, it } from 'vitest'
import { BridgeUnavailableError, IpcError, convertFileSrc, errorSummary, invoke } from '../src/ipc/core'
import { emit, listen } from '../src/ipc/event'
import { Store } from '../src/ipc/plugins/store'
import { installFakeBridge, removeBridge } from './support/fakeBridge'

afterEach(removeBridge)

describe('invoke', () => {
  it('passes the command and its arguments to the bridge and resolves with the answer', async () => {
    const bridge = installFakeBridge().on('get_app_version', () => '1.92.3')
    await expect(invoke('get_app_version')).resolves.toBe('1.92.3')
    expect(bridge.calls).toEqual([{ cmd: 'get_app_version', args: {} }])
  })

  it('turns an error record into an IpcError naming the command', async () => {
    installFakeBridge().on('read_document_cmd', () => {
      throw { kind: 'not_found', message: 'no such document', details: { path: 'a.md' } }
    })
    const err = await invoke('read_document_cmd', { path: 'a.md' }).catch((e) => e)
    expect(err).toBeInstanceOf(IpcError)
    expect(err).toMatchObject({
      name: 'IpcError',
      kind: 'not_found',
      message: 'no such document',
      details: { path: 'a.md' },
      command: 'read_document_cmd',
    })
  })

  it('keeps details absent when the record has none, and null when the record says null', async () => {
    const bridge = installFakeBridge()
    bridge.on('a', () => {
      throw { kind: 'io', message: '' }
    })
    bridge.on('b', () => {
      throw { kind: 'io', message: 'x', details: null }
    })
    const a = (await invoke('a').catch((e) => e)) as IpcError
    const b = (await invoke('b').catch((e) => e)) as IpcError
    expect('details' in a).toBe(false)
    expect(a.message).toBe('')
    expect(b.details).toBeNull()
  })

  it('passes plain text failures on unchanged', async () => {
    installFakeBridge()
    await expect(invoke('no_such_command')).rejects.toBe('Command no_such_command not found')
  })

  it('fails at once outside the desktop host, naming the command', async () => {
    const err = (await invoke('list_binder').catch((e) => e)) as BridgeUnavailableError
    expect(err).toBeInstanceOf(BridgeUnavailableError)
    expect(err.message).toContain('list_binder')
  })
})

describe('errorSummary', () => {
  it.each([
    ['an error record', { kind: 'conflict', message: 'changed on disk' }, { kind: 'conflict', message: 'changed on disk' }],
    ['an IpcError', new IpcError('x', 'io', 'disk full'), { kind: 'io', message: 'disk full' }],
    ['a plain string', 'Command x not found', { message: 'Command x not found' }],
    ['an Error', new Error('boom'), { message: 'boom' }],
    ['an object without kind', { message: 'half' }, { message: '{"message":"half"}' }],
    ['a number', 42, { message: '42' }],
  ])('summarises %s', (_label, value, expected) => {
    expect(errorSummary(value)).toEqual(expected)
  })
})

describe('events', () => {
  it('hands listeners the payload and stops after unlisten', async () => {
    const bridge = installFakeBridge()
    const seen: unknown[] = []
    const unlisten = await listen('document-changed', (p) => seen.push(p))
    bridge.deliver('document-changed', { path: 'a.md', new_hash: 'h1' })
    unlisten()
    bridge.deliver('document-changed', { path: 'b.md', new_hash: 'h2' })
    expect(seen).toEqual([{ path: 'a.md', new_hash: 'h1' }])
  })

  it('accepts a bridge that hands the bare payload', async () => {
    const bridge = installFakeBridge()
    bridge.listen = async (_event, cb) => {
      cb('app.openPalette')
      return () => {}
    }
    const seen: unknown[] = []
    await listen('menu-invoke', (p) => seen.push(p))
    expect(seen).toEqual(['app.openPalette'])
  })

  it('emits through the bridge, and goes nowhere outside the host', async () => {
    await expect(emit('settings-changed', { key: 'k', value: 1 })).resolves.toBeUndefined()
    const bridge = installFakeBridge()
    await emit('settings-changed', { key: 'k', value: 1 })
    expect(bridge.emitted).toEqual([{ event: 'settings-changed', payload: { key: 'k', value: 1 } }])
  })
})

describe('plugins', () => {
  it('store calls carry the file path and key; an absent key reads as undefined', async () => {
    const bridge = installFakeBridge()
    const store = await Store.load('settings.json')
    await store.set('locale', 'es')
    expect(await store.get('locale')).toBe('es')
    expect(await store.get('missing')).toBeUndefined()
    expect(bridge.callsOf('plugin:store|set')).toEqual([{ path: 'settings.json', key: 'locale', value: 'es' }])
  })

  it.each([
    ['/home/ana/Novel.vantrel/cover.png', 'asset://localhost/%2Fhome%2Fana%2FNovel.vantrel%2Fcover.png'],
    ['/tmp/a b/#1?.webp', 'asset://localhost/%2Ftmp%2Fa%20b%2F%231%3F.webp'],
    ['/datos/canción.ogg', 'asset://localhost/%2Fdatos%2Fcanci%C3%B3n.ogg'],
  ])('convertFileSrc(%s)', (path, url) => {
    expect(convertFileSrc(path)).toBe(url)
  })
})
