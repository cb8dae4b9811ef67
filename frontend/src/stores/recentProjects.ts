import { defineStore } from 'pinia'
import { ref } from 'vue'
import { inDesktopHost } from '../ipc/bridge'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { Store } from '../ipc/plugins/store'

export const RECENT_PROJECTS_FILE = 'recent-projects.json'
export const RECENT_PROJECTS_KEY = 'projects'
export const RECENT_PROJECTS_LIMIT = 10

export interface RecentProject {
  path: string
  name: string
  /** Milliseconds since the epoch. */
  openedAt: number
}

/** A project's size as the home page lists it. */
export interface QuickStats {
  wordCount: number
  documentCount: number
}

/** Counts the words and documents of the project at `path` without opening it. */
export function quickStats(path: string): Promise<QuickStats> {
  return invoke<QuickStats>('home_project_quick_stats_cmd', { path })
}

/** Keeps the well-formed entries of a stored list, newest first as stored, at most ten. */
export function acceptRecentProjects(stored: unknown): RecentProject[] {
  if (!Array.isArray(stored)) return []
  const seen = new Set<string>()
  const out: RecentProject[] = []
  for (const entry of stored) {
    if (typeof entry !== 'object' || entry === null) continue
    const { path, name, openedAt } = entry as Record<string, unknown>
    if (typeof path !== 'string' || path === '' || seen.has(path)) continue
    seen.add(path)
    out.push({
      path,
      name: typeof name === 'string' ? name : '',
      openedAt: typeof openedAt === 'number' && Number.isFinite(openedAt) ? openedAt : 0,
    })
    if (out.length === RECENT_PROJECTS_LIMIT) break
  }
  return out
}

/** The list after opening `path`: it moves to the front, the oldest beyond ten drop off. */
export function withOpened(list: RecentProject[], path: string, name: string, openedAt: number): RecentProject[] {
  return [{ path, name, openedAt }, ...list.filter((p) => p.path !== path)].slice(0, RECENT_PROJECTS_LIMIT)
}

export const useRecentProjectsStore = defineStore('recentProjects', () => {
  const projects = ref<RecentProject[]>([])
  let store: Store | null = null
  let loading: Promise<void> | null = null

  async function doLoad() {
    if (!inDesktopHost()) return
    try {
      store = await Store.load(RECENT_PROJECTS_FILE)
      projects.value = acceptRecentProjects(await store.get(RECENT_PROJECTS_KEY))
    } catch (err) {
      store = null
      log.warn('recentProjects', `could not load the recent projects: ${errorMessage(err)}`)
    }
  }

  function load(): Promise<void> {
    if (!loading) loading = doLoad()
    return loading
  }

  async function write() {
    if (!store) return
    try {
      await store.set(RECENT_PROJECTS_KEY, projects.value.map((p) => ({ ...p })))
    } catch (err) {
      log.warn('recentProjects', `could not save the recent projects: ${errorMessage(err)}`)
    }
  }

  /** Records an opened project as the newest. */
  async function add(path: string, name: string) {
    await load()
    projects.value = withOpened(projects.value, path, name, Date.now())
    await write()
  }

  async function remove(path: string) {
    await load()
    projects.value = projects.value.filter((p) => p.path !== path)
    await write()
  }

  return { projects, load, add, remove }
})
