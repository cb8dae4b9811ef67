import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import * as updater from '../ipc/plugins/updater'

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'current' | 'installing' | 'installed' | 'failed'

/** What went wrong, in the words the notice uses; the native text goes under its details. */
export type UpdateProblem = 'notConfigured' | 'offline' | 'server' | 'unsigned' | 'other'

/** Sorts a failure of the update check or install by what the writer can do about it. */
export function updateProblem(message: string): UpdateProblem {
  const m = message.toLowerCase()
  if (m.includes('no update address is configured')) return 'notConfigured'
  if (m.includes('http status')) return 'server'
  if (m.includes('could not fetch') || m.includes('resolve') || m.includes('connect')) return 'offline'
  if (m.includes('signature') || m.includes('signed') || m.includes('public key')) return 'unsigned'
  return 'other'
}

/** Self-update: the manual check, its outcome and the install of a signed update. */
export const useAppUpdateStore = defineStore('appUpdate', () => {
  const phase = ref<UpdatePhase>('idle')
  const info = ref<updater.UpdateInfo | null>(null)
  const problem = ref<UpdateProblem | null>(null)
  const details = ref('')
  /** The running version, as the notice names it. */
  const version = ref('')

  function fail(err: unknown, what: string) {
    details.value = errorMessage(err)
    problem.value = updateProblem(details.value)
    phase.value = 'failed'
    log.warn('update', `${what} failed: ${details.value}`)
  }

  /** The running version, asked of the native side once; a failure to tell it throws. */
  async function loadVersion(): Promise<string> {
    if (!version.value) version.value = await invoke<string>('get_app_version')
    return version.value
  }

  /** Asks the update server whether a newer version is out; the notice shows the outcome. */
  async function check() {
    if (phase.value === 'checking' || phase.value === 'installing') return
    phase.value = 'checking'
    info.value = null
    problem.value = null
    details.value = ''
    try {
      await loadVersion().catch(() => '')
      const found = await updater.check()
      info.value = found
      phase.value = found ? 'available' : 'current'
    } catch (err) {
      fail(err, 'update check')
    }
  }

  /** Downloads the update found, checks its signature and puts it in place. */
  async function install() {
    if (phase.value !== 'available') return
    phase.value = 'installing'
    try {
      await updater.downloadAndInstall()
      phase.value = 'installed'
    } catch (err) {
      fail(err, 'update install')
    }
  }

  function dismiss() {
    if (phase.value === 'checking' || phase.value === 'installing') return
    phase.value = 'idle'
  }

  /** Shows the folder of the application's logs in the file manager. */
  async function revealLogs(): Promise<void> {
    await invoke('reveal_log_dir')
  }

  return { phase, info, problem, details, version, loadVersion, check, install, dismiss, revealLogs }
})
