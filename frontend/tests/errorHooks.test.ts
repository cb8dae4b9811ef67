import { afterEach, describe, expect, it } from 'vitest'
import { installErrorHooks } from '../src/app/errorHooks'
import { resetLogThrottle } from '../src/ipc/log'
import { installFakeBridge, removeBridge, settle } from './support/fakeBridge'

afterEach(() => {
  removeBridge()
  resetLogThrottle()
})

function rejection(reason: unknown): Event {
  const event = new Event('unhandledrejection')
  Object.assign(event, { reason })
  return event
}

describe('global error hooks', () => {
  it('log uncaught errors and unhandled rejections with their stacks', async () => {
    const bridge = installFakeBridge()
    const target = new EventTarget() as unknown as Window
    installErrorHooks(target)
    const error = new Error('kaput')
    error.stack = 'Error: kaput\n    at f (index.js:1:1)'
    target.dispatchEvent(new ErrorEvent('error', { message: 'Uncaught Error: kaput', error }))
    target.dispatchEvent(new ErrorEvent('error', { message: 'Script error.' }))
    target.dispatchEvent(rejection(new TypeError('x is undefined')))
    target.dispatchEvent(rejection('plain reason'))
    await settle()
    const lines = bridge.callsOf('log_event')
    expect(lines[0]).toEqual({
      level: 'error',
      target: 'window.onerror',
      message: 'Uncaught Error: kaput\nError: kaput\n    at f (index.js:1:1)',
    })
    expect(lines[1]).toEqual({ level: 'error', target: 'window.onerror', message: 'Script error.' })
    expect(lines[2].target).toBe('unhandledrejection')
    expect(String(lines[2].message).startsWith('x is undefined\n')).toBe(true)
    expect(lines[3]).toEqual({ level: 'error', target: 'unhandledrejection', message: 'plain reason' })
  })
})
