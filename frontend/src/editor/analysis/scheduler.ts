// One debounced runner per check: changes record the range they touched, a pause of the check's
// delay starts a run, one run at a time, and a run whose text changed meanwhile is dropped and
// its range asked for again. A run may answer what is left of its request (a long text is
// checked a stretch at a time); the rest runs on the next turn of the event loop, after any key
// waiting.

import { log } from '../../ipc/log'

/** What a run must look at: the whole text, or a changed range (document positions). */
export type Request = { full: true } | { full: false; from: number; to: number }

// Runs of spaces are found within the blocks a change touched, but the run reads the text of every
// block: it waits for a short pause, so that typing a word in a long chapter does not pay for it
// between keys.
export const CHECK_DELAYS = { repetition: 400, rhyme: 400, pos: 600, structure: 800, spaces: 150 } as const

export function mergeRequests(a: Request | null, b: Request | null): Request | null {
  if (!a) return b
  if (!b) return a
  if (a.full || b.full) return { full: true }
  return { full: false, from: Math.min(a.from, b.from), to: Math.max(a.to, b.to) }
}

export interface Timers {
  set(fn: () => void, ms: number): unknown
  clear(handle: unknown): void
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
}

/**
 * Runs `run` with the merged request after `delay` without further requests. `run` answers
 * whether its result was used; false (stale) puts its request back, and a request is what is
 * left to do, run again at once.
 */
export class CheckScheduler {
  private pending: Request | null = null
  private inflight: Request | null = null
  private timer: unknown = null
  private running = false
  private stopped = false

  constructor(
    readonly delay: number,
    private readonly run: (request: Request) => Promise<boolean | Request>,
    private readonly composing: () => boolean = () => false,
    private readonly timers: Timers = realTimers,
  ) {}

  request(r: Request, delay = this.delay): void {
    if (this.stopped) return
    this.pending = mergeRequests(this.pending, r)
    this.arm(delay)
  }

  /** Moves the waiting and running ranges along with a change of the document. */
  map(mapPos: (pos: number, assoc: -1 | 1) => number): void {
    const move = (r: Request | null): Request | null =>
      r && !r.full ? { full: false, from: mapPos(r.from, -1), to: Math.max(mapPos(r.from, -1), mapPos(r.to, 1)) } : r
    this.pending = move(this.pending)
    this.inflight = move(this.inflight)
  }

  get busy(): boolean {
    return this.running || this.timer !== null
  }

  stop(): void {
    this.stopped = true
    if (this.timer !== null) this.timers.clear(this.timer)
    this.timer = null
  }

  private arm(delay: number) {
    if (this.timer !== null) this.timers.clear(this.timer)
    this.timer = this.timers.set(() => {
      this.timer = null
      void this.fire()
    }, delay)
  }

  private async fire() {
    // A request during a run waits for it; the run's end starts the next.
    if (this.running || this.stopped || !this.pending) return
    if (this.composing()) {
      this.arm(this.delay)
      return
    }
    this.inflight = this.pending
    this.pending = null
    this.running = true
    let used: boolean | Request = true
    try {
      used = await this.run(this.inflight)
    } catch (e) {
      // The request is dropped (the next change asks again); the failure is told.
      log.error('editor', `a check run failed: ${e instanceof Error ? (e.stack ?? e.message) : String(e)}`)
      used = true
    }
    let rest = false
    if (used === false) this.pending = mergeRequests(this.inflight, this.pending)
    else if (used !== true && !this.stopped) {
      this.pending = mergeRequests(used, this.pending)
      rest = true
    }
    this.inflight = null
    this.running = false
    if (this.pending && (this.timer === null || rest)) this.arm(rest ? 0 : this.delay)
  }
}
