import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { engineClient, type EngineStatus } from '../ipc/engines'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { NAVIGATE, type AssistantAction } from '../views/mascot/mascot'

// The local assistant as the main window sees it: the status the engine reports, the model
// catalogue and the models on the model server, and the chat panel's conversation, whose
// answers grow piece by piece while the model writes them.

export interface AssistantStatus extends EngineStatus {
  downloaded?: number
  total?: number | null
  message?: string
  /** "missing": no model server answers and none can be started on this computer. */
  server?: string
  /** False when this build cannot install a model server either. */
  installable?: boolean
}

export interface CatalogEntry {
  id: string
  display_name: string
  role: string
  size_gb: number
  min_ram_gb: number
  description: string
}

export interface ModelInfo {
  model_id: string
  download_size_bytes: number
  ram_tier: string
}

export interface DeviceInfo {
  arch: string
  ram_gb: number
}

export interface ChatAction {
  name: string
  args: unknown
  write: boolean
  summary: string
}

export interface ChatReply {
  text: string
  source: string
  action?: ChatAction
  /** The model stopped before it finished: `text` is the part already shown. */
  cut_off?: boolean
}

export interface ChatTurn {
  id: number
  role: 'user' | 'assistant'
  text: string
  /** The reply's source, once the reply is in. */
  source?: string
  /** An action the writer may run from the turn; never run without being pressed. */
  action?: ChatAction
  /** What running the action gave, and whether it failed. */
  outcome?: { text: string; failed: boolean }
  streaming?: boolean
  failed?: boolean
  /** The answer broke off before the model finished; its text is what was shown. */
  cutOff?: boolean
}

/** The surface the chat panel's messages are sent from. */
export const PANEL_SURFACE = 'panel'

/** Status kinds in which the assistant is not installed: the install panel is offered. */
export const NOT_INSTALLED_KINDS = new Set(['not_installed', 'needs_install'])

/** Actions the chat panel offers as buttons: the interface actions and the two native ones. */
export const OFFERED_ACTIONS = new Set([...Object.keys(NAVIGATE), 'word_count', 'create_snapshot'])

/**
 * The catalogue rows of `role` a device with `ramGb` of memory can run: those whose minimum
 * memory does not exceed it, or every row of the role when the memory is not known (0).
 */
export function offeredModels(catalog: readonly CatalogEntry[], role: string, ramGb: number): CatalogEntry[] {
  return catalog.filter((row) => row.role === role && (ramGb <= 0 || row.min_ram_gb <= ramGb))
}

/**
 * The model in use for a role: the chosen id, else the last offered chat model or the first
 * offered embedding model; empty when nothing is offered.
 */
export function chosenModel(chosen: string, offered: readonly CatalogEntry[], role: string): string {
  if (chosen) return chosen
  const row = role === 'chat' ? offered[offered.length - 1] : offered[0]
  return row?.id ?? ''
}

/** Memory in GB that a model-information tier stands for. */
export function ramOfTier(tier: string | undefined): number {
  return tier === 'high' ? 32 : tier === 'medium' ? 16 : 8
}

/** Whether the catalogue row of `id` asks for more memory than `ramGb` (0: not known, never). */
export function needsMoreMemory(catalog: readonly CatalogEntry[], id: string, ramGb: number): boolean {
  const row = catalog.find((r) => r.id === id)
  return row !== undefined && ramGb > 0 && row.min_ram_gb > ramGb
}

