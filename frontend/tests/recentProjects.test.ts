import { describe, expect, it } from 'vitest'
import { acceptRecentProjects, withOpened, type RecentProject } from '../src/stores/recentProjects'

const entry = (path: string, openedAt = 1): RecentProject => ({ path, name: path.toUpperCase(), openedAt })

describe('recent projects', () => {
  it('an opened project moves to the front and the list keeps ten', () => {
    const list = Array.from({ length: 10 }, (_, i) => entry(`/p${i}`))
    const afterNew = withOpened(list, '/new', 'New', 99)
    expect(afterNew.map((p) => p.path)).toEqual(['/new', ...list.slice(0, 9).map((p) => p.path)])
    const afterReopen = withOpened(afterNew, '/p3', 'P3', 100)
    expect(afterReopen.map((p) => p.path).slice(0, 3)).toEqual(['/p3', '/new', '/p0'])
    expect(afterReopen).toHaveLength(10)
    expect(afterReopen.filter((p) => p.path === '/p3')).toHaveLength(1)
  })

  it('keeps only well-formed stored entries', () => {
    const stored = [
      { path: '/a', name: 'A', openedAt: 5 },
      { path: '', name: 'empty' },
      'junk',
      null,
      { path: '/a', name: 'duplicate', openedAt: 1 },
      { path: '/b', openedAt: 'yesterday' },
      ...Array.from({ length: 12 }, (_, i) => ({ path: `/x${i}`, name: 'x', openedAt: i })),
    ]
    const accepted = acceptRecentProjects(stored)
    expect(accepted.slice(0, 2)).toEqual([
      { path: '/a', name: 'A', openedAt: 5 },
      { path: '/b', name: '', openedAt: 0 },
    ])
    expect(accepted).toHaveLength(10)
    expect(acceptRecentProjects({ projects: [] })).toEqual([])
  })
})
