import { watch } from 'vue'
import type { Router } from 'vue-router'
import type { CommandRegistry } from '../commands/registry'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { useDocumentStore } from '../stores/document'
import { useStoryBibleStore } from '../stores/storyBible'
import { OperationError, type AgentUiRequest } from './agentRequest'

// The operations an agent's tool call asks of this window ("agent-ui-request"): each runs here and
// its result, or its error with a kind the agent understands, goes back with agent_ui_reply.
// The operations themselves are in agentPerform.ts, loaded with the first request: they hold the
// editor's code, which the window does not need before a project is open.

/** The disk paths of the documents and story-bible entries this window holds, sorted, each once. */
export function heldDocumentPaths(): string[] {
  const docs = useDocumentStore()
  const paths = new Set<string>()
  for (const k of docs.openKeys()) {
    const st = docs.getState(k)
    if (st?.doc && st.currentPath) paths.add(st.currentPath)
  }
  for (const st of useStoryBibleStore().states.values()) if (st.doc && st.diskPath) paths.add(st.diskPath)
  return [...paths].sort()
}

/** Answers every agent request this window receives, for the life of the page. */
export function answerAgentRequests(router: Router, registry: CommandRegistry): Promise<UnlistenFn> {
  return listen<AgentUiRequest>('agent-ui-request', async (request) => {
    let reply: Record<string, unknown>
    try {
      // The operations' code comes with the first request (a module of its own).
      const { perform } = await import('./agentPerform')
      reply = { id: request.id, result: (await perform(router, registry, request)) ?? null }
    } catch (err) {
      const kind = err instanceof OperationError ? err.kind : 'internal'
      reply = { id: request.id, error: { kind, message: errorMessage(err) } }
    }
    await invoke('agent_ui_reply', reply).catch(() => {})
  })
}

/**
 * Tells the native side which documents and story-bible entries this window holds whenever that
 * changes, so that an agent's change to one of them comes here instead of going to the file under
 * the editor.
 */
export function reportOpenDocuments(): UnlistenFn {
  let last = ''
  return watch(
    heldDocumentPaths,
    (paths) => {
      const sent = JSON.stringify(paths)
      if (sent === last) return
      last = sent
      invoke('agent_report_open_documents', { paths }).catch(() => {})
    },
    { immediate: true },
  )
}
