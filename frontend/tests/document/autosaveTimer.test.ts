import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { AUTOSAVE_MAX_WAIT_MS, AutosaveTimer } from '../../src/app/autosaveTimer'

let fired: number[]
let timer: AutosaveTimer

beforeEach(() => {
  vi.useFakeTimers()
  fired = []
  // The canvas's pause: the shortest, so the deadline only matters while changes never stop.
  timer = new AutosaveTimer(() => fired.push(Date.now()), 500)
})
afterEach(() => {
  timer.cancel()
  vi.useRealTimers()
})

/** Edits at the given moments (ms from now), then `after` ms more; answers when the saves fired. */
function run(edits: number[], after: number): number[] {
  const start = Date.now()
  let at = 0
  for (const t of edits) {
    vi.advanceTimersByTime(t - at)
    at = t
    timer.schedule()
  }
  vi.advanceTimersByTime(after)
  return fired.map((f) => f - start)
}

describe('the autosave timer', () => {
  it.each([
    ['a pause after the last edit saves', [0, 200, 400], 1000, [900]],
    ['changes every 100 ms save at the longest wait from the first, and again from the next', Array.from({ length: 120 }, (_, i) => i * 100), 0, [5000, 10_000]],
    ['a pause just before the deadline saves once, at the pause', Array.from({ length: 12 }, (_, i) => i * 400), 1000, [4900]],
  ])('%s', (_name, edits, after, saves) => {
    expect(AUTOSAVE_MAX_WAIT_MS).toBe(5000)
    expect(run(edits, after)).toEqual(saves)
  })

  it('cancel stops the pause and the deadline; the next edit starts both again', () => {
    timer.schedule()
    expect(timer.pending).toBe(true)
    vi.advanceTimersByTime(300)
    timer.cancel()
    expect(timer.pending).toBe(false)
    vi.advanceTimersByTime(10_000)
    expect(fired).toEqual([])
    expect(run([0], 500)).toEqual([500])
    expect(timer.pending).toBe(false)
  })
})
