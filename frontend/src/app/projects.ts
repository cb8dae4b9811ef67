import type { Router } from 'vue-router'
import { invoke } from '../ipc/invoke'
import { projectRoute } from '../router'
import { useRecentProjectsStore } from '../stores/recentProjects'

export interface OpenedProject {
  root: string
  name: string
}

/** Opens the project folder `path`, records it as the newest recent project and shows it. */
export async function openProjectAt(router: Router, path: string): Promise<OpenedProject> {
  const opened = await invoke<OpenedProject>('open_project_cmd', { path })
  await useRecentProjectsStore().add(opened.root, opened.name)
  await router.push(projectRoute(opened.root))
  return opened
}

/** The last component of a project folder without its ".vantrel" extension. */
export function projectFolderName(root: string): string {
  const trimmed = root.replace(/[\\/]+$/, '')
  const last = trimmed.split(/[\\/]/).pop() ?? ''
  return last.endsWith('.vantrel') ? last.slice(0, -'.vantrel'.length) : last
}
