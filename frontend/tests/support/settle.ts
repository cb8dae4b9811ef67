import { vi } from 'vitest'
import { nextTick } from 'vue'
import type { TabData } from '../../src/stores/tabs'

/** Lets the fake timers' due callbacks and the promises they start run out, then Vue's next render. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0)
  await nextTick()
}

/** A document tab, titled by its id. */
export const docTab = (ulid: string, path: string): TabData => ({ type: 'document', ulid, diskPath: path, title: ulid })
