import type { Router } from 'vue-router'
import { errorMessage, invoke } from '../ipc/invoke'
import * as dialog from '../ipc/plugins/dialog'
import { openProjectAt, projectFolderName } from './projects'

export const ARCHIVE_FILTER: dialog.DialogFilter = { name: 'Vantrel Project Archive', extensions: ['vanl'] }

/**
 * The suggested file name of a project's archive: the folder name without ".vantrel",
 * with characters that file systems refuse replaced by "_", "project" when nothing is
 * left, plus ".vanl".
 */
export function archiveFileName(projectRoot: string): string {
  const base = projectFolderName(projectRoot).replace(/[\\/:*?"<>|]/g, '_')
  return `${base === '' ? 'project' : base}.vanl`
}

/** Asks for a target and writes the open project's archive there. False when the writer cancelled. */
export async function saveProjectArchive(projectRoot: string): Promise<boolean> {
  const destPath = await dialog.save({ defaultPath: archiveFileName(projectRoot), filters: [ARCHIVE_FILTER] })
  if (!destPath) return false
  await invoke('export_project_archive_cmd', { destPath })
  return true
}

/**
 * Extracts an archive into a folder the writer chooses, opens the project and shows it.
 * A folder that is not empty is refused with a message and the question comes again;
 * cancelling ends quietly (false). Any other failure is thrown as an Error with its message.
 */
export async function openArchive(router: Router, archivePath: string): Promise<boolean> {
  for (;;) {
    const destDir = dialog.singlePath(
      await dialog.open({ directory: true, multiple: false, title: 'Choose an empty folder to extract into' }),
    )
    if (!destDir) return false
    let projectDir: string
    try {
      projectDir = await invoke<string>('import_project_archive_cmd', { archivePath, destDir })
    } catch (err) {
      const message = errorMessage(err)
      if (message.toLowerCase().includes('not empty')) {
        await dialog.message(message, { title: 'Choose a different folder', kind: 'error' })
        continue
      }
      throw new Error(message)
    }
    try {
      await openProjectAt(router, projectDir)
    } catch (err) {
      throw new Error(errorMessage(err))
    }
    return true
  }
}

/** Lets the writer pick an archive file and opens it as above. */
export async function pickAndOpenArchive(router: Router): Promise<boolean> {
  const chosen = dialog.singlePath(await dialog.open({ multiple: false, directory: false, filters: [ARCHIVE_FILTER] }))
  if (!chosen) return false
  return openArchive(router, chosen)
}
