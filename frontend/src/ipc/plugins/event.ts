import { invoke } from '../invoke'

/** Emits an event through the native event plugin (to every window). */
export const emitThroughHost = (event: string, payload?: unknown) =>
  invoke<void>('plugin:event|emit', { event, payload })
