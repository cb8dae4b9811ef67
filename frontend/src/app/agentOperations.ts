import type { Router } from 'vue-router'
import type { CommandRegistry } from '../commands/registry'
import { openDocument } from '../components/binder/binderActions'
import { focusedEditor } from '../components/editor/focusedEditor'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { useDocumentStore } from '../stores/document'
import { useProjectViewStore } from '../stores/projectView'
import { useTabsStore } from '../stores/tabs'
import { useUiStore } from '../stores/ui'
import { openProjectAt } from './projects'

// The operations an agent's tool call asks of this window ("agent-ui-request"): each runs here and
// its result, or its error with a kind the agent understands, goes back with agent_ui_reply.

export interface AgentUiRequest {
  id: string
  op: string
  args: Record<string, unknown>
}

export class OperationError extends Error {
  constructor(
    readonly kind: string,
    message: string,
  ) {
    super(message)
  }
}

const text = (v: unknown) => (typeof v === 'string' ? v : '')

function requireProject() {
  if (!useProjectViewStore().root) throw new OperationError('no_project', 'No project is open in Vantrel.')
}

function uiState(): Record<string, unknown> {
  const view = useProjectViewStore()
  const tabs = useTabsStore()
  const docs = useDocumentStore()
  const active = tabs.activeTab
  const editor = focusedEditor()
  let selection: Record<string, unknown> | null = null
  if (editor) {
    const { from, to, empty } = editor.state.selection
    selection = { text: editor.state.doc.textBetween(from, to, '\n'), from, to, empty }
  }
  return {
    projectOpen: !!view.root,
    focused: active
      ? {
          type: active.type,
          id: active.ulid,
          path: active.diskPath,
          title: active.title,
          dirty: active.dirty,
          wordCount: docs.getState(active.key)?.doc ? (docs.getState(active.key)?.liveWordCount ?? null) : null,
        }
      : null,
    selection,
    tabs: tabs.tabs.map((t) => ({
      type: t.type,
      id: t.ulid,
      path: t.diskPath,
      title: t.title,
      pane: t.paneId,
      active: t.key === tabs.activeKeyInPane(t.paneId),
    })),
    split: tabs.isSplit,
    view: view.root ? view.mode : 'home',
  }
}

function showPanel(panel: string, visible: boolean): Record<string, unknown> {
  const ui = useUiStore()
  switch (panel) {
    case 'inspector':
      ui.inspectorOpen = visible
      break
    case 'statistics':
      ui.statisticsOpen = visible
      break
    case 'compile':
      ui.compileOpen = visible
      break
    case 'search':
      if (!visible) throw new OperationError('invalid_input', 'the search panel can only be opened; the writer closes it')
      ui.searchOpen = true
      break
    case 'snapshots':
      ui.inspectorOpen = visible
      if (visible) ui.inspectorTab = 'snapshots'
      break
    default:
      throw new OperationError('invalid_input', `unknown panel ${panel}`)
  }
  return { ok: true }
}

function runCommand(registry: CommandRegistry, id: string): Record<string, unknown> {
  const command = registry.get(id)
  if (!command) throw new OperationError('not_found', `command ${id} is not registered`)
  if (!registry.isEnabled(command)) throw new OperationError('invalid_input', `${id} cannot run right now`)
  void Promise.resolve(command.run('agent'))
  return { ok: true }
}

function openItem(ulid: string): Record<string, unknown> {
  requireProject()
  if (!openDocument(ulid)) throw new OperationError('not_found', `${ulid} cannot be opened in the editor`)
  return { ok: true }
}

async function perform(router: Router, registry: CommandRegistry, request: AgentUiRequest): Promise<unknown> {
  const args = request.args ?? {}
  switch (request.op) {
    case 'get_ui_state':
      return uiState()
    case 'show_panel':
      requireProject()
      return showPanel(text(args.panel), args.visible !== false)
    case 'run_command':
      return runCommand(registry, text(args.id))
    case 'open_item':
      return openItem(text(args.ulid))
    case 'open_project': {
      const opened = await openProjectAt(router, text(args.path))
      return { ok: true, name: opened.name, root: opened.root }
    }
    default:
      throw new OperationError('invalid_input', `unknown UI operation ${request.op}`)
  }
}

/** Answers every agent request this window receives, for the life of the page. */
export function answerAgentRequests(router: Router, registry: CommandRegistry): Promise<UnlistenFn> {
  return listen<AgentUiRequest>('agent-ui-request', async (request) => {
    let reply: Record<string, unknown>
    try {
      reply = { id: request.id, result: (await perform(router, registry, request)) ?? null }
    } catch (err) {
      const kind = err instanceof OperationError ? err.kind : 'internal'
      reply = { id: request.id, error: { kind, message: errorMessage(err) } }
    }
    await invoke('agent_ui_reply', reply).catch(() => {})
  })
}
