import { defineStore } from 'pinia'
import { ref } from 'vue'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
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

export const useStoryBibleTreeStore = defineStore('storyBibleTree', () => {
  const error = ref('')
  const tree = createTree({
    scope: 'bible',
    roots: bibleRoots,
    afterChange: async (change) => {
      if (change === 'rename' || change === 'restore' || change === 'move' || change === 'paste') await load()
    },
  })

  async function load(): Promise<void> {
    try {
      const answer = await invoke<TreeNode[]>('list_binder')
      const fresh = (Array.isArray(answer) ? answer : [])
        .filter((n) => n && n.scope === 'bible' && typeof n.ulid === 'string')
        .map((n) => ({ ...n, parent_ulid: n.parent_ulid ?? null, trashed: n.trashed === true }))
      const present = new Set(fresh.map((n) => n.ulid))
      const keptTrash = tree.nodes.value.filter((n) => n.trashed && !present.has(n.ulid))
      tree.setNodes([...fresh, ...keptTrash])
      error.value = ''
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  let unlisteners: Promise<UnlistenFn>[] = []

  function startEvents() {
    stopEvents()
    unlisteners = [
      listen('binder-reload', () => void load()),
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
