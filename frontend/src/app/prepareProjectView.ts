// What the home view does for the project view while the writer chooses a project: the view's
// code fetched and compiled, then the editor engine run once on a page of its own, each step in
// a task of its own so that the click on a card never waits for more than one of them.
import { errorMessage } from '../ipc/errors'
import { log } from '../ipc/log'
import { loadProjectView } from './loadProjectView'

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

// Once a page: the code stays compiled for the page's life.
let prepared: Promise<void> | null = null

export function prepareProjectView(): Promise<void> {
  prepared ??= prepare()
  return prepared
}

async function prepare(): Promise<void> {
  try {
    await loadProjectView()
    await nextTask()
    const { warmEditorEngine } = await import('../editor/warmUp')
    await nextTask()
    await warmEditorEngine(nextTask)
  } catch (err) {
    // Only time is lost: the route loads the view itself when it is taken, and tells its failure.
    log.warn('startup', `could not prepare the project view: ${errorMessage(err)}`)
  }
}
