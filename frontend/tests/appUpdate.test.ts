import { describe, expect, it } from 'vitest'
import { updateProblem } from '../src/stores/appUpdate'

// The native updater's failures, sorted by what the writer is told to do about them.
describe('update check failures', () => {
  it.each([
    ['no update address is configured', 'notConfigured'],
    ['could not fetch https://updates.example/latest.json: Could not resolve hostname', 'offline'],
    ['could not fetch http://127.0.0.1:9/x.json: Couldn\'t connect to server', 'offline'],
    ['could not fetch http://127.0.0.1:9/x.json: HTTP status 500', 'server'],
    ['the update is not signed', 'unsigned'],
    ["the update's signature does not verify", 'unsigned'],
    ['no update-signing public key is configured', 'unsigned'],
    ['the update manifest is not JSON: syntax error', 'other'],
  ])('%s', (message, problem) => {
    expect(updateProblem(message)).toBe(problem)
  })
})
