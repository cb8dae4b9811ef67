import type { Router } from 'vue-router'
import { IpcError, errorMessage, invoke } from '../ipc/invoke'
import { projectRoute } from './routes'
import { tellSetAside, type SetAsideFile } from '../components/project/setAside'
import { useRecentProjectsStore } from '../stores/recentProjects'

export interface OpenedProject {
  root: string
  name: string
  /** The damaged files the open kept aside (absent when there were none). */
  set_aside?: SetAsideFile[]
}

export const PROJECT_FOLDER_EXTENSION = '.vantrel'

/** What the import recognised in a source: its format, the project name it suggests and how many items it brings. */
export interface ImportDetection {
  format: string
  suggestedName: string
  nodeCount: number
}

/** Has the file or folder at `sourcePath` recognised as something a project can be imported from. */
export function detectImport(sourcePath: string): Promise<ImportDetection> {
  return invoke<ImportDetection>('import_detect_cmd', { sourcePath })
}

/** Makes the project folder `destPath` named `name` from `sourcePath`, and opens it. */
export function importProject(sourcePath: string, destPath: string, name: string, language: string): Promise<OpenedProject> {
  return invoke<OpenedProject>('import_project_cmd', { sourcePath, destPath, name, language })
}

/** Opens the project folder `path` on the native side. */
export function openProject(path: string): Promise<OpenedProject> {
  return invoke<OpenedProject>('open_project_cmd', { path })
}

// The project `openProjectAt` just opened, until the project view it shows takes it.
let openedForView: string | null = null

/**
 * True when `openProjectAt` opened `root` natively for the project view now coming up: the view
 * need not ask whether it is open. Answers once; any later entry asks.
 */
export function takeOpenedForView(root: string): boolean {
  const opened = openedForView === root
  openedForView = null
  return opened
}

/** Opens the project folder `path`, records it as the newest recent project and shows it. */
export async function openProjectAt(router: Router, path: string): Promise<OpenedProject> {
  const opened = await openProject(path)
  tellSetAside(opened)
  // The list is written while the project view comes up: the view does not read it.
  const recorded = useRecentProjectsStore().add(opened.root, opened.name)
  openedForView = opened.root
  try {
    await router.push(projectRoute(opened.root))
  } finally {
    // The view took it as it came up; a navigation that did not show it leaves nothing behind.
    openedForView = null
  }
  await recorded
  return opened
}

/** The last component of a project folder without its ".vantrel" extension. */
export function projectFolderName(root: string): string {
  const trimmed = root.replace(/[\\/]+$/, '')
  const last = trimmed.split(/[\\/]/).pop() ?? ''
  return last.endsWith(PROJECT_FOLDER_EXTENSION) ? last.slice(0, -PROJECT_FOLDER_EXTENSION.length) : last
}

// Longest file name the usual Linux file systems take, in bytes.
const MAX_FOLDER_NAME_BYTES = 255

export type ProjectNameCheck =
  | { ok: true; name: string; folder: string }
  | { ok: false; reason: 'blank' | 'empty' | 'tooLong' }

/**
 * The folder a new project called `name` gets. The name is trimmed and kept as the
 * project's name; the folder name is made safe from it: path separators become "-",
 * NUL and other control characters go, leading dots go (no hidden folder, never "." or
 * ".."), and ".vantrel" is appended. `blank` when the trimmed name is empty (nothing to
 * create), `empty` when nothing usable is left for the folder, `tooLong` when the folder
 * name would exceed what the file system allows.
 */
export function checkProjectName(name: string): ProjectNameCheck {
  const trimmed = name.trim()
  if (trimmed === '') return { ok: false, reason: 'blank' }
  const base = trimmed
    .replace(/[\u0000-\u001f\u007f]/g, '')
    .replace(/[/\\]/g, '-')
    .replace(/^[\s.]+/, '')
    .trim()
  if (base === '') return { ok: false, reason: 'empty' }
  const folder = base + PROJECT_FOLDER_EXTENSION
  if (new TextEncoder().encode(folder).length > MAX_FOLDER_NAME_BYTES) return { ok: false, reason: 'tooLong' }
  return { ok: true, name: trimmed, folder }
}

/** `child` inside the folder `parent`, with exactly one separator between them. */
export function joinPath(parent: string, child: string): string {
  return parent.endsWith('/') ? parent + child : `${parent}/${child}`
}

/**
 * Whether something exists at `path`: true or false, or null when the native side would
 * not say (the path lies outside what this window may read). The folder chosen in a dialog
 * is readable, so anything directly inside it is answered.
 */
export async function pathExists(path: string): Promise<boolean | null> {
  try {
    await invoke('plugin:fs|read_file', { path })
    return true
  } catch (err) {
    const message = errorMessage(err)
    if (message.startsWith('not a file:')) return true
    if (message.startsWith('failed to open file at path:')) return false
    return null
  }
}

/** Refusal of a new project's folder, raised before anything is written. */
export class ProjectFolderExistsError extends Error {
  override readonly name = 'ProjectFolderExistsError'
  constructor(
    readonly folder: string,
    readonly parent: string,
  ) {
    super(`a folder named ${folder} already exists in ${parent}`)
  }
}

export type NewProjectTarget =
  | { ok: true; path: string; name: string; folder: string }
  | { ok: false; reason: 'blank' | 'empty' | 'tooLong' | 'exists'; folder?: string }

/**
 * Where a project called `name` would be created in `parent`: its path, or the reason it
 * cannot be. A folder that already exists there is refused.
 */
export async function newProjectTarget(parent: string, name: string): Promise<NewProjectTarget> {
  const check = checkProjectName(name)
  if (!check.ok) return check
  const path = joinPath(parent, check.folder)
  if ((await pathExists(path)) === true) return { ok: false, reason: 'exists', folder: check.folder }
  return { ok: true, path, name: check.name, folder: check.folder }
}

/**
 * Creates the project called `name` in the folder `parent` in the interface language
 * `language`, opens it, records it as recent and shows it. A folder that already exists is
 * refused (ProjectFolderExistsError) before anything is written; other failures are the
 * native side's.
 */
export async function createProjectIn(
  router: Router,
  parent: string,
  name: string,
  language: string,
): Promise<OpenedProject> {
  const target = await newProjectTarget(parent, name)
  if (!target.ok) {
    if (target.reason === 'exists') throw new ProjectFolderExistsError(target.folder ?? '', parent)
    throw new Error(`not a usable project name: ${JSON.stringify(name)}`)
  }
  const created = await invoke<OpenedProject>('create_project_cmd', {
    path: target.path,
    name: target.name,
    language,
  })
  return openProjectAt(router, created.root)
}

/**
 * Whether a failure to open `path` says there is no project there: the native side could
 * not read the project's settings file, because the folder has gone (moved, renamed,
 * deleted, an unplugged disk) or holds no project.
 */
export function isMissingProject(err: unknown, path: string): boolean {
  if (!(err instanceof IpcError)) return false
  return err.kind === 'io' && err.message.includes(joinPath(path.replace(/\/+$/, ''), 'settings.json'))
}
