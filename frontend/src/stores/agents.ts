import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import type { TreeNode } from './tree'

// Outside agents as the writer sees them: the connected clients, the pause, the changes waiting
// for the writer's answer (shown one at a time, in arrival order), the open project's agent level
// and the activity log with its undo.

export interface AgentClient {
  session: string
  name: string
}

export interface AgentState {
  clients: AgentClient[]
  paused: boolean
  pendingConfirmations: number
}

export interface DiffOp {
  op: 'equal' | 'insert' | 'delete'
  text: string
}

export interface ConfirmRequest {
  id: string
  client: string
  tool: string
  description: string
  target: string | null
  before: string | null
  after: string | null
  diff: { ops: DiffOp[] } | null
}

export interface ActivityEntry {
  at: string
  client: string
  tool: string
  target?: string
  outcome: string
  confirmed: boolean
  snapshot_id?: string
  node_ulid?: string
}

export type AgentLevel = 'off' | 'read_only' | 'ask' | 'allow_edits'
export const AGENT_LEVELS: AgentLevel[] = ['off', 'read_only', 'ask', 'allow_edits']

/** An entry can be undone when it changed something the log can put back. */
export function offersUndo(entry: ActivityEntry): boolean {
  return entry.outcome === 'ok' && !!entry.node_ulid && (entry.tool === 'trash_item' || !!entry.snapshot_id)
}

/**
 * How the activity list names the item an entry changed: the title of the node it names (by its
 * id, else by the id or project-relative path the agent gave, read as the agent tools read it),
 * else the text the agent gave.
 */
export function activityItemName(entry: ActivityEntry, nodes: readonly TreeNode[]): string {
  const given = entry.target ?? ''
  let key = given.trim().replace(/\\/g, '/')
  if (key.startsWith('./')) key = key.slice(2)
  const byId = entry.node_ulid ? nodes.find((n) => n.ulid === entry.node_ulid) : undefined
  const found =
    byId ??
    (key === ''
      ? undefined
      : (nodes.find((n) => n.ulid === key) ??
        nodes.find((n) => n.disk_path === key) ??
        nodes.find((n) => n.disk_path === `${key}.md`)))
  return found && found.title !== '' ? found.title : given
}

/** The agent bridge's state, as the "mcp_status" events and its status request report it. */
export interface McpStatus {
  kind: 'not_installed' | 'downloading' | 'ready' | 'disabled' | 'error'
  message?: string
  downloaded?: number
  total?: number | null
}

/** An MCP client the bridge can be registered with, and the text to register it by hand. */
export interface McpClientInfo {
  id: string
  name: string
  installed: boolean
  registered: boolean
  manual: string
}

export interface McpInfo {
  installedVersion: string | null
  bridgePath: string
  clients: McpClientInfo[]
}

export const useAgentsStore = defineStore('agents', () => {
  const clients = ref<AgentClient[]>([])
  const paused = ref(false)
  const pendingConfirmations = ref(0)
  const queue = ref<ConfirmRequest[]>([])
  const level = ref<AgentLevel | null>(null)
  const activity = ref<ActivityEntry[]>([])
  const problem = ref('')
  /** The activity panel is shown: new log entries reload it. */
  const activityOpen = ref(false)

  const current = computed(() => queue.value[0] ?? null)
  const moreWaiting = computed(() => Math.max(queue.value.length - 1, 0))

  function applyState(state: AgentState) {
    clients.value = state.clients
    paused.value = state.paused
    pendingConfirmations.value = state.pendingConfirmations
  }

  function enqueue(request: ConfirmRequest) {
    if (!queue.value.some((r) => r.id === request.id)) queue.value.push(request)
  }

  function drop(id: string) {
    queue.value = queue.value.filter((r) => r.id !== id)
  }

  /** The writer's answer to the request shown; it leaves the queue at once. */
  async function answer(approved: boolean) {
    const request = current.value
    if (!request) return
    drop(request.id)
    try {
      await invoke('agent_confirm_reply', { id: request.id, approved })
    } catch (err) {
      problem.value = errorMessage(err)
    }
  }

  async function refresh() {
    try {
      applyState(await invoke<AgentState>('agent_get_state'))
    } catch (err) {
      problem.value = errorMessage(err)
    }
  }

  async function setPaused(on: boolean) {
    try {
      applyState(await invoke<AgentState>('agent_set_paused', { paused: on }))
    } catch (err) {
      problem.value = errorMessage(err)
    }
  }

  async function loadLevel() {
    try {
      level.value = await invoke<AgentLevel>('agent_get_permission')
    } catch {
      level.value = null
    }
  }

  async function setLevel(next: AgentLevel) {
    try {
      level.value = await invoke<AgentLevel>('agent_set_permission', { level: next })
    } catch (err) {
      problem.value = errorMessage(err)
    }
  }

  async function loadActivity() {
    try {
      activity.value = await invoke<ActivityEntry[]>('agent_list_activity', { limit: 200 })
    } catch (err) {
      activity.value = []
      problem.value = errorMessage(err)
    }
  }

  async function undo(entry: ActivityEntry) {
    problem.value = ''
    try {
      await invoke('agent_revert_activity', {
        tool: entry.tool,
        nodeUlid: entry.node_ulid,
        snapshotId: entry.snapshot_id ?? null,
      })
    } catch (err) {
      problem.value = errorMessage(err)
    }
    await loadActivity()
  }

  const stops: Promise<UnlistenFn>[] = []
  let started = false
  /** Follows the native side's agent events for the life of the page. */
  function start() {
    if (started) return
    started = true
    stops.push(listen<AgentState>('agent-state', applyState))
    stops.push(listen<ConfirmRequest>('agent-confirm-request', enqueue))
    stops.push(listen<{ id: string }>('agent-confirm-closed', (p) => drop(p.id)))
    stops.push(listen<AgentLevel>('agent-permission', (word) => (level.value = word)))
    stops.push(listen('agent-activity', () => void (activityOpen.value && loadActivity())))
    void refresh()
  }

  // ---- the agent bridge ----

  const bridgeInfo = () => invoke<McpInfo>('mcp_get_info')
  const bridgeStatus = () => invoke<McpStatus>('mcp_get_status')
  /** Lets agents connect, or not; answers the bridge's status after it. */
  const setBridgeEnabled = (enabled: boolean) => invoke<McpStatus>('mcp_set_enabled', { enabled })
  const newBridgeToken = async () => void (await invoke('mcp_regenerate_token'))
  const installBridge = async () => void (await invoke('mcp_install'))
  const uninstallBridge = async () => void (await invoke('mcp_uninstall'))
  /** Registers the bridge with an MCP client, or takes it out; answers every client's row after it. */
  const setClientRegistered = (client: string, registered: boolean) =>
    invoke<McpClientInfo[]>(registered ? 'mcp_register_client' : 'mcp_unregister_client', { client })

  /** Tells the native side whether the main window shows the project, which agents then work on. */
  const reportProject = (open: boolean) => invoke('agent_report_project', { open }).then(() => undefined)

  return {
    reportProject,
    bridgeInfo,
    bridgeStatus,
    setBridgeEnabled,
    newBridgeToken,
    installBridge,
    uninstallBridge,
    setClientRegistered,
    clients,
    paused,
    pendingConfirmations,
    queue,
    current,
    moreWaiting,
    level,
    activity,
    problem,
    activityOpen,
    answer,
    refresh,
    setPaused,
    loadLevel,
    setLevel,
    loadActivity,
    undo,
    start,
    enqueue,
    drop,
  }
})
