// Nothing typed is lost when the window goes. The native side holds every close of this window
// (the title-bar button, File › Quit, Ctrl+Q, SIGTERM, SIGINT) and sends "close-requested"; the
// page saves every document, continuous view and story-bible entry with unsaved text, then ends
// the window itself. A save that fails keeps the window open and says what failed, offering to
// close without saving.
import { reactive } from 'vue'
import { translate } from '../i18n'
import { listen } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { saveContinuousTabs, unsavedContinuousTabs } from '../model/boards'
import { useDocumentStore } from '../stores/document'
import { useStoryBibleStore } from '../stores/storyBible'
import { useTabsStore } from '../stores/tabs'

export interface UnsavedItem {
  title: string
  error: string
}

/** The question shown when something could not be saved while the window was closing. */
export const closeFailure = reactive({
  open: false,
  items: [] as UnsavedItem[],
})

type Flusher = () => Promise<void> | void
const flushers = new Set<Flusher>()

/** Runs `flush` before the window closes (a canvas's pending save); returns the undo. */
export function beforeWindowCloses(flush: Flusher): () => void {
  flushers.add(flush)
  return () => void flushers.delete(flush)
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

function titleOf(key: string, fallback: string): string {
  return useTabsStore().find(key)?.title || fallback
}

/**
 * Saves everything with unsaved text in this window and answers what could not be saved.
 * Saves of one kind run side by side; nothing here asks the writer anything.
 */
export async function saveEverything(): Promise<UnsavedItem[]> {
  const failures: UnsavedItem[] = []
  const documents = useDocumentStore()
  const entries = useStoryBibleStore()

  await Promise.all(
    [...flushers].map(async (flush) => {
      try {
        await flush()
      } catch (err) {
        log.warn('close', `a pending save failed: ${errorMessage(err)}`)
      }
    }),
  )

  const documentSaves = documents.openKeys().map(async (key) => {
    const st = documents.getState(key)
    if (!st?.dirty) return
    if (await documents.save(key)) return
    const now = documents.getState(key)
    const error = now?.error || (now?.conflict ? translate('closing.conflictOpen') : translate('closing.notSaved'))
    failures.push({ title: titleOf(key, now?.doc?.title ?? key), error })
  })

  const entrySaves = [...entries.states.entries()].map(async ([key, st]) => {
    // A save under way would answer "still dirty": wait for it, then write what is left.
    for (let i = 0; i < 200 && st.saving; i++) await sleep(25)
    if (!st.dirty) return
    if (await entries.save(key)) return
    failures.push({ title: titleOf(key, st.doc?.title ?? key), error: st.error || translate('closing.notSaved') })
  })

  const continuousSave = (async () => {
    const pending = unsavedContinuousTabs()
    if (pending.length === 0) return
    if (await saveContinuousTabs().catch(() => false)) return
    for (const key of unsavedContinuousTabs())
      failures.push({ title: titleOf(key, key), error: translate('closing.notSaved') })
  })()

  await Promise.all([...documentSaves, ...entrySaves, continuousSave])
  return failures
}

const destroyWindow = () => invoke('plugin:window|destroy')

let closing = false

/** Saves and then ends the window, or shows what could not be saved. */
export async function closeWindowAfterSaving(): Promise<void> {
  if (closing) return
  closing = true
  try {
    const failures = await saveEverything()
    if (failures.length === 0) {
      await destroyWindow()
      return
    }
    log.warn('close', `kept open: ${failures.length} unsaved (${failures.map((f) => f.error).join('; ')})`)
    closeFailure.items = failures
    closeFailure.open = true
    await invoke('plugin:window|cancel_close').catch(() => {})
  } catch (err) {
    log.error('close', `saving before closing failed: ${errorMessage(err)}`)
    closeFailure.items = [{ title: '', error: errorMessage(err) }]
    closeFailure.open = true
    await invoke('plugin:window|cancel_close').catch(() => {})
  } finally {
    closing = false
  }
}

/** The writer's answer to the failure question. */
export function answerCloseFailure(closeWithoutSaving: boolean): void {
  closeFailure.open = false
  closeFailure.items = []
  if (closeWithoutSaving) void destroyWindow()
}

/** Holds this window's closes until it has saved. Returns the undo. */
export function installCloseGuard(): () => void {
  let stopped = false
  const unlisten = listen('close-requested', () => void closeWindowAfterSaving())
  void unlisten.then(async () => {
    if (stopped) return
    try {
      await invoke('plugin:window|set_close_guard', { guard: true })
    } catch (err) {
      log.warn('close', `could not hold the window's close: ${errorMessage(err)}`)
    }
  })
  return () => {
    stopped = true
    void invoke('plugin:window|set_close_guard', { guard: false }).catch(() => {})
    void unlisten.then((off) => off())
  }
}
