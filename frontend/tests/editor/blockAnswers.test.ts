// The answers the spelling and grammar checkers keep per block: found again by language and
// text, and forgotten all at once before a batch that would pass the limit, never half a batch.
import { describe, expect, it } from 'vitest'
import { BlockAnswers } from '../../src/editor/checker'

describe('kept block answers', () => {
  it('are found by language and block text only', () => {
    const answers = new BlockAnswers<string[]>(10)
    answers.keep('en', [['the cat', ['a']], ['', []]])
    expect(answers.get('en', 'the cat')).toEqual(['a'])
    expect(answers.has('en', '')).toBe(true)
    expect([answers.has('es', 'the cat'), answers.has('en', 'the cat ')]).toEqual([false, false])
    answers.clear()
    expect(answers.has('en', 'the cat')).toBe(false)
  })

  it.each([
    { kept: 2, batch: 1, forgotten: false },
    { kept: 3, batch: 0, forgotten: false },
    { kept: 3, batch: 1, forgotten: true },
    { kept: 1, batch: 3, forgotten: true },
  ])('with $kept of 3 kept, a batch of $batch forgets the old ones: $forgotten', ({ kept, batch, forgotten }) => {
    const answers = new BlockAnswers<number>(3)
    answers.keep('en', Array.from({ length: kept }, (_, i) => [`old ${i}`, i] as const))
    answers.keep('en', Array.from({ length: batch }, (_, i) => [`new ${i}`, i] as const))
    expect(answers.has('en', 'old 0')).toBe(!forgotten)
    for (let i = 0; i < batch; i++) expect(answers.has('en', `new ${i}`)).toBe(true)
  })
})
