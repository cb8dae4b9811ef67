import type { Editor } from '@tiptap/core'
import { TextSelection } from '@tiptap/pm/state'
import type { Router } from 'vue-router'
import type { CommandRegistry } from '../commands/registry'
import { openDocument } from '../components/binder/binderActions'
import { editorsShowing, markPassage, passageRanges, removeCommentRange } from '../components/inspector/commentRanges'
import { focusedEditor } from '../components/editor/focusedEditor'
import { newUlid, useCommentsStore } from '../stores/comments'
import { serializeBody } from '../editor'
import { bodyWordCount } from '../editor/wordCount'
import { useBinderStore } from '../stores/binder'
import type { DocumentMeta } from '../ipc/documents'
import { useDocumentStore } from '../stores/document'
import { useProjectViewStore } from '../stores/projectView'
import { useStoryBibleStore } from '../stores/storyBible'
import { useTabsStore } from '../stores/tabs'
import { useUiStore } from '../stores/ui'
import { applyBodyAsChange, mergeAgentEdit } from './agentEdits'
import { openProjectAt } from './projects'
import { OperationError, type AgentUiRequest } from './agentRequest'

// The operations an agent's requests run in this window (answerAgentRequests in agentOperations.ts
// receives them and loads this module with the first one).

const text = (v: unknown) => (typeof v === 'string' ? v : '')

function requireProject() {
  if (!useProjectViewStore().root) throw new OperationError('no_project', 'No project is open in Vantrel.')
}

// The words of the document in tab `key` as its editor counts them; null when it is not loaded.
function wordCountOf(key: string): number | null {
  const st = useDocumentStore().getState(key)
  if (!st?.doc) return null
  const editor = editorsShowing([key])[0]
  return editor ? bodyWordCount(serializeBody(editor.state.doc)) : st.liveWordCount
}

function uiState(): Record<string, unknown> {
  const view = useProjectViewStore()
  const tabs = useTabsStore()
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
          wordCount: wordCountOf(active.key),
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

// Opens the document `ulid` in a tab and answers the tab's key. The native side found the node in
// the project's binder; this window's copy may lag behind a change made outside it (an agent's new
// item, an undone trash), so it is read again once.
async function openInTab(ulid: string): Promise<string> {
  requireProject()
  let key = openDocument(ulid)
  if (!key) {
    await useBinderStore().load()
    key = openDocument(ulid)
  }
  if (!key) throw new OperationError('not_found', `${ulid} cannot be opened in the editor`)
  return key
}

async function openItem(ulid: string): Promise<Record<string, unknown>> {
  await openInTab(ulid)
  return { ok: true }
}

// The editor of the tab `key` once it shows its document, checked every 50 ms; `late` is the
// error after `limit` ms.
async function loadedEditor(key: string, limit = 15000, late?: OperationError): Promise<Editor> {
  for (let waited = 0; ; waited += 50) {
    const editor = editorsShowing([key])[0]
    if (editor && useDocumentStore().getState(key)?.doc) return editor
    if (waited >= limit) break
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  throw late ?? new OperationError('internal', 'the document did not open in an editor')
}

/** Opens the document, and selects the passage `text` and scrolls it into view when one is given. */
async function revealText(args: Record<string, unknown>): Promise<Record<string, unknown>> {
  const path = text(args.path)
  const key = await openInTab(text(args.ulid))
  const editor = await loadedEditor(key, 4000, new OperationError('timeout', `${path} did not open in the editor in time`))
  if (typeof args.text !== 'string') return { ok: true }
  const hits = passageRanges(editor.state.doc, args.text)
  if (hits.length !== 1)
    throw new OperationError(hits.length === 0 ? 'not_found' : 'ambiguous', `the passage occurs ${hits.length} times`)
  const { from, to } = hits[0]!
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, from, to)).scrollIntoView())
  editor.view.focus()
  return { ok: true, from, to }
}

/** An agent's comment: its passage marked in the document's editor (opened for it), stored, saved. */
async function addComment(args: Record<string, unknown>): Promise<Record<string, unknown>> {
  requireProject()
  const nodeUlid = text(args.ulid)
  const quote = text(args.quote)
  const key = await openInTab(nodeUlid)
  const editor = await loadedEditor(key)
  const commentId = newUlid()
  const placed = markPassage(editor, commentId, quote)
  if (placed === 'missing') throw new OperationError('not_found', 'The passage was not found in the document.')
  if (placed === 'ambiguous')
    throw new OperationError('ambiguous', 'The passage occurs more than once; quote more of it so it occurs once.')
  const comments = useCommentsStore()
  const stored = await comments.create({
    nodeUlid,
    commentId,
    quote,
    author: text(args.author),
    at: new Date().toISOString(),
    text: text(args.text),
  })
  if (!stored) {
    removeCommentRange(editor, commentId)
    throw new OperationError('internal', comments.error ?? 'the comment could not be stored')
  }
  // The range lives in the body: saving now keeps the new comment from looking orphaned.
  await useDocumentStore().save(key)
  return stored as unknown as Record<string, unknown>
}

