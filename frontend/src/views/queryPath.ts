import { computed, type ComputedRef } from 'vue'
import { useRoute } from 'vue-router'

/** The project-relative path a popup window was opened with (query `path`), or "". */
export function useQueryPath(): ComputedRef<string> {
  const route = useRoute()
  return computed(() => (typeof route.query.path === 'string' ? route.query.path : ''))
}
