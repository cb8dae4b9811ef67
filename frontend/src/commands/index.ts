import { errorMessage } from '../ipc/invoke'
import { log } from '../ipc/log'
import { CommandDispatcher } from './dispatch'
import { CommandRegistry } from './registry'

let registry: CommandRegistry | null = null
let dispatcher: CommandDispatcher | null = null

/** The page's command registry. */
export function useCommandRegistry(): CommandRegistry {
  if (!registry) registry = new CommandRegistry()
  return registry
}

/** The page's dispatcher over the registry. */
export function useCommandDispatcher(): CommandDispatcher {
  if (!dispatcher) {
    dispatcher = new CommandDispatcher(useCommandRegistry(), {
      onError: (id, err) => log.warn('commands', `${id} failed: ${errorMessage(err)}`),
    })
  }
  return dispatcher
}
