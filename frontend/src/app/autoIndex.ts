import { watch } from 'vue'
import { engineClient, type EngineStatus } from '../ipc/engines'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { useSettingsStore } from '../stores/settings'

/** Assistant states in which the project cannot be indexed. */
const NOT_READY = new Set(['not_installed', 'needs_install', 'server_down', 'downloading'])

const clampSeconds = (s: number) => Math.min(600, Math.max(10, s))

/**
 * Keeps the assistant's project index fresh: every autosave (re)starts a timer, and when
 * the writing pauses for the configured number of seconds an incremental index runs.
 */
export class AutoIndexer {
  private timer: ReturnType<typeof setTimeout> | null = null
  private status: EngineStatus | null = null
  private readonly stops: (() => void)[] = []
  private stopped = false

  /** Follows the assistant status and the autosaves; returns the teardown. */
  async start(): Promise<() => void> {
    const settings = useSettingsStore()
    const assistant = engineClient('assistant')
    this.stops.push(
      watch(
        () => settings.prefs['assistant.autoIndex.enabled'],
        (on) => {
          if (!on) this.cancel()
        },
      ),
    )
    const unlisteners: UnlistenFn[] = await Promise.all([
      assistant.onStatus((status) => {
        this.status = status
      }),
      listen('autosave_done', () => this.onAutosave()),
    ])
    this.stops.push(...unlisteners)
    if (this.stopped) this.stop()
    try {
      this.status = await assistant.getStatus()
    } catch {
      // Not known yet: the next status event tells.
    }
    return () => this.stop()
  }

  onAutosave(): void {
    const { prefs } = useSettingsStore()
    if (!prefs['assistant.autoIndex.enabled']) return
    if (!this.status || NOT_READY.has(this.status.kind)) return
    this.cancel()
    const seconds = clampSeconds(prefs['assistant.autoIndex.debounceSeconds'])
    this.timer = setTimeout(() => {
      this.timer = null
      void this.fire()
    }, seconds * 1000)
  }

  private async fire() {
    if (!useSettingsStore().prefs['assistant.autoIndex.enabled']) return
    try {
      await invoke('assistant_index_project', { fullReindex: false })
    } catch (err) {
      log.warn('assistant-autoindex', `incremental reindex failed: ${errorMessage(err)}`)
    }
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
  }

  stop(): void {
    this.stopped = true
    this.cancel()
    for (const stop of this.stops.splice(0)) stop()
  }
}
