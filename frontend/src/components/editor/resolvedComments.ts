// Draws the ranges of resolved comments apart from open ones. Whether a comment is resolved
// lives in its thread, not in the body, so the editor learns it from the comment list.
import { Plugin, PluginKey, type EditorState } from '@tiptap/pm/state'
import { Decoration, DecorationSet } from '@tiptap/pm/view'
import type { Node as PMNode } from '@tiptap/pm/model'

export const resolvedCommentsKey = new PluginKey<DecorationSet>('resolvedComments')

function decorationsFor(doc: PMNode, resolved: ReadonlySet<string>): DecorationSet {
  if (resolved.size === 0) return DecorationSet.empty
  const decos: Decoration[] = []
  doc.descendants((node, pos) => {
    if (!node.isText) return true
    for (const mark of node.marks) {
      if (mark.type.name === 'comment' && resolved.has(String(mark.attrs.id))) {
        decos.push(Decoration.inline(pos, pos + node.nodeSize, { class: 'comment-resolved' }))
        break
      }
    }
    return false
  })
  return DecorationSet.create(doc, decos)
}

/**
 * The plugin keeps its decorations in step with edits by mapping them; a new set of resolved
 * ids (sent with `setResolvedComments`) or a newly loaded document redraws them.
 */
export function resolvedCommentsPlugin(): Plugin<DecorationSet> {
  let resolved: ReadonlySet<string> = new Set()
  return new Plugin<DecorationSet>({
    key: resolvedCommentsKey,
    state: {
      init: (_config, state) => decorationsFor(state.doc, resolved),
      apply(tr, set) {
        const ids = tr.getMeta(resolvedCommentsKey) as ReadonlySet<string> | undefined
        if (ids) {
          resolved = ids
          return decorationsFor(tr.doc, resolved)
        }
        return tr.docChanged ? set.map(tr.mapping, tr.doc) : set
      },
    },
    props: {
      decorations: (state: EditorState) => resolvedCommentsKey.getState(state),
    },
  })
}

/** The transaction step that tells the plugin which comments are resolved. */
export function setResolvedComments(state: EditorState, ids: ReadonlySet<string>) {
  return state.tr.setMeta(resolvedCommentsKey, ids).setMeta('addToHistory', false)
}
