import { defineStore } from 'pinia'
import { reactive, ref } from 'vue'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'

// Cloud sync in the page: the rclone engine's status, the connection, the sync status of each
// project, the conflicts waiting for the writer, and the projects on the remote. The native side
// does the work; this store starts it and follows its events.

/** The rclone engine's status ("rclone_status"). */
export interface RcloneStatus {
  kind: 'notInstalled' | 'downloading' | 'installing' | 'stopped' | 'starting' | 'ready' | 'error' | string
  downloaded?: number
  total?: number | null
  message?: string
}

/** Where sync stands for a project ("cloud_sync_status", cloud_sync_get_status). */
export interface SyncStatus {
  kind:
    | 'disconnected'
    | 'idle'
    | 'uploading'
    | 'syncing'
    | 'error'
    | 'deferred'
    | 'offline'
    | 'needsAttention'
    | 'conflictsPending'
    | string
  projectRoot?: string | null
  lastSynced?: string | null
  message?: string
  count?: number
  /** Why an "error" status failed (its text is under `cloud.fault`); rclone's own text in `details`. */
  reason?: string
  details?: string
}

export interface Connection {
  connected: boolean
  remoteName: string
  remoteBase: string
}

/** One step of the connection dialogue: rclone's next question, passed through unchanged. */
export interface ConnectStep {
  state: string
  question: ConnectQuestion | null
  done: boolean
}

/** The parts of rclone's question the dialogue shows. */
export interface ConnectQuestion {
  Name?: string
  Help?: string
  DefaultStr?: string
  IsPassword?: boolean
  Required?: boolean
  Examples?: { Value: string; Help?: string }[]
  [field: string]: unknown
}

export interface ConflictEntry {
  path: string
  localVersion: string
  remoteVersion: string
  kind: 'document' | 'settings' | 'structural' | 'copy' | string
  conflictingKeys?: string[]
  mergedBody?: string
  structuralFlags?: string[]
}

export interface RemoteProject {
  name: string
  remotePath: string
}

export interface DownloadProgress {
  remotePath: string
  bytes: number
  totalBytes: number
  eta: number | null
}

/** The providers offered for a new connection: rclone's remote type and the shown name. */
export const CLOUD_PROVIDERS: { type: string; name: string }[] = [
  { type: 'pcloud', name: 'pCloud' },
  { type: 'drive', name: 'Google Drive' },
  { type: 'dropbox', name: 'Dropbox' },
  { type: 'onedrive', name: 'OneDrive' },
  { type: 'box', name: 'Box' },
  { type: 's3', name: 'Amazon S3' },
  { type: 'alias', name: '' },
]

/** The outcome of a sync run before opening a project. */
export type SyncResultKind =
  | 'ok'
  | 'conflicts'
  | 'notConnected'
  | 'noProject'
  | 'busy'
  | 'notReady'
  | 'offline'
  | 'deferred'
  | 'error'
  | 'timeout'

export interface SyncResult {
  kind: SyncResultKind
  message?: string
}

/** Whether a status ends a run (anything but the running kinds). */
export function isSettled(status: SyncStatus): boolean {
  return status.kind !== 'syncing' && status.kind !== 'uploading'
}

/**
 * The versions named when the sync engine is too old for two-way sync (the native side says so in
 * a deferred status), or null for any other message.
 */
export function rcloneTooOld(message: string | null | undefined): { need: string; have: string } | null {
  const m = /^Two-way sync needs rclone (\S+) or newer, and this rclone is (\S+?)\.?(?:\s|$)/.exec(message ?? '')
  return m ? { need: m[1], have: m[2] } : null
}

/** Whether a status says that two-way sync cannot run with this engine at all. */
export function twoWayOff(status: SyncStatus): boolean {
  return status.kind === 'deferred' && rcloneTooOld(status.message) !== null
}

/** What a settled status means for the writer who asked for the sync. */
export function resultOfStatus(status: SyncStatus): SyncResult {
  // An engine too old for two-way sync never syncs before opening: nothing to tell each time.
  if (twoWayOff(status)) return { kind: 'ok' }
  switch (status.kind) {
    case 'idle':
      return { kind: 'ok' }
    case 'conflictsPending':
      return { kind: 'conflicts' }
    case 'offline':
      return { kind: 'offline' }
    case 'deferred':
      return { kind: 'deferred', message: status.message }
    case 'disconnected':
      return { kind: 'notConnected' }
    default:
      return { kind: 'error', message: status.message ?? '' }
  }
}

