import { defineStore } from 'pinia'
import { ref } from 'vue'

/** Which tree a node lives in: the manuscript binder or the story bible. */
export type TreeScope = 'manuscript' | 'bible'

export interface CopiedNode {
  ulid: string
  scope: TreeScope
}

/** The node clipboard: one copied node of the binder or the story bible, or nothing. */
export const useNodeClipboardStore = defineStore('nodeClipboard', () => {
  const content = ref<CopiedNode | null>(null)

  function copy(ulid: string, scope: TreeScope) {
    content.value = { ulid, scope }
  }

  function clear() {
    content.value = null
  }

  return { content, copy, clear }
})
