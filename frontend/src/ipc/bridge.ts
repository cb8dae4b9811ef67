// The native side injects `window.__VANTREL__` at document start in every window.
// Everything the front-end does with the native side goes through this object.

export type UnlistenFn = () => void

export interface NativeBridge {
  /** Per-run invoke key; the bridge sends it with every message. */
  readonly key: string
  /** Window label: "main", "doc-…", "notes-…", "entry-…" or "mascot". */
  readonly label: string
  /** Resolves with the command's value; rejects with the error record object or a plain string. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  /** Subscribes to an event; the callback receives `{event, payload}`. */
  listen(event: string, cb: (event: unknown) => void): Promise<UnlistenFn>
  /** Sends an event on the front-end bus and to every other window. */
  emit(event: string, payload?: unknown): Promise<void> | void
  /** Called by the native side to deliver an event into this page. */
  __deliver?(event: string, payload: unknown): void
}

declare global {
  interface Window {
    __VANTREL__?: NativeBridge
  }
}

/** The injected bridge, or null when the page runs outside the desktop host. */
export function nativeBridge(): NativeBridge | null {
  if (typeof window === 'undefined') return null
  const bridge = window.__VANTREL__
  return bridge && typeof bridge.invoke === 'function' ? bridge : null
}

/** True when the page runs inside the desktop host. */
export function inDesktopHost(): boolean {
  return nativeBridge() !== null
}

/** The label of this window; "main" outside the desktop host. */
export function windowLabel(): string {
  return nativeBridge()?.label ?? 'main'
}
