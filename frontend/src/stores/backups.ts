// Backups of the open project: the list, a backup made now, and restoring one into a new folder
// or over the project.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'

export interface BackupEntry {
  filename: string
  created_at: string
  label: string
  size_bytes: number
}

export interface BackupNotice {
  key: 'backups.restoredInto' | 'backups.restoredOver'
  entry: BackupEntry
  folder: string
}

/** A size for people: bytes, KB, MB or GB with at most one decimal, in the locale's digits. */
export function formatSize(bytes: number, locale: string): string {
  const units = ['B', 'KB', 'MB', 'GB']
  let value = Math.max(0, bytes)
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit += 1
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1
  const text = new Intl.NumberFormat(locale, { maximumFractionDigits: digits }).format(value)
  return `${text} ${units[unit]}`
}

/** The path of a backup file inside the backups folder. */
export function backupPath(folder: string, filename: string): string {
  return `${folder.replace(/\/+$/, '')}/${filename}`
}

/** Where the open project's backups go: the folder in use, and the project's own choice when it made one. */
export interface BackupDir {
  effective: string
  override: string | null
}

export const useBackupsStore = defineStore('backups', () => {
  const entries = ref<BackupEntry[]>([])
  /** The folder this project's backups are written to. */
  const folder = ref('')
  const error = ref<string | null>(null)
  const busy = ref(false)
  /** The backup made last from this window, to point it out in the list. */
  const lastMade = ref<BackupEntry | null>(null)
  /**
   * The outcome of the last restore, kept while the project is shown afresh after it: the text's
   * key with the backup or the folder it names, so that it follows a change of language.
   */
  const notice = ref<BackupNotice | null>(null)
  /** The folder a backup was last restored into, which the writer may open. */
  const restoredFolder = ref('')
  /** The project the notice is about: another project shown hides it. */
  const noticeFor = ref('')

  async function load(): Promise<void> {
    try {
      const [listed, dir] = await Promise.all([
        invoke<BackupEntry[]>('list_backups'),
        invoke<{ effective: string }>('get_project_backup_dir'),
      ])
      entries.value = listed
      folder.value = dir.effective
      error.value = null
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  async function run<T>(what: string, body: () => Promise<T>): Promise<T | null> {
    busy.value = true
    try {
      const value = await body()
      error.value = null
      return value
    } catch (err) {
      error.value = errorMessage(err)
      log.warn('backups', `${what} failed: ${error.value}`)
      return null
    } finally {
      busy.value = false
    }
  }

  /** Makes a backup of the open project now (labelled "Manual" by the command) and lists it. */
  async function backUpNow(): Promise<BackupEntry | null> {
    const made = await run('back up now', () => invoke<BackupEntry>('run_backup_cmd', { label: null }))
    if (made) {
      lastMade.value = made
      await load()
    }
    return made
  }

  /**
   * Extracts a backup into `destination`. Over the open project the command first makes a
   * "Before restore" backup of it. Answers the folder restored into, or null on failure.
   */
  async function restore(entry: BackupEntry, destination: string): Promise<string | null> {
    const restored = await run('restore', async () => {
      if (!folder.value) await load()
      return invoke<string>('restore_backup_cmd', {
        args: { zip_path: backupPath(folder.value, entry.filename), destination },
      })
    })
    if (restored !== null) await load()
    return restored
  }

  /** Reads where the open project's backups go. */
  function projectDir(): Promise<BackupDir> {
    return invoke<BackupDir>('get_project_backup_dir')
  }

  /** Sends the open project's backups to `dir`; null goes back to the default folder. */
  async function setProjectDir(dir: string | null): Promise<void> {
    await invoke('set_project_backup_dir', { dir })
  }

  function reset() {
    entries.value = []
    folder.value = ''
    error.value = null
    lastMade.value = null
    notice.value = null
    restoredFolder.value = ''
    noticeFor.value = ''
  }

  return {
    entries,
    folder,
    error,
    busy,
    lastMade,
    notice,
    noticeFor,
    restoredFolder,
    load,
    backUpNow,
    restore,
    projectDir,
    setProjectDir,
    reset,
  }
})
