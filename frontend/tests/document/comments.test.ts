import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { commentIdsIn, newUlid, useCommentsStore, type Comment } from '../../src/stores/comments'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'

let bridge: FakeBridge
let stored: Comment[]

const comment = (id: string, orphaned: boolean): Comment => ({
  id,
  node_ulid: 'NODE',
  quote: 'q',
  resolved: false,
  orphaned,
  thread: [],
})

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  stored = []
  bridge.on('list_comments_cmd', () => structuredClone(stored))
  bridge.on('set_comment_orphaned_cmd', (a) => {
    const c = stored.find((x) => x.id === a.commentId)!
    c.orphaned = a.orphaned as boolean
    return null
  })
  bridge.on('create_comment_cmd', (a) => {
    const c = { ...comment(String(a.commentId), false), quote: String(a.quote) }
    c.thread = [{ author: String(a.author), text: String(a.text), at: String(a.at) }]
    stored.push(c)
    return c
  })
})

afterEach(removeBridge)

describe('comments', () => {
  it('after a save, a comment whose marker left the body is orphaned and one that came back is not', async () => {
    stored = [comment('AAA', false), comment('BBB', true), comment('CCC', false), comment('DDD', true)]
    const body = 'x <!--c:BBB-->quoted<!--/c:BBB--> and <!--c:CCC-->more<!--/c:CCC-->\n'
    await useCommentsStore().reconcile('NODE', body)
    expect(bridge.callsOf('set_comment_orphaned_cmd')).toEqual([
      { nodeUlid: 'NODE', commentId: 'AAA', orphaned: true },
      { nodeUlid: 'NODE', commentId: 'BBB', orphaned: false },
    ])
    expect(useCommentsStore().list('NODE').map((c) => [c.id, c.orphaned])).toEqual([
      ['AAA', true],
      ['BBB', false],
      ['CCC', false],
      ['DDD', true],
    ])
  })

  it('a new comment is stored with an empty text', async () => {
    const id = newUlid(Date.UTC(2030, 0, 1))
    await useCommentsStore().create({ nodeUlid: 'NODE', commentId: id, quote: 'the sea', author: 'You', at: '2030-01-01T00:00:00Z' })
    expect(bridge.callsOf('create_comment_cmd')[0]).toMatchObject({ commentId: id, quote: 'the sea', text: '' })
    expect(useCommentsStore().list('NODE')).toHaveLength(1)
  })

  it('ids: ULIDs made here are 26 Crockford characters ordered by time; markers are read from the body', () => {
    const a = newUlid(1_000)
    const b = newUlid(2_000)
    expect(a).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/)
    expect(a.slice(0, 10) < b.slice(0, 10)).toBe(true)
    expect([...commentIdsIn('<!--c:A1-->x<!--/c:A1--> <!--/c:B2--> <!--c:C3-->')]).toEqual(['A1', 'C3'])
  })
})
