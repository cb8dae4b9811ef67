// Opening a search hit: the document (or story-bible entry) comes up in a tab and the editor
// shows the passage, the first of the searched words selected.
import type { Editor } from '@tiptap/core'
import { revealTerms } from '../../editor/find'
import { log } from '../../ipc/log'
import { useBinderStore } from '../../stores/binder'
import type { SearchHit } from '../../stores/search'
import { useStoryBibleTreeStore } from '../../stores/storyBibleTree'
import { openDocument } from '../binder/binderActions'
import { openBibleNode } from '../storyBible/bibleActions'

const WAIT_MS = 4000
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

/** The editor of the document tab `key` once it shows text, or null after a wait. */
async function editorOf(key: string): Promise<Editor | null> {
  const selector = `.document-editor[data-tab-key="${CSS.escape(key)}"] .ProseMirror`
  const end = Date.now() + WAIT_MS
  for (;;) {
    const dom = document.querySelector(selector) as (HTMLElement & { editor?: Editor }) | null
    const editor = dom?.editor
    if (dom && editor && !editor.isDestroyed && dom.textContent !== '') return editor
    if (Date.now() > end) return null
    await sleep(50)
  }
}

/** Opens `hit` and selects the first of `terms` in it. Answers whether the document opened. */
export async function openSearchHit(hit: SearchHit, terms: string[]): Promise<boolean> {
  const key = openDocument(hit.ulid)
  if (key) {
    const editor = await editorOf(key)
    if (editor) {
      editor.commands.focus()
      if (!revealTerms(editor, terms)) log.info('search', `the words were not found in ${hit.disk_path}`)
    }
    return true
  }
  // A story-bible entry: its tab opens; its editor has no passage to point at.
  const bible = useStoryBibleTreeStore()
  const node = bible.nodes.find((n) => n.ulid === hit.ulid)
  if (node && openBibleNode(node)) return true
  if (!useBinderStore().node(hit.ulid)) log.warn('search', `no node ${hit.ulid} to open for ${hit.disk_path}`)
  return false
}
