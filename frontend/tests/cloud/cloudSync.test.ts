import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { answerFor, canConnect, nextAction } from '../../src/components/cloud/connectFlow'
import { decideAfterSync } from '../../src/components/cloud/syncBeforeOpen'
import {
  cloudProjectsNotLocal,
  CLOUD_FAULT_REASONS,
  cloudErrorText,
  conflictFileName,
  downloadPercent,
  engineStatusText,
  resultOfStatus,
  statusText,
  useCloudSyncStore,
  type SyncResult,
  type SyncStatus,
} from '../../src/stores/cloudSync'
import { IpcError } from '../../src/ipc/invoke'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

const t = (key: string, values?: Record<string, unknown>, plural?: number) =>
  `${key}${values ? JSON.stringify(values) : ''}${plural !== undefined ? `#${plural}` : ''}`

describe('cloud sync texts and decisions', () => {
  it('describes each sync status', () => {
    const cases: [SyncStatus, string][] = [
      [{ kind: 'disconnected' }, 'cloud.sync.status.disconnected'],
      [{ kind: 'idle', lastSynced: '2025-01-02T03:04:05Z' }, 'cloud.sync.status.idle{"time":"2025-01-02T03:04:05Z"}'],
      [{ kind: 'idle', lastSynced: null }, 'cloud.sync.status.ready'],
      [{ kind: 'error', message: 'boom' }, 'cloud.sync.status.error: boom'],
      [{ kind: 'deferred', message: 'needs rclone 1.74' }, 'cloud.sync.status.deferred: needs rclone 1.74'],
      [{ kind: 'needsAttention', message: 'stuck' }, 'cloud.sync.status.needsAttention: stuck'],
      [{ kind: 'conflictsPending', count: 3 }, 'cloud.sync.status.conflictsPending'],
      [{ kind: 'offline' }, 'cloud.sync.status.offline'],
    ]
    for (const [status, text] of cases) expect(statusText(status, t)).toBe(text)
  })

  it('tells cloud failures in the writer\'s words, keeping rclone\'s text out of sight', () => {
    const raw = 'corrupted on transfer: md5 hash differ "0cc1" vs "7d2a"'
    // A status with a reason shows the reason's text, never rclone's.
    expect(statusText({ kind: 'error', message: 'm', reason: 'remoteFolderMissing', details: raw }, t)).toBe(
      'cloud.sync.status.error: cloud.fault.remoteFolderMissing',
    )
    // An unknown reason falls back to the message the native side wrote.
    expect(statusText({ kind: 'error', message: 'words', reason: 'unheardOf' }, t)).toBe('cloud.sync.status.error: words')
    // Command errors: the reason's text when there is one, else the message.
    const withReason = new IpcError('cloud_sync_download_project', 'internal', 'words', { reason: 'signIn', raw }, true)
    expect(cloudErrorText(withReason, t)).toBe('cloud.fault.signIn')
    expect(cloudErrorText(new IpcError('x', 'invalid_input', 'plain'), t)).toBe('plain')
    expect(cloudErrorText(new IpcError('x', 'internal', 'plain', { reason: 42 }, true), t)).toBe('plain')
    // The engine that died on its own says so, and other failures keep their message.
    expect(engineStatusText({ kind: 'error', message: 'rclone stopped unexpectedly (exit code 2); …' }, t, null)).toBe(
      'cloud.engine.status.exited',
    )
    expect(engineStatusText({ kind: 'error', message: 'boom' }, t, null)).toBe('cloud.engine.status.error{"message":"boom"}')
    expect(engineStatusText({ kind: 'downloading' }, t, 40)).toBe('cloud.engine.status.downloading{"percent":40}')
    expect(engineStatusText({ kind: 'ready' }, t, null)).toBe('cloud.engine.status.ready')
  })

  it('has a text for every reason in both languages', async () => {
    const { en, es } = await import('../../src/i18n/areas/cloud')
    for (const reason of CLOUD_FAULT_REASONS) {
      expect(en.cloud.fault[reason], reason).toBeTruthy()
      expect(es.cloud.fault[reason], reason).toBeTruthy()
      expect(es.cloud.fault[reason]).not.toBe(en.cloud.fault[reason])
    }
    expect(es.cloud.engine.status.exited).toBeTruthy()
  })

  it('turns a settled status into the result of a sync before opening', () => {
    expect(resultOfStatus({ kind: 'idle' })).toEqual({ kind: 'ok' })
    expect(resultOfStatus({ kind: 'conflictsPending', count: 1 })).toEqual({ kind: 'conflicts' })
    expect(resultOfStatus({ kind: 'needsAttention', message: 'm' })).toEqual({ kind: 'error', message: 'm' })
    expect(resultOfStatus({ kind: 'deferred', message: 'm' })).toEqual({ kind: 'deferred', message: 'm' })
  })

  it('opens, asks or stays after the sync as the writer asked', () => {
    const cases: [SyncResult, boolean, string, string | undefined][] = [
      [{ kind: 'ok' }, true, 'open', undefined],
      [{ kind: 'conflicts' }, false, 'open', undefined],
      [{ kind: 'timeout' }, true, 'ask', undefined],
      [{ kind: 'busy' }, true, 'open', 'cloud.home.busy'],
      [{ kind: 'offline' }, false, 'open', 'cloud.home.offline'],
      [{ kind: 'error', message: 'x' }, true, 'open', 'cloud.home.failed'],
      [{ kind: 'error', message: 'x' }, false, 'stay', 'cloud.home.failedNoOpen'],
    ]
    for (const [result, plain, action, key] of cases) {
      const d = decideAfterSync(result, plain)
      expect(d.action).toBe(action)
      expect(d.notice?.key).toBe(key)
    }
  })

  it('hides cloud projects that are already on this computer by name or folder', () => {
    const remote = [
      { name: 'Novel', remotePath: 'box:V/Novel' },
      { name: ' Essays ', remotePath: 'box:V/Essays' },
      { name: 'Poems', remotePath: 'box:V/Poems' },
    ]
    const recent = [
      { name: 'novel  ', path: '/p/Something.vantrel' },
      { name: 'Other', path: '/p/ESSAYS.VANTREL' },
    ]
    expect(cloudProjectsNotLocal(remote, recent).map((r) => r.name)).toEqual(['Poems'])
  })

  it('walks the connection dialogue', () => {
    expect(nextAction({ state: '', question: null, done: true }, 1)).toEqual({ kind: 'done' })
    expect(nextAction({ state: '*oauth-islocal,x', question: null, done: false }, 1)).toEqual({ kind: 'oauth' })
    expect(nextAction({ state: '*all-set,0,false', question: { Name: 'remote' }, done: false }, 1)).toEqual({ kind: 'ask' })
    expect(nextAction({ state: 's', question: { Name: 'x' }, done: false }, 41)).toEqual({ kind: 'tooMany' })
    expect(answerFor({ state: 's', question: { Name: 'x', DefaultStr: 'd' }, done: false }, '')).toBe('d')
    expect(answerFor({ state: 's', question: { Name: 'x', DefaultStr: 'd' }, done: false }, 'typed')).toBe('typed')
    expect(canConnect(' ', 'Vantrel')).toBe(false)
    expect(canConnect('mine', 'Vantrel')).toBe(true)
  })

  it('measures downloads and names conflict files', () => {
    expect(downloadPercent({ kind: 'downloading', downloaded: 50, total: 200 })).toBe(25)
    expect(downloadPercent({ kind: 'downloading', downloaded: 50, total: null })).toBeNull()
    expect(conflictFileName('notes/one.md')).toBe('one.md')
  })
})

