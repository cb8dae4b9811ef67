// The project view's code: fetched when its route is first taken, or ahead of that by the home view.
// It is loaded from here and not from ./routes, which the view imports: a module that loads a view
// the view itself imports is taken by the test runner's module loader for a cycle, and a second
// load made while the first is still evaluating the view gets it half made.
export const loadProjectView = () => import('../views/ProjectView.vue')