/** A byte count as the settings show sizes: GB with one decimal, else MB, else KB (decimal units). */
export function formatSize(bytes: number, locale?: string): string {
  const one = (n: number) => new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(n)
  if (bytes >= 1e9) return `${one(bytes / 1e9)} GB`
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`
  return `${Math.round(bytes / 1e3)} KB`
}

/** The sizes a download status shows: whole megabytes, "…" and "?" when unknown; the share 0–100. */
export function downloadProgress(status: AssistantStatus | null): { downloaded: string; total: string; percent: number } {
  const mb = (n: number) => String(Math.round(n / 1e6))
  const done = typeof status?.downloaded === 'number' ? status.downloaded : null
  const total = typeof status?.total === 'number' ? status.total : null
  return {
    downloaded: done === null ? '…' : mb(done),
    total: total === null ? '?' : mb(total),
    percent: done !== null && total ? Math.min(100, Math.round((done / total) * 100)) : 0,
  }
}

const statusOf = (value: unknown): AssistantStatus =>
  typeof value === 'object' && value !== null && typeof (value as AssistantStatus).kind === 'string'
    ? (value as AssistantStatus)
    : { kind: 'not_installed' }

const asArray = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : [])

export const useAssistantStore = defineStore('assistant', () => {
  const status = ref<AssistantStatus | null>(null)
  const catalog = ref<CatalogEntry[]>([])
  const modelInfo = ref<ModelInfo | null>(null)
  const device = ref<DeviceInfo | null>(null)
  const localModels = ref<string[]>([])
  const chunkCount = ref<number | null>(null)
  const pulling = ref(false)
  const turns = ref<ChatTurn[]>([])
  const answering = ref(false)
  let nextTurn = 1
  let following: Promise<UnlistenFn> | null = null
  let streamingTurn: ChatTurn | null = null
  let unlistenChunks: Promise<UnlistenFn> | null = null
  const statusWatchers = new Set<(s: AssistantStatus) => void>()

  const kind = computed(() => status.value?.kind ?? 'not_installed')
  const installed = computed(() => !NOT_INSTALLED_KINDS.has(kind.value))

  function take(next: AssistantStatus) {
    status.value = next
    for (const watcher of [...statusWatchers]) watcher(next)
  }

  /** Follows the "assistant_status" events (once for the page) and reads the stored status. */
  async function follow(): Promise<void> {
    following ??= engineClient('assistant').onStatus((s) => take(statusOf(s)))
    await following
    await refreshStatus()
  }

  async function refreshStatus(): Promise<void> {
    try {
      take(statusOf(await engineClient('assistant').getStatus()))
    } catch {
      // A status that cannot be read counts as not installed.
      take({ kind: 'not_installed' })
    }
  }

  /** Calls `watcher` with every status that arrives until the returned function is called. */
  function onStatus(watcher: (s: AssistantStatus) => void): () => void {
    statusWatchers.add(watcher)
    return () => statusWatchers.delete(watcher)
  }

  /** Reads the model information, the device facts and the catalogue (they never change). */
  async function loadCatalog(): Promise<void> {
    const [info, dev, rows] = await Promise.all([
      invoke<ModelInfo>('assistant_model_info').catch(() => null),
      invoke<DeviceInfo>('assistant_device_info').catch(() => null),
      invoke<unknown>('assistant_model_catalog').catch(() => []),
    ])
    modelInfo.value = info
    device.value = dev
    catalog.value = asArray<CatalogEntry>(rows)
  }

  /** The models on the model server; a failure leaves the list as it was. */
  async function refreshLocalModels(): Promise<void> {
    try {
      localModels.value = asArray<unknown>(await invoke('assistant_list_local_models')).filter(
        (m): m is string => typeof m === 'string',
      )
    } catch {
      // The server may not be there yet.
    }
  }

  async function refreshChunkCount(): Promise<void> {
    try {
      const n = await invoke<unknown>('assistant_chunk_count')
      chunkCount.value = typeof n === 'number' ? n : null
    } catch {
      chunkCount.value = null
    }
  }

  /**
   * Pulls `modelId` (one pull at a time) and waits for the run to end with "ready" or
   * "error"; then reads the local models again. Failures are not shown here: the status says.
   */
  async function pull(modelId: string): Promise<void> {
    if (pulling.value || !modelId) return
    pulling.value = true
    let stop = () => {}
    const ended = new Promise<void>((resolve) => {
      stop = onStatus((s) => {
        if (s.kind === 'ready' || s.kind === 'error') resolve()
      })
    })
    try {
      await invoke('assistant_pull_model', { modelId })
      await ended
    } catch {
      // The model list stays as it was.
    } finally {
      stop()
      pulling.value = false
      await refreshLocalModels()
    }
  }

  async function cancelPull(): Promise<void> {
    await invoke('assistant_cancel_pull').catch(() => {})
  }

  async function deleteModel(modelId: string): Promise<void> {
    try {
      await invoke('assistant_delete_model', { modelId })
    } catch {
      // Left as it was.
    }
    await refreshLocalModels()
  }

  async function uninstall(): Promise<void> {
    try {
      await invoke('assistant_uninstall')
      take({ kind: 'not_installed' })
    } catch {
      // Nothing changed.
    }
  }

  /** Starts installing the assistant; how it goes arrives as status reports. */
  async function install(): Promise<void> {
    await invoke('assistant_install')
  }

  /** Runs an action the assistant proposed and the writer asked for; answers what the action reports. */
  async function runAction(name: string, args: Record<string, unknown>): Promise<Record<string, unknown>> {
    return (await invoke<Record<string, unknown> | null>('mascot_execute_action', { name, args, confirmed: true })) ?? {}
  }

  /** One message to the assistant from a surface that keeps its own conversation (the mascot). */
  function ask(message: string, surface: string): Promise<{ text?: string; action?: AssistantAction } | null> {
    return invoke<{ text?: string; action?: AssistantAction } | null>('assistant_chat', { message, surface })
  }

  /** Closes the mascot's window. */
  async function closeMascot(): Promise<void> {
    await invoke('mascot_close')
  }

  async function reindex(): Promise<void> {
    await invoke('assistant_index_project', { fullReindex: true }).catch(() => {})
  }

  // ---- the chat panel ----

  function addTurn(turn: Omit<ChatTurn, 'id'>): ChatTurn {
    turns.value.push({ id: nextTurn++, ...turn })
    return turns.value[turns.value.length - 1]
  }

  function onChunk(chunk: { surface?: unknown; text?: unknown; done?: unknown }) {
    if (chunk?.surface !== PANEL_SURFACE || !streamingTurn) return
    if (typeof chunk.text === 'string' && chunk.text !== '') streamingTurn.text += chunk.text
    if (chunk.done === true) streamingTurn.streaming = false
  }

  /**
   * Sends a message from the chat panel: the writer's turn, then the assistant's, which grows
   * with the streamed pieces and takes the whole reply (its text, source and action) when the
   * answer is in. Nothing is sent while an answer is pending or for a blank message.
   */
  async function send(message: string, failure: (error: string) => string): Promise<boolean> {
    if (answering.value || message.trim() === '') return false
    answering.value = true
    addTurn({ role: 'user', text: message })
    const turn = addTurn({ role: 'assistant', text: '', streaming: true })
    unlistenChunks ??= listen('assistant_chat_chunk', onChunk)
    await unlistenChunks
    streamingTurn = turn
    try {
      const reply = await invoke<ChatReply>('assistant_chat', { message, surface: PANEL_SURFACE })
      const cutOff = reply?.cut_off === true
      // A cut-off answer keeps every piece shown, even one its reply did not carry.
      const text = typeof reply?.text === 'string' ? reply.text : ''
      turn.text = cutOff && turn.text.length > text.length ? turn.text : text
      turn.source = typeof reply?.source === 'string' ? reply.source : 'fallback'
      if (cutOff) turn.cutOff = true
      if (reply?.action && OFFERED_ACTIONS.has(reply.action.name)) turn.action = reply.action
    } catch (err) {
      turn.text = failure(errorMessage(err))
      turn.source = 'error'
      turn.failed = true
    } finally {
      turn.streaming = false
      streamingTurn = null
      answering.value = false
    }
    return true
  }

  function clearConversation() {
    if (!answering.value) turns.value = []
  }

  return {
    status,
    kind,
    installed,
    catalog,
    modelInfo,
    device,
    localModels,
    chunkCount,
    pulling,
    turns,
    answering,
    follow,
    refreshStatus,
    onStatus,
    loadCatalog,
    refreshLocalModels,
    refreshChunkCount,
    pull,
    cancelPull,
    deleteModel,
    uninstall,
    reindex,
    install,
    runAction,
    ask,
    closeMascot,
    send,
    clearConversation,
  }
})

/** The catalogue text key of a model id: "qwen3:1.7b" reads `assistant.catalog.qwen3_1_7b`. */
export const catalogKey = (id: string) => `assistant.catalog.${id.replace(/[^A-Za-z0-9]+/g, '_')}`

/** The status as the panels word it: "assistant.status." and the kind, with sizes or the message. */
export function statusText(status: AssistantStatus | null, t: (key: string, values?: Record<string, unknown>) => string): string {
  const kind = status?.kind ?? 'not_installed'
  if (kind === 'downloading') {
    const { downloaded, total } = downloadProgress(status)
    return t('assistant.status.downloading', { downloaded, total })
  }
  if (kind === 'error') return t('assistant.status.error', { message: status?.message ?? '' })
  return t(`assistant.status.${kind}`)
}