/** Percentage of a download, or null while the size is unknown. */
export function downloadPercent(status: RcloneStatus): number | null {
  if (status.kind !== 'downloading' || !status.total) return null
  return Math.min(100, Math.round(((status.downloaded ?? 0) / status.total) * 100))
}

/** The reasons the native side gives cloud failures; each has its text under `cloud.fault`. */
export const CLOUD_FAULT_REASONS = [
  'offline',
  'remoteFolderMissing',
  'signIn',
  'noSpace',
  'permission',
  'tooSlow',
  'engine',
  'changedDuringTransfer',
  'notAProject',
  'notFound',
  'backupFailed',
  'localWrite',
  'failed',
] as const

function faultKey(reason: unknown): string | null {
  return typeof reason === 'string' && (CLOUD_FAULT_REASONS as readonly string[]).includes(reason)
    ? `cloud.fault.${reason}`
    : null
}

/**
 * What a failed cloud command tells the writer: the text of the failure's reason when the native
 * side gave one (rclone's own text stays in the details), else the error's message.
 */
export function cloudErrorText(err: unknown, t: (key: string) => string): string {
  const details = (err as { details?: { reason?: unknown } } | null)?.details
  const key = details && typeof details === 'object' ? faultKey(details.reason) : null
  return key ? t(key) : errorMessage(err)
}

/** The engine's status line; a daemon that stopped on its own is told apart from other failures. */
export function engineStatusText(
  status: RcloneStatus,
  t: (key: string, values?: Record<string, unknown>) => string,
  percent: number | null,
): string {
  if (status.kind === 'downloading') return t('cloud.engine.status.downloading', { percent: percent ?? 0 })
  if (status.kind === 'error') {
    if ((status.message ?? '').startsWith('rclone stopped unexpectedly')) return t('cloud.engine.status.exited')
    return t('cloud.engine.status.error', { message: status.message ?? '' })
  }
  return t(`cloud.engine.status.${status.kind}`)
}

/** The text key and values that describe a sync status. */
export function statusText(
  status: SyncStatus,
  t: (key: string, values?: Record<string, unknown>, plural?: number) => string,
  formatTime: (iso: string) => string = (iso) => iso,
): string {
  switch (status.kind) {
    case 'disconnected':
      return t('cloud.sync.status.disconnected')
    case 'idle':
      return status.lastSynced
        ? t('cloud.sync.status.idle', { time: formatTime(status.lastSynced) })
        : t('cloud.sync.status.ready')
    case 'error': {
      const key = faultKey(status.reason)
      if (key) return `${t('cloud.sync.status.error')}: ${t(key)}`
      return status.message ? `${t('cloud.sync.status.error')}: ${status.message}` : t('cloud.sync.status.error')
    }
    case 'deferred':
    case 'needsAttention': {
      const old = status.kind === 'deferred' ? rcloneTooOld(status.message) : null
      if (old) return t('cloud.sync.status.twoWayOff', old)
      return status.message
        ? `${t(`cloud.sync.status.${status.kind}`)}: ${status.message}`
        : t(`cloud.sync.status.${status.kind}`)
    }
    case 'conflictsPending':
    case 'uploading':
    case 'syncing':
    case 'offline':
      return t(`cloud.sync.status.${status.kind}`)
    default:
      return status.kind
  }
}

function normalName(name: string): string {
  return name.trim().toLowerCase()
}

/** The last path component without a trailing ".vantrel" (any case). */
export function folderName(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean)
  const last = parts[parts.length - 1] ?? ''
  return last.replace(/\.vantrel$/i, '')
}

/**
 * The remote projects not yet on this computer: those whose name matches neither the name nor
 * the folder name of a recent project (trimmed, without regard to case).
 */
export function cloudProjectsNotLocal(
  remote: RemoteProject[],
  recent: { name: string; path: string }[],
): RemoteProject[] {
  const local = new Set<string>()
  for (const p of recent) {
    local.add(normalName(p.name))
    local.add(normalName(folderName(p.path)))
  }
  return remote.filter((r) => !local.has(normalName(r.name)))
}

/** The file name of a conflict's path (its last segment). */
export function conflictFileName(path: string): string {
  const parts = path.split('/')
  return parts[parts.length - 1] || path
}

/** How long a sync before opening may take before the writer is asked. */
export const SYNC_WAIT_MS = 45_000