// What this window holds at `path` (project-relative): a document loaded in a document editor's
// store, else a story-bible entry loaded in an entry editor's.
type Held = { kind: 'document'; key: string } | { kind: 'entry'; key: string }

function heldItem(path: string): Held {
  const docs = useDocumentStore()
  const doc = docs.openKeys().find((k) => {
    const st = docs.getState(k)
    return st?.doc && st.currentPath === path
  })
  if (doc) return { kind: 'document', key: doc }
  for (const [key, st] of useStoryBibleStore().states) if (st.doc && st.diskPath === path) return { kind: 'entry', key }
  throw new OperationError('not_found', `"${path}" is not open in this window`)
}


// The text held, as its editor writes it when one shows it (the form an agent's edit is based on).
function heldText(held: Held): string {
  if (held.kind === 'entry') return useStoryBibleStore().state(held.key)?.doc?.body ?? ''
  const editor = editorsShowing([held.key])[0]
  return editor ? serializeBody(editor.state.doc) : (useDocumentStore().getState(held.key)?.doc?.body ?? '')
}

function readHeld(path: string): Record<string, unknown> {
  const held = heldItem(path)
  const st = held.kind === 'document' ? useDocumentStore().getState(held.key) : useStoryBibleStore().state(held.key)
  return { body: heldText(held), dirty: st?.dirty ?? false }
}

function saveHeld(path: string): Promise<boolean> {
  const held = heldItem(path)
  return held.kind === 'document' ? useDocumentStore().save(held.key) : useStoryBibleStore().save(held.key)
}

async function reloadHeld(path: string): Promise<void> {
  const held = heldItem(path)
  if (held.kind === 'document') return useDocumentStore().reloadFromDisk(null, held.key)
  const entries = useStoryBibleStore()
  await entries.reloadFromDisk(held.key)
  const title = entries.state(held.key)?.doc?.title
  if (title) useTabsStore().updateTitle(held.key, title)
}

// Puts an agent's text into the document: through its editor when one shows it (a change of the
// changed range only, which the writer can undo, saved like typing), else into the store, saved
// soon. An entry's editor shows the new body and saves it like typing. With `base`, the text the
// agent's edit was made from, only the agent's change is made, to the text as it is now; when the
// writer has changed that part since, nothing is written and the answer is "stale".
function setDocumentText(path: string, body: string, base: string | null): Record<string, unknown> {
  const docs = useDocumentStore()
  const held = heldItem(path)
  const current = heldText(held)
  const wanted = base === null ? body : mergeAgentEdit(base, body, current)
  if (wanted === null) throw new OperationError('stale', 'The document changed since you read it; read it again.')
  if (held.kind === 'entry') {
    if (wanted !== current) useStoryBibleStore().setBody(held.key, wanted)
    return { ok: true }
  }
  const key = held.key
  const editor = editorsShowing([key])[0]
  if (editor) applyBodyAsChange(editor, wanted)
  else if (wanted !== current) docs.setBody(wanted, key)
  docs.scheduleAutosave(key)
  return { ok: true }
}

// The front-matter members an agent may set; null leaves a member as it is.
function setDocumentMeta(path: string, patch: Record<string, unknown>): Record<string, unknown> {
  const held = heldItem(path)
  const changes: Partial<DocumentMeta> = {}
  for (const field of ['synopsis', 'label', 'status'] as const)
    if (typeof patch[field] === 'string') changes[field] = patch[field] as string
  if (typeof patch.target === 'number') changes.target = patch.target
  if (held.kind === 'entry') {
    useStoryBibleStore().setMeta(held.key, changes)
    return { ok: true }
  }
  const docs = useDocumentStore()
  docs.setMeta(changes, held.key)
  docs.scheduleAutosave(held.key)
  return { ok: true }
}

export async function perform(router: Router, registry: CommandRegistry, request: AgentUiRequest): Promise<unknown> {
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
    case 'reveal_text':
      return revealText(args)
    case 'add_comment':
      return addComment(args)
    case 'read_document':
      return readHeld(text(args.path))
    case 'set_document_text':
      return setDocumentText(text(args.path), text(args.body), typeof args.base === 'string' ? args.base : null)
    case 'set_document_meta':
      return setDocumentMeta(text(args.path), (args.patch ?? {}) as Record<string, unknown>)
    case 'save_document':
      return { ok: await saveHeld(text(args.path)) }
    case 'reload_entry':
      await reloadHeld(text(args.path))
      return { ok: true }
    case 'open_project': {
      const opened = await openProjectAt(router, text(args.path))
      return { ok: true, name: opened.name, root: opened.root }
    }
    default:
      throw new OperationError('invalid_input', `unknown UI operation ${request.op}`)
  }
}
