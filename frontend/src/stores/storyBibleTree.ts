import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { useStoryBibleStore } from './storyBible'
import { createTree, type TreeNode } from './tree'

// The story-bible tree: the binder nodes of the story bible (scope "bible"), shown under the
// manuscript binder with the same tree model.

/** The folder that holds the story bible; its contents are the tree's top level. */
export const STORY_BIBLE_FOLDER = 'StoryBible'

/** The top level of the story bible: what sits directly in its folder (or has no bible parent). */
export function bibleRoots(nodes: readonly TreeNode[]): TreeNode[] {
  const ids = new Set(nodes.map((n) => n.ulid))
  const container = new Set(nodes.filter((n) => n.disk_path === STORY_BIBLE_FOLDER).map((n) => n.ulid))
  return nodes.filter(
    (n) =>
      !container.has(n.ulid) &&
      (n.parent_ulid === null || !ids.has(n.parent_ulid) || container.has(n.parent_ulid)),
  )
}

/**
 * The nodes with each listed entry's title where it differs from the node's: an entry's title lives
 * in its own file, and the binder list keeps the one the node had when it was last renamed there.
 * Answers `nodes` itself when no title changes.
 */
export function withEntryTitles(
  nodes: readonly TreeNode[],
  titles: readonly { ulid: string; title: string }[],
): readonly TreeNode[] {
  const byUlid = new Map(titles.map((e) => [e.ulid, e.title]))
  let changed = false
  const next = nodes.map((n) => {
    const title = byUlid.get(n.ulid)
    if (title === undefined || title === n.title) return n
    changed = true
    return { ...n, title }
  })
  return changed ? next : nodes
}

/** The entries of `next` whose title is new or differs from the one in `before`. */
function retitled(
  next: readonly { ulid: string; title: string }[],
  before: readonly { ulid: string; title: string }[] | undefined,
): { ulid: string; title: string }[] {
  const was = new Map((before ?? []).map((e) => [e.ulid, e.title]))
  return next.filter((e) => was.get(e.ulid) !== e.title)
}

export const useStoryBibleTreeStore = defineStore('storyBibleTree', () => {
  const error = ref('')
  const tree = createTree({
    scope: 'bible',
    roots: bibleRoots,
    afterChange: async (change) => {
      if (change === 'rename' || change === 'restore' || change === 'move' || change === 'paste') await load()
    },
  })

  const bible = useStoryBibleStore()

  /** Titles of the entries as their files hold them; none when they cannot be listed. */
  async function entryTitles(): Promise<{ ulid: string; title: string }[]> {
    try {
      const list = await invoke<{ ulid: string; title: string }[]>('list_story_entries_cmd', { entryType: null })
      return Array.isArray(list) ? list.filter((e) => e && typeof e.ulid === 'string' && typeof e.title === 'string') : []
    } catch (err) {
      log.warn('storyBibleTree', `entry titles: ${errorMessage(err)}`)
      return []
    }
  }

  async function load(): Promise<void> {
    try {
      const [answer, titles] = await Promise.all([invoke<TreeNode[]>('list_binder'), entryTitles()])
      const fresh = (Array.isArray(answer) ? answer : [])
        .filter((n) => n && n.scope === 'bible' && typeof n.ulid === 'string')
        .map((n) => ({ ...n, parent_ulid: n.parent_ulid ?? null, trashed: n.trashed === true }))
      const present = new Set(fresh.map((n) => n.ulid))
      const keptTrash = tree.nodes.value.filter((n) => n.trashed && !present.has(n.ulid))
      tree.setNodes([...withEntryTitles(fresh, titles), ...keptTrash])
      error.value = ''
      // The tree read again may hold entries made or renamed since the pickers were filled.
      bible.dropPicker()
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  // An entry saved or read again in this window's editor changes its title in the entry list; only
  // the titles that changed there are taken, so an older list never undoes a rename in the tree.
  watch(
    () => bible.entries,
    (next, before) => {
      const changed = retitled(next, before)
      if (changed.length === 0) return
      const nodes = withEntryTitles(tree.nodes.value, changed)
      if (nodes !== tree.nodes.value) tree.setNodes([...nodes])
    },
  )

  let unlisteners: Promise<UnlistenFn>[] = []

  function startEvents() {
    stopEvents()
    unlisteners = [
      listen('binder-reload', () => void load()),
      // An agent's change may retitle an entry no editor holds.
      listen('agent-activity', () => void load()),
      listen('binder-node-added', (payload) => {
        const node = (payload as { node?: TreeNode } | null)?.node
        if (node && node.scope === 'bible' && !tree.byUlid.value.has(node.ulid)) void load()
      }),
      listen('binder-node-removed', (payload) => {
        const ulid = (payload as { ulid?: unknown } | null)?.ulid
        if (typeof ulid === 'string' && tree.byUlid.value.has(ulid))
          tree.setNodes(tree.nodes.value.filter((n) => n.ulid !== ulid))
      }),
    ]
  }

  function stopEvents() {
    for (const pending of unlisteners) void pending.then((unlisten) => unlisten())
    unlisteners = []
  }

  function reset() {
    tree.setNodes([])
    tree.clear()
    tree.expanded.value = new Set()
    error.value = ''
  }

  return { ...tree, error, load, startEvents, stopEvents, reset }
})
