// The routes other code navigates to, apart from the router itself: the router's module loads
// the views, and a view that imported it back would make the two depend on each other.
import type { RouteLocationRaw } from 'vue-router'

/** The route that shows the project whose root folder is `root`. */
export function projectRoute(root: string): RouteLocationRaw {
  return { name: 'project', params: { id: root } }
}

/** The project root of a route's `id` parameter. */
export function projectRootOf(param: string | string[] | undefined): string {
  return Array.isArray(param) ? (param[0] ?? '') : (param ?? '')
}
