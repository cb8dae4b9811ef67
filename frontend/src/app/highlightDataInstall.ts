// The install of the language data a highlight needs, started when the writer switches the
// highlight on. An install answers at once and tells its outcome later, in the engine's status
// events; the marks that cannot be drawn without the data (adjectives) follow the install to its
// end, and a failure is put before the writer in a notice that says what is missing and offers
// the install again. The notice is the window's: one at a time, the newest failure wins.
import { reactive } from 'vue'
import { engineClient, type EngineStatus } from '../ipc/engines'
import { errorMessage } from '../ipc/invoke'
import { log } from '../ipc/log'
import type { HighlightEngine } from './highlightEngines'

export interface HighlightDataProblem {
  /** The highlight command whose data is missing ("tools.adjectiveHighlight"). */
  commandId: string
  engine: HighlightEngine
  lang: string
  /** `failed` once the install has failed; `installing` while it is tried again. */
  phase: 'failed' | 'installing'
  /** The engine's own text of the failure, for the details and the log. */
  message: string
}

export const highlightDataNotice = reactive<{ problem: HighlightDataProblem | null }>({ problem: null })

// The status watch of each engine and language whose install is being followed.
const following = new Map<string, () => void>()

function stopFollowing(key: string) {
  following.get(key)?.()
  following.delete(key)
}

function failed(commandId: string, engine: HighlightEngine, lang: string, message: string) {
  log.warn(engine, `install failed: ${message}`)
  highlightDataNotice.problem = { commandId, engine, lang, phase: 'failed', message }
}

function succeeded(engine: HighlightEngine, lang: string) {
  const shown = highlightDataNotice.problem
  if (shown && shown.engine === engine && shown.lang === lang) highlightDataNotice.problem = null
}

/**
 * Starts installing `engine`'s data for `lang` on behalf of the highlight `commandId` and follows
 * it to its end: the data ready closes a notice about it, a failure shows one. Answers once the
 * install has been asked for (its outcome comes later).
 */
export async function installHighlightData(commandId: string, engine: HighlightEngine, lang: string): Promise<void> {
  const key = `${engine}:${lang}`
  const client = engineClient(engine)
  stopFollowing(key)
  // Listening first: the outcome of a quick failure must not pass before anyone hears it.
  let unlisten: () => void = () => {}
  let ended = false
  const end = () => {
    ended = true
    unlisten()
    if (following.get(key) === end) following.delete(key)
  }
  following.set(key, end)
  try {
    unlisten = await client.onStatus((status: EngineStatus) => {
      if (ended) return
      if (status.kind === 'ready') {
        end()
        succeeded(engine, lang)
      } else if (status.kind === 'error') {
        end()
        failed(commandId, engine, lang, typeof status.message === 'string' ? status.message : '')
      }
    }, lang)
    if (ended) unlisten()
  } catch (err) {
    // Without the status events the outcome cannot be followed; the install still runs.
    log.warn(engine, `could not follow the install: ${errorMessage(err)}`)
  }
  try {
    await client.install(lang)
  } catch (err) {
    end()
    failed(commandId, engine, lang, errorMessage(err))
  }
}

/** The notice's "Install again": the same install, the notice telling it is under way. */
export async function retryHighlightData(): Promise<void> {
  const problem = highlightDataNotice.problem
  if (!problem || problem.phase === 'installing') return
  highlightDataNotice.problem = { ...problem, phase: 'installing' }
  await installHighlightData(problem.commandId, problem.engine, problem.lang)
}

export function dismissHighlightDataNotice(): void {
  highlightDataNotice.problem = null
}
