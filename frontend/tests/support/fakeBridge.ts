import type { NativeBridge } from '../../src/ipc/bridge'

export type Handler = (args: Record<string, unknown>) => unknown

export interface Call {
  cmd: string
  args: Record<string, unknown>
}

/**
 * A stand-in for the bridge the native shell injects. Commands answer through `handlers`
 * (a thrown value becomes the rejection, as the native error answer does); the plugin
 * store keeps its files in `files`.
 */
export class FakeBridge implements NativeBridge {
  key = 'test-key'
  label = 'main'
  calls: Call[] = []
  emitted: { event: string; payload: unknown }[] = []
  handlers = new Map<string, Handler>()
  files = new Map<string, Map<string, unknown>>()
  private listeners = new Map<string, Set<(e: unknown) => void>>()

  constructor() {
    const file = (args: Record<string, unknown>) => {
      const path = String(args.path)
      if (!this.files.has(path)) this.files.set(path, new Map())
      return this.files.get(path)!
    }
    this.on('plugin:store|load', (a) => void file(a))
    this.on('plugin:store|get', (a) => (file(a).has(String(a.key)) ? file(a).get(String(a.key)) : null))
    this.on('plugin:store|entries', (a) => [...file(a).entries()])
    this.on('plugin:store|set', (a) => void file(a).set(String(a.key), a.value))
    this.on('plugin:store|has', (a) => file(a).has(String(a.key)))
    this.on('log_event', () => null)
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler)
    return this
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) })
    const handler = this.handlers.get(cmd)
    if (!handler) throw `Command ${cmd} not found`
    return handler(args)
  }

  async listen(event: string, cb: (e: unknown) => void) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set())
    this.listeners.get(event)!.add(cb)
    return () => void this.listeners.get(event)?.delete(cb)
  }

  emit(event: string, payload?: unknown) {
    this.emitted.push({ event, payload })
  }

  /** Delivers a native event to this page's listeners. */
  deliver(event: string, payload: unknown) {
    for (const cb of this.listeners.get(event) ?? []) cb({ event, payload })
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0
  }

  /** The calls of one command, in order. */
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
  }

  /** Setting a key in a store file before the page loads it. */
  seed(path: string, entries: Record<string, unknown>) {
    this.files.set(path, new Map(Object.entries(entries)))
  }
}

export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge()
  window.__VANTREL__ = bridge
  return bridge
}

export function removeBridge() {
  delete window.__VANTREL__
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0))
}
