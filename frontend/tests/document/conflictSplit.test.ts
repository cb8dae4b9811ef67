import { describe, expect, it } from 'vitest'
import { contestedCount, joinPassages, splitMergedBody, type Passage } from '../../src/model/documentConflict'

const agreed = (...lines: string[]): Passage => ({ kind: 'agreed', lines })
const contested = (mine: string[], theirs: string[]): Passage => ({ kind: 'contested', mine, theirs })

describe('splitting a merged body', () => {
  it.each<[string, string, Passage[]]>([
    [
      'one contested passage between agreed text',
      'Intro.\n<<<<<<< mine\nMy line.\n=======\nTheir line.\n>>>>>>> theirs\nEnd.\n',
      [agreed('Intro.'), contested(['My line.'], ['Their line.']), agreed('End.', '')],
    ],
    [
      'bare markers without labels, two passages',
      '<<<<<<<\na\n=======\nb\n>>>>>>>\nmid\n<<<<<<<\nc\n=======\n>>>>>>>',
      [contested(['a'], ['b']), agreed('mid'), contested(['c'], [])],
    ],
    [
      'a start line without a closing marker is ordinary text',
      'x\n<<<<<<< mine\ny\n=======\nz\n',
      [agreed('x', '<<<<<<< mine', 'y', '=======', 'z', '')],
    ],
    [
      'a start line without a middle marker is ordinary text',
      '<<<<<<<\ny\n>>>>>>>\n',
      [agreed('<<<<<<<', 'y', '>>>>>>>', '')],
    ],
    [
      'markers must be exactly seven characters, text only after a space',
      '<<<<<<<<\n<<<<<<<x\n========\n= ======\n>>>>>>>>\n',
      [agreed('<<<<<<<<', '<<<<<<<x', '========', '= ======', '>>>>>>>>', '')],
    ],
    [
      'line endings CR LF',
      'a\r\n<<<<<<< ours\r\nm\r\n=======\r\nt\r\n>>>>>>> theirs\r\n',
      [agreed('a\r'), contested(['m\r'], ['t\r']), agreed('')],
    ],
  ])('%s', (_name, merged, expected) => {
    expect(splitMergedBody(merged)).toEqual(expected)
  })

  it('counts the contested passages', () => {
    expect(contestedCount(splitMergedBody('a\n<<<<<<<\nb\n=======\nc\n>>>>>>>\n'))).toBe(1)
    expect(contestedCount(splitMergedBody('a\n<<<<<<<\nb\n'))).toBe(0)
  })
})

describe('joining the passages by the writer’s choices', () => {
  const merged = 'Intro.\n<<<<<<< mine\nMine 1.\n=======\nTheirs 1.\n>>>>>>> theirs\nMiddle.\n<<<<<<<\n=======\nTheirs 2.\n>>>>>>>\nEnd.\n'
  const passages = splitMergedBody(merged)

  it.each<[string, Parameters<typeof joinPassages>[1], string]>([
    ['every passage mine (an empty side adds no lines)', 'mine', 'Intro.\nMine 1.\nMiddle.\nEnd.\n'],
    ['every passage theirs', 'theirs', 'Intro.\nTheirs 1.\nMiddle.\nTheirs 2.\nEnd.\n'],
    ['mixed choices, in passage order', ['theirs', 'mine'], 'Intro.\nTheirs 1.\nMiddle.\nEnd.\n'],
    ['a missing choice keeps mine', ['theirs'], 'Intro.\nTheirs 1.\nMiddle.\nEnd.\n'],
  ])('%s', (_name, choices, expected) => {
    expect(joinPassages(passages, choices)).toBe(expected)
  })

  it('a body without passages joins back to itself', () => {
    const text = 'a\n<<<<<<< half a marker\nb\n'
    expect(joinPassages(splitMergedBody(text), 'theirs')).toBe(text)
  })
})
