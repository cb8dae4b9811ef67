// The mascot asks the main window which document it shows, over the windows' event bus.
import { emit, listen } from '../../ipc/event'
import { useTabsStore } from '../../stores/tabs'

export const ACTIVE_DOCUMENT_REQUEST = 'mascot-active-document-request'
export const ACTIVE_DOCUMENT_ANSWER = 'mascot-active-document'
const ANSWER_WAIT_MS = 1000

let nextId = 1

/** The project-relative path of the main window's active document, or null (none, or no answer). */
export async function askActiveDocument(): Promise<string | null> {
  const id = `${Date.now()}-${nextId++}`
  let settle: (path: string | null) => void = () => {}
  const answered = new Promise<string | null>((resolve) => (settle = resolve))
  const off = await listen<{ id?: unknown; path?: unknown }>(ACTIVE_DOCUMENT_ANSWER, (answer) => {
    if (answer?.id === id) settle(typeof answer.path === 'string' && answer.path !== '' ? answer.path : null)
  })
  const timer = setTimeout(() => settle(null), ANSWER_WAIT_MS)
  try {
    await emit(ACTIVE_DOCUMENT_REQUEST, { id })
    return await answered
  } finally {
    clearTimeout(timer)
    off()
  }
}

/** The main window's side: the active pane's document, if it shows one. */
export function activeDocumentPath(): string | null {
  const tabs = useTabsStore()
  const tab = tabs.activeTabInPane(tabs.activePaneId)
  return tab && tab.type === 'document' && tab.diskPath ? tab.diskPath : null
}

/** Answers the mascot's questions for as long as the returned unlisten is not called. */
export function answerActiveDocumentRequests() {
  return listen<{ id?: unknown }>(ACTIVE_DOCUMENT_REQUEST, (request) => {
    if (typeof request?.id !== 'string') return
    emit(ACTIVE_DOCUMENT_ANSWER, { id: request.id, path: activeDocumentPath() }).catch(() => {})
  })
}
