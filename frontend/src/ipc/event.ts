import { nativeBridge, type UnlistenFn } from './bridge'

export type { UnlistenFn } from './bridge'

// The bridge hands listeners an event object `{event, payload}`; a bridge that hands
// the bare payload is accepted as well, so handlers here always get the payload.
function payloadOf(eventName: string, delivered: unknown): unknown {
  if (
    typeof delivered === 'object' &&
    delivered !== null &&
    (delivered as { event?: unknown }).event === eventName &&
    'payload' in delivered
  ) {
    return (delivered as { payload: unknown }).payload
  }
  return delivered
}

/**
 * Subscribes to a native or front-end bus event. The handler receives the payload.
 * Outside the desktop host nothing is delivered and the returned unlisten does nothing.
 */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const bridge = nativeBridge()
  if (!bridge) return () => {}
  const unlisten = await bridge.listen(event, (delivered) => handler(payloadOf(event, delivered) as T))
  return typeof unlisten === 'function' ? unlisten : () => {}
}

/**
 * Sends an event on the front-end bus and to the other windows.
 * Outside the desktop host the event goes nowhere.
 */
export async function emit(event: string, payload?: unknown): Promise<void> {
  const bridge = nativeBridge()
  if (!bridge) return
  await bridge.emit(event, payload)
}