export const useCloudSyncStore = defineStore('cloudSync', () => {
  const engine = ref<RcloneStatus>({ kind: 'notInstalled' })
  const connection = ref<Connection>({ connected: false, remoteName: '', remoteBase: '' })
  const status = ref<SyncStatus>({ kind: 'disconnected' })
  const statusByRoot = reactive(new Map<string, SyncStatus>())
  const conflictsByRoot = reactive(new Map<string, ConflictEntry[]>())
  const remoteProjects = ref<RemoteProject[]>([])
  const download = ref<DownloadProgress | null>(null)
  const loaded = ref(false)
  // The versions when the running engine is too old for two-way sync (as its statuses said).
  const tooOld = ref<{ need: string; have: string } | null>(null)
  // A newer engine is being installed in place of one too old for two-way sync; once it runs,
  // statuses that blamed the old one no longer hold.
  const upgrading = ref(false)
  const upgraded = ref(false)

  let listening: Promise<UnlistenFn[]> | null = null
  const settledWaiters = new Set<(s: SyncStatus) => void>()
  let lastConflictRoot: string | null = null

  function noteEngine(s: SyncStatus) {
    const old = s.kind === 'deferred' ? rcloneTooOld(s.message) : null
    if (old) tooOld.value = old
  }

  function applyStatus(s: SyncStatus) {
    noteEngine(s)
    status.value = s
    if (s.projectRoot) statusByRoot.set(s.projectRoot, s)
    if (s.projectRoot && s.kind === 'conflictsPending') lastConflictRoot = s.projectRoot
    for (const w of [...settledWaiters]) w(s)
  }

  function startListening() {
    if (listening) return listening
    listening = Promise.all([
      listen<RcloneStatus>('rclone_status', (s) => {
        // Another engine may start: what the old one could not do is asked again.
        if (s.kind !== 'ready') tooOld.value = null
        if (upgrading.value && (s.kind === 'ready' || s.kind === 'error')) {
          upgrading.value = false
          upgraded.value = s.kind === 'ready'
        }
        engine.value = s
      }),
      listen<SyncStatus>('cloud_sync_status', applyStatus),
      listen<ConflictEntry[]>('cloud_sync_conflicts_updated', (list) => {
        // The list belongs to the project whose status announced it (the one open here).
        const root = lastConflictRoot ?? status.value.projectRoot
        if (root) conflictsByRoot.set(root, list)
      }),
      listen<DownloadProgress>('cloud_download_progress', (p) => (download.value = p)),
    ])
    return listening
  }

  /** Reads the engine status, the connection and the sync status, and follows their events. */
  async function init() {
    await startListening()
    const [e, c, s] = await Promise.all([
      invoke<RcloneStatus>('rclone_get_status'),
      invoke<Connection>('cloud_sync_get_connection'),
      invoke<SyncStatus>('cloud_sync_get_status'),
    ])
    engine.value = e
    connection.value = c
    if (c.connected && e.kind === 'ready') tooOld.value = twoWayOff(s) ? rcloneTooOld(s.message) : null
    if (!status.value.projectRoot) status.value = s
    loaded.value = true
  }

  const ready = () => connection.value.connected && engine.value.kind === 'ready'

  async function install() {
    await invoke('rclone_install')
  }
  async function start() {
    await invoke('rclone_start')
  }
  /** Installs the pinned engine in place of a running one too old for two-way sync. */
  async function upgrade() {
    upgrading.value = true
    try {
      await invoke('rclone_install')
    } catch (err) {
      upgrading.value = false
      throw err
    }
  }

  async function connectStart(remoteName: string, remoteType: string) {
    return invoke<ConnectStep>('cloud_sync_connect_start', { remoteName, remoteType })
  }
  async function connectContinue(remoteName: string, remoteType: string, stateToken: string, result: string) {
    return invoke<ConnectStep>('cloud_sync_connect_continue', { remoteName, remoteType, stateToken, result })
  }
  async function connectFinish(remoteName: string, remoteBase: string) {
    await invoke('cloud_sync_connect_finish', { remoteName, remoteBase })
    connection.value = await invoke<Connection>('cloud_sync_get_connection')
    status.value = await invoke<SyncStatus>('cloud_sync_get_status')
    noteEngine(status.value)
  }
  async function disconnect() {
    await invoke('cloud_sync_disconnect')
    connection.value = await invoke<Connection>('cloud_sync_get_connection')
    status.value = { kind: 'disconnected' }
    remoteProjects.value = []
    conflictsByRoot.clear()
  }

  async function syncNow(projectRoot: string, projectName: string) {
    return invoke<{ kind: string }>('cloud_sync_bisync_now', { projectRoot, projectName })
  }
  async function retryStuck(projectRoot: string, projectName: string) {
    return invoke<{ kind: string }>('cloud_sync_retry_stuck', { projectRoot, projectName })
  }
  async function uploadNow(projectRoot: string, projectName: string) {
    await invoke('cloud_sync_upload_now', { projectRoot, projectName })
  }

  /** Starts a sync of the project and waits until it settles (or the time runs out). */
  async function syncAndWait(projectRoot: string, projectName: string, timeoutMs = SYNC_WAIT_MS): Promise<SyncResult> {
    await startListening()
    let resolveSettled: (r: SyncResult) => void = () => {}
    const settled = new Promise<SyncResult>((resolve) => (resolveSettled = resolve))
    const waiter = (s: SyncStatus) => {
      if (s.projectRoot === projectRoot && isSettled(s)) resolveSettled(resultOfStatus(s))
    }
    settledWaiters.add(waiter)
    let timer: ReturnType<typeof setTimeout> | undefined
    try {
      const answer = await syncNow(projectRoot, projectName)
      if (answer.kind !== 'started') return { kind: answer.kind as SyncResultKind }
      const timeout = new Promise<SyncResult>((resolve) => (timer = setTimeout(() => resolve({ kind: 'timeout' }), timeoutMs)))
      return await Promise.race([settled, timeout])
    } finally {
      settledWaiters.delete(waiter)
      if (timer) clearTimeout(timer)
    }
  }

  /** Waits for the next settled status of the project (a sync already under way). */
  async function waitSettled(projectRoot: string, timeoutMs = SYNC_WAIT_MS): Promise<SyncResult> {
    await startListening()
    let waiter: (s: SyncStatus) => void = () => {}
    let timer: ReturnType<typeof setTimeout> | undefined
    try {
      return await new Promise<SyncResult>((resolve) => {
        waiter = (s: SyncStatus) => {
          if (s.projectRoot === projectRoot && isSettled(s)) resolve(resultOfStatus(s))
        }
        settledWaiters.add(waiter)
        timer = setTimeout(() => resolve({ kind: 'timeout' }), timeoutMs)
      })
    } finally {
      settledWaiters.delete(waiter)
      if (timer) clearTimeout(timer)
    }
  }

  async function loadRemoteProjects() {
    remoteProjects.value = await invoke<RemoteProject[]>('cloud_sync_list_remote_projects')
    return remoteProjects.value
  }

  async function downloadProject(remotePath: string, projectName: string, destParent: string) {
    download.value = null
    try {
      return await invoke<string>('cloud_sync_download_project', { remotePath, projectName, destParent })
    } finally {
      download.value = null
    }
  }

  async function loadConflicts(projectRoot: string) {
    const list = await invoke<ConflictEntry[]>('cloud_sync_list_conflicts', { projectRoot })
    conflictsByRoot.set(projectRoot, list)
    return list
  }
  async function resolve(projectRoot: string, conflictPath: string, keep: 'local' | 'remote' | 'both') {
    await invoke('cloud_sync_resolve_conflict', { projectRoot, conflictPath, keep })
    await loadConflicts(projectRoot)
  }
  async function acknowledge(projectRoot: string, conflictPath: string) {
    await invoke('cloud_sync_acknowledge_conflict', { projectRoot, conflictPath })
    await loadConflicts(projectRoot)
  }

  function conflictsOf(projectRoot: string): ConflictEntry[] {
    return conflictsByRoot.get(projectRoot) ?? []
  }

  return {
    engine,
    connection,
    status,
    statusByRoot,
    conflictsByRoot,
    remoteProjects,
    download,
    loaded,
    tooOld,
    upgrading,
    upgraded,
    init,
    ready,
    install,
    start,
    upgrade,
    connectStart,
    connectContinue,
    connectFinish,
    disconnect,
    syncNow,
    retryStuck,
    uploadNow,
    syncAndWait,
    waitSettled,
    loadRemoteProjects,
    downloadProject,
    loadConflicts,
    resolve,
    acknowledge,
    conflictsOf,
    applyStatus,
  }
})
