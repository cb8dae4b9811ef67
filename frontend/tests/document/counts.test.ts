import { describe, expect, it } from 'vitest'
import { computeCounts, daysLeft, parseDeadline } from '../../src/components/editor/counts'

// Noon, so that the day arithmetic cannot depend on the hour the test runs.
const today = new Date(2030, 0, 10, 12, 0, 0)

describe('the counts line', () => {
  it.each([
    ['no target: words only', { words: 120, target: null, deadline: null }, { percent: null, bar: null, pace: null }],
    ['target half reached', { words: 500, target: 1000, deadline: null }, { percent: 50, bar: 50, pace: null }],
    ['percentage rounds', { words: 1, target: 3, deadline: null }, { percent: 33, bar: 33, pace: null }],
    ['target passed: bar capped, pace 0', { words: 1500, target: 1000, deadline: '2030-01-20' }, { percent: 150, bar: 100, pace: 0 }],
    ['target of 0 gives 0 %', { words: 10, target: 0, deadline: null }, { percent: 0, bar: 0, pace: null }],
    ['pace rounds up over the days left', { words: 0, target: 1000, deadline: '2030-01-13' }, { pace: 334 }],
    ['a deadline today counts as one day', { words: 900, target: 1000, deadline: '2030-01-10' }, { pace: 100 }],
    ['a past deadline counts as one day', { words: 900, target: 1000, deadline: '2029-12-01' }, { pace: 100 }],
    ['a deadline without a target gives no pace', { words: 0, target: null, deadline: '2030-02-01' }, { pace: null }],
    ['an unreadable deadline gives no pace', { words: 0, target: 10, deadline: 'someday' }, { pace: null }],
  ])('%s', (_name, input, expected) => {
    expect(computeCounts({ chars: 0, baseline: -1, today, ...input })).toMatchObject(expected)
  })

  it.each([
    [-1, 50, null],
    [40, 50, '+10'],
    [50, 50, '0'],
    [60, 50, '-10'],
  ])('session change from %i to %i words reads %s', (baseline, words, expected) => {
    expect(computeCounts({ words, chars: 0, baseline, target: null, deadline: null }).session).toBe(expected)
  })

  it('days run from local midnight to local midnight', () => {
    expect(daysLeft(parseDeadline('2030-01-11')!, new Date(2030, 0, 10, 23, 59))).toBe(1)
    expect(daysLeft(parseDeadline('2030-03-31T00:00:00Z')!, today)).toBeGreaterThanOrEqual(79)
    expect(parseDeadline('2030-01-11')!.getHours()).toBe(0)
  })
})
