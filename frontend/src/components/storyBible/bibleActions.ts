// What the story-bible tree's rows and the story-bible views open and create.
import { useTabsStore } from '../../stores/tabs'
import type { TreeNode } from '../../stores/tree'

/** Opens a story-bible entry (a document) or canvas in a tab; other nodes open nothing. */
export function openBibleNode(node: TreeNode | undefined): string | null {
  if (!node || node.trashed) return null
  const tabs = useTabsStore()
  if (node.kind === 'document') return tabs.open({ type: 'entry', ulid: node.ulid, diskPath: node.disk_path, title: node.title })
  if (node.kind === 'canvas') return tabs.open({ type: 'canvas', ulid: node.ulid, diskPath: node.disk_path, title: node.title })
  return null
}
