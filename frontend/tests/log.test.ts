import { afterEach, describe, expect, it } from 'vitest'
import { LogThrottle, log, resetLogThrottle } from '../src/ipc/log'
import { installFakeBridge, removeBridge, settle } from './support/fakeBridge'

afterEach(() => {
  removeBridge()
  resetLogThrottle()
})

function sent(throttle: LogThrottle, lines: [number, string][]): string[] {
  return lines.filter(([, message]) => throttle.admit(message)).map(([, m]) => m)
}

describe('log throttle', () => {
  it('sends at most ten lines per second and starts counting again a second later', () => {
    let now = 0
    const throttle = new LogThrottle(() => now)
    const lines = Array.from({ length: 11 }, (_, i) => `line ${i}`)
    const first = lines.filter((m) => throttle.admit(m))
    expect(first).toEqual(lines.slice(0, 10))
    now = 999
    expect(throttle.admit('still the same second')).toBe(false)
    now = 1000
    expect(throttle.admit('a new second')).toBe(true)
  })

  it('drops consecutive repeats until a different message arrives', () => {
    const throttle = new LogThrottle(() => 0)
    expect(
      sent(throttle, [
        [0, 'disk full'],
        [0, 'disk full'],
        [0, 'disk full'],
        [0, 'disk full'],
        [0, 'disk full'],
        [0, 'other'],
        [0, 'disk full'],
      ]),
    ).toEqual(['disk full', 'other', 'disk full'])
  })

  it('does not count dropped repeats against the second', () => {
    const throttle = new LogThrottle(() => 0)
    for (let i = 0; i < 20; i++) throttle.admit('same')
    const distinct = Array.from({ length: 9 }, (_, i) => `m${i}`).filter((m) => throttle.admit(m))
    expect(distinct).toHaveLength(9)
    expect(throttle.admit('one too many')).toBe(false)
  })
})

describe('log wrapper', () => {
  it('sends log_event with level, target and message, and swallows a failing log_event', async () => {
    const bridge = installFakeBridge()
    log.warn('lt', 'auto-start failed: x')
    bridge.on('log_event', () => {
      throw { kind: 'internal', message: 'writer gone' }
    })
    log.error('window.onerror', 'boom')
    await settle()
    expect(bridge.callsOf('log_event')).toEqual([
      { level: 'warn', target: 'lt', message: 'auto-start failed: x' },
      { level: 'error', target: 'window.onerror', message: 'boom' },
    ])
  })

  it('does not raise outside the desktop host', async () => {
    expect(() => log.info('x', 'y')).not.toThrow()
    await settle()
  })
})
