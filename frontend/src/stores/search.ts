import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorMessage, invoke } from '../ipc/invoke'

// The project search: the words typed, the narrowing chosen, and the ranked hits of the index.

export interface SearchHit {
  ulid: string
  title: string
  disk_path: string
  /** HTML from the index: text escaped, the matched words in <b>. */
  snippet: string
  rank: number
}

export interface SearchFilterChoice {
  /** A binder folder's ulid: only documents below it. Empty: the whole project. */
  folder: string
  /** A label, or empty for any. */
  label: string
  /** A status, or empty for any. */
  status: string
}

/**
 * The snippet as safe HTML with the matches in <mark>: the index escapes the text and wraps
 * each match in <b>; anything else that looks like markup is escaped again here.
 */
export function snippetHtml(snippet: string): string {
  return snippet
    .split(/(<b>|<\/b>)/)
    .map((part) => {
      if (part === '<b>') return '<mark>'
      if (part === '</b>') return '</mark>'
      return part.replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
    })
    .join('')
}

/** The words of a query as the search takes them: split at white space. */
export function queryTerms(query: string): string[] {
  return query.split(/\s+/u).filter((t) => t !== '')
}

/** How many hits a search shows. */
export const SHOWN_HITS = 50
/** How many hits are asked for when a folder narrows them here. */
const FOLDER_POOL = 1000

/**
 * The filters argument of `search_documents`: only the narrowing chosen. The folder is applied
 * to the hits here, from the binder's own tree: the index's parent links lag behind saves and
 * moves, and would hide documents that are in the folder.
 */
export function filtersArg(choice: SearchFilterChoice): Record<string, unknown> {
  const out: Record<string, unknown> = { limit: choice.folder ? FOLDER_POOL : SHOWN_HITS }
  if (choice.label) out.label = choice.label
  if (choice.status) out.status = choice.status
  return out
}

export const useSearchStore = defineStore('search', () => {
  const query = ref('')
  const filters = ref<SearchFilterChoice>({ folder: '', label: '', status: '' })
  const hits = ref<SearchHit[]>([])
  const searching = ref(false)
  const error = ref('')
  /** The query the hits answer. */
  const answered = ref('')
  let ticket = 0

  /**
   * Searches with the current query and filters; `inFolder` tells the documents below the
   * chosen folder. An older answer arriving late is dropped.
   */
  async function run(inFolder: (ulid: string) => boolean = () => true): Promise<void> {
    const mine = ++ticket
    const text = query.value
    if (text.trim() === '') {
      hits.value = []
      answered.value = ''
      error.value = ''
      searching.value = false
      return
    }
    searching.value = true
    try {
      const found = await invoke<SearchHit[]>('search_documents', { query: text, filters: filtersArg(filters.value) })
      if (mine !== ticket) return
      const all = Array.isArray(found) ? found : []
      hits.value = (filters.value.folder ? all.filter((h) => inFolder(h.ulid)) : all).slice(0, SHOWN_HITS)
      answered.value = text
      error.value = ''
    } catch (err) {
      if (mine !== ticket) return
      error.value = errorMessage(err)
    } finally {
      if (mine === ticket) searching.value = false
    }
  }

  function reset() {
    ticket++
    query.value = ''
    filters.value = { folder: '', label: '', status: '' }
    hits.value = []
    answered.value = ''
    error.value = ''
    searching.value = false
  }

  return { query, filters, hits, searching, error, answered, run, reset }
})
