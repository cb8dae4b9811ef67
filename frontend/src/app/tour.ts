// The product tour: a short walk over the window on a demo project of its own. Starting it makes
// the demo project afresh in its fixed place (from any earlier tour nothing is kept), fills it
// with a few pages of sample text and a character, and opens it; the steps then point at the
// parts of the window one by one. Ending the tour closes the demo project, takes it off the
// recent projects and deletes it, and goes back to the home screen.
import { reactive } from 'vue'
import type { Router } from 'vue-router'
import { translate } from '../i18n'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { useBinderStore } from '../stores/binder'
import { readDocument, writeDocument, writeMetaOf } from '../ipc/documents'
import { useDocumentStore } from '../stores/document'
import { useProjectMetaStore } from '../stores/projectMeta'
import { useProjectViewStore } from '../stores/projectView'
import { useRecentProjectsStore } from '../stores/recentProjects'
import { useSettingsStore } from '../stores/settings'
import { useTabsStore } from '../stores/tabs'
import { useUiStore } from '../stores/ui'
import { openProjectAt } from './projects'

export interface TourStep {
  /** The step's texts are `tour.steps.<id>.title` and `tour.steps.<id>.text`. */
  id: string
  /** The part of the window the step points at; none for a step in the middle. */
  target?: string
}

export const TOUR_STEPS: readonly TourStep[] = [
  { id: 'welcome' },
  { id: 'binder', target: '[data-tree-scope="manuscript"]' },
  { id: 'editor', target: '.document-editor .document-scroll' },
  { id: 'toolbar', target: '.document-editor .editor-toolbar' },
  { id: 'counts', target: '.document-editor .counts-line' },
  { id: 'bible', target: '[data-tree-scope="bible"]' },
  { id: 'writingModes' },
  { id: 'palette' },
  { id: 'compile' },
  { id: 'finish' },
]

export const tour = reactive({
  active: false,
  /** Making the demo project or taking it away. */
  busy: false,
  step: 0,
  /** The demo project's folder while the tour runs. */
  root: '',
  error: '',
})

interface CreatedNode {
  ulid: string
  disk_path: string
}

async function createNode(parent: string | null, kind: 'document' | 'folder', title: string): Promise<CreatedNode> {
  return invoke<CreatedNode>('create_node', { args: { parent_ulid: parent, kind, title } })
}

async function writeBody(node: CreatedNode, body: string) {
  const read = await readDocument(node.disk_path)
  await writeDocument(node.disk_path, writeMetaOf(read), body, read.content_hash)
}

/** Fills the new demo project with its sample book: a part of two chapters and a character. */
async function fillDemoProject(): Promise<{ part: CreatedNode; chapter: CreatedNode }> {
  const t = (key: string) => translate(`tour.demo.${key}`)
  const part = await createNode(null, 'folder', t('part'))
  const first = await createNode(part.ulid, 'document', t('chapter1'))
  await writeBody(first, t('chapter1Text'))
  const second = await createNode(part.ulid, 'document', t('chapter2'))
  await writeBody(second, t('chapter2Text'))
  await invoke('ensure_story_bible_cmd')
  await invoke('create_story_entry_cmd', { args: { entryType: 'Character', title: t('character'), parentPath: null } })
  return { part, chapter: first }
}

/** Waits until the project view shows `root` with its tabs restored (its settings read after them). */
async function projectShownReady(root: string) {
  const view = useProjectViewStore()
  const meta = useProjectMetaStore()
  for (let waited = 0; waited < 10000; waited += 50) {
    if (view.root === root && meta.loaded) return
    await new Promise((r) => setTimeout(r, 50))
  }
}

/** Whether the router shows a project now. */
const projectShown = (router: Router) => router.currentRoute.value.name === 'project'

/** Closes the project shown, saving first; false when a save failed and the project stays open. */
async function closeShownProject(router: Router): Promise<boolean> {
  if (!projectShown(router)) return true
  const documents = useDocumentStore()
  for (const key of documents.openKeys()) {
    if (documents.getState(key)?.dirty && !(await documents.save(key))) return false
  }
  await router.push({ name: 'home' })
  return !projectShown(router)
}

/** Starts the tour over a fresh demo project. */
export async function startTour(router: Router): Promise<void> {
  if (tour.busy) return
  if (tour.active) {
    tour.step = 0
    return
  }
  tour.busy = true
  tour.error = ''
  try {
    if (!(await closeShownProject(router))) return
    const path = await invoke<string>('tour_demo_project_path')
    // What an earlier tour left (the application was closed during it) goes first.
    await useRecentProjectsStore().remove(path)
    await invoke('delete_tour_demo_project', { path })
    const settings = useSettingsStore()
    const created = await invoke<{ root: string }>('create_project_cmd', {
      path,
      name: translate('tour.demo.projectName'),
      language: settings.resolvedLocale,
    })
    tour.root = created.root
    const { part, chapter } = await fillDemoProject()
    await openProjectAt(router, created.root)
    await projectShownReady(created.root)
    // The binder shows the chapters of the sample book.
    useBinderStore().expand(part.ulid)
    useTabsStore().open({ type: 'document', ulid: chapter.ulid, diskPath: chapter.disk_path, title: translate('tour.demo.chapter1') })
    tour.step = 0
    tour.active = true
  } catch (err) {
    tour.error = errorMessage(err)
    log.warn('tour', `could not start the tour: ${tour.error}`)
  } finally {
    tour.busy = false
  }
}

export function nextStep(): void {
  if (tour.step < TOUR_STEPS.length - 1) tour.step += 1
}

export function previousStep(): void {
  if (tour.step > 0) tour.step -= 1
}

/** Asks before the tour ends early; the last step ends it at once. */
export function askToEnd(): void {
  if (tour.step === TOUR_STEPS.length - 1) return
  useUiStore().tourDiscardOpen = true
}

/** Ends the tour: the demo project is closed, forgotten and deleted, and the home screen shows. */
export async function endTour(router: Router): Promise<void> {
  if (!tour.active || tour.busy) return
  useUiStore().tourDiscardOpen = false
  tour.busy = true
  try {
    const root = tour.root
    // What the writer typed is saved before the project goes, so no save lands after the delete.
    if (!(await closeShownProject(router))) await router.push({ name: 'home' })
    await useRecentProjectsStore().remove(root)
    await invoke('delete_tour_demo_project', { path: root })
    tour.active = false
    tour.root = ''
    tour.error = ''
  } catch (err) {
    tour.error = errorMessage(err)
    log.warn('tour', `could not remove the demo project: ${tour.error}`)
    tour.active = false
  } finally {
    tour.busy = false
  }
}