describe('cloud sync store', () => {
  let bridge: FakeBridge
  beforeEach(() => {
    setActivePinia(createPinia())
    bridge = installFakeBridge()
    bridge.on('rclone_get_status', () => ({ kind: 'ready' }))
    bridge.on('cloud_sync_get_connection', () => ({ connected: true, remoteName: 'box', remoteBase: 'V' }))
    bridge.on('cloud_sync_get_status', () => ({ kind: 'idle', projectRoot: null, lastSynced: null }))
  })
  afterEach(removeBridge)

  it('waits for the sync it started to settle', async () => {
    bridge.on('cloud_sync_bisync_now', () => ({ kind: 'started' }))
    const cloud = useCloudSyncStore()
    await cloud.init()
    expect(cloud.ready()).toBe(true)
    const waiting = cloud.syncAndWait('/p/Novel.vantrel', 'Novel', 5000)
    await settle()
    bridge.deliver('cloud_sync_status', { kind: 'syncing', projectRoot: '/p/Novel.vantrel' })
    bridge.deliver('cloud_sync_status', { kind: 'idle', projectRoot: '/p/Other.vantrel', lastSynced: 'x' })
    bridge.deliver('cloud_sync_status', { kind: 'conflictsPending', projectRoot: '/p/Novel.vantrel', count: 2 })
    expect(await waiting).toEqual({ kind: 'conflicts' })
    expect(bridge.callsOf('cloud_sync_bisync_now')).toEqual([{ projectRoot: '/p/Novel.vantrel', projectName: 'Novel' }])
    expect(cloud.statusByRoot.get('/p/Other.vantrel')?.kind).toBe('idle')
  })

  it('answers refusals at once and gives up waiting after its time', async () => {
    const cloud = useCloudSyncStore()
    await cloud.init()
    bridge.on('cloud_sync_bisync_now', () => ({ kind: 'busy' }))
    expect(await cloud.syncAndWait('/p', 'P', 5000)).toEqual({ kind: 'busy' })
    bridge.on('cloud_sync_bisync_now', () => ({ kind: 'started' }))
    expect(await cloud.syncAndWait('/p', 'P', 20)).toEqual({ kind: 'timeout' })
  })

  it('keeps the conflict list of the project that announced it and refreshes after a resolution', async () => {
    const cloud = useCloudSyncStore()
    await cloud.init()
    const entry = { path: 'a.md', localVersion: 'a.md.conflict1', remoteVersion: 'a.md.conflict2', kind: 'document' }
    bridge.deliver('cloud_sync_status', { kind: 'conflictsPending', projectRoot: '/p', count: 1 })
    bridge.deliver('cloud_sync_conflicts_updated', [entry])
    expect(cloud.conflictsOf('/p')).toEqual([entry])
    bridge.on('cloud_sync_resolve_conflict', () => null)
    bridge.on('cloud_sync_list_conflicts', () => [])
    await cloud.resolve('/p', 'a.md', 'both')
    expect(bridge.callsOf('cloud_sync_resolve_conflict')).toEqual([{ projectRoot: '/p', conflictPath: 'a.md', keep: 'both' }])
    expect(cloud.conflictsOf('/p')).toEqual([])
  })
})
