import {
  createRouter,
  createWebHashHistory,
  createWebHistory,
  type RouteRecordRaw,
  type Router,
  type RouterHistory,
} from 'vue-router'
import { loadProjectView } from './app/loadProjectView'
import HomeView from './views/HomeView.vue'

export { projectRoute, projectRootOf } from './app/routes'

/** Which kind of window this page runs in, from the address fragment. */
export type WindowKind = 'main' | 'popup' | 'mascot'

export function windowKindFromHash(hash: string): WindowKind {
  if (hash.startsWith('#/mascot')) return 'mascot'
  if (hash.startsWith('#/popup/')) return 'popup'
  return 'main'
}

export const mainRoutes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: HomeView },
  // The id is the project's root folder; the router encodes it in the address.
  { path: '/project/:id', name: 'project', component: loadProjectView },
  // The main window may be started on the page's own file name.
  { path: '/index.html', redirect: '/' },
  { path: '/:unknown(.*)*', redirect: '/' },
]

export const popupRoutes: RouteRecordRaw[] = [
  { path: '/popup/document', name: 'popup-document', component: () => import('./views/PopupDocumentWindow.vue') },
  { path: '/popup/notes', name: 'popup-notes', component: () => import('./views/PopupNotesWindow.vue') },
  { path: '/popup/entry', name: 'popup-entry', component: () => import('./views/PopupEntryWindow.vue') },
]

export const mascotRoutes: RouteRecordRaw[] = [{ path: '/mascot', component: () => import('./views/MascotView.vue') }]

/**
 * The router of a window kind: history addresses in the main window, fragment addresses
 * in the popup and mascot windows. `history` replaces the default (tests).
 */
export function createAppRouter(kind: WindowKind, history?: RouterHistory): Router {
  switch (kind) {
    case 'main':
      return createRouter({ history: history ?? createWebHistory(), routes: mainRoutes })
    case 'popup':
      return createRouter({ history: history ?? createWebHashHistory(), routes: popupRoutes })
    case 'mascot':
      return createRouter({ history: history ?? createWebHashHistory(), routes: mascotRoutes })
  }
}

declare global {
  interface Window {
    __router?: Router
  }
}

let mainRouter: Router | null = null

/** Publishes the main window's router for code outside the component tree. */
export function publishMainRouter(router: Router): void {
  mainRouter = router
  if (typeof window !== 'undefined') window.__router = router
}

/** The main window's router, or null in other windows. */
export function appRouter(): Router | null {
  return mainRouter
}
