import { describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter, projectRoute, projectRootOf, windowKindFromHash } from '../src/router'

describe('window kind', () => {
  it.each([
    ['', 'main'],
    ['#/', 'main'],
    ['#/mascot', 'mascot'],
    ['#/popup/document?projectId=p&path=a.md', 'popup'],
    ['#/popup/entry', 'popup'],
    ['#/popups', 'main'],
    ['#popup/document', 'main'],
  ])('hash %j is a %s window', (hash, kind) => {
    expect(windowKindFromHash(hash)).toBe(kind)
  })
})

describe('main window routes', () => {
  async function at(path: string) {
    const router = createAppRouter('main', createMemoryHistory())
    await router.push(path)
    return router.currentRoute.value
  }

  it.each([
    ['/', 'home'],
    ['/index.html', 'home'],
    ['/no/such/page', 'home'],
    ['/project/%2Fhome%2Fana%2FNovel.vantrel', 'project'],
  ])('%s shows %s', async (path, name) => {
    expect((await at(path)).name).toBe(name)
  })

  it.each(['/home/ana/My Novel.vantrel', 'C:\\Users\\ana\\Año 1.vantrel', '/tmp/50% done/#3?.vantrel'])(
    'a project root survives the address: %s',
    async (root) => {
      const router = createAppRouter('main', createMemoryHistory())
      await router.push(projectRoute(root))
      const route = router.currentRoute.value
      expect(route.name).toBe('project')
      expect(route.fullPath.slice('/project/'.length)).not.toContain('/')
      expect(projectRootOf(route.params.id)).toBe(root)
    },
  )
})

describe('popup and mascot routes', () => {
  it.each([
    ['/popup/document?projectId=x&path=Manuscript%2FCh%201.md', 'popup-document', 'Manuscript/Ch 1.md'],
    ['/popup/notes?path=a.md', 'popup-notes', 'a.md'],
    ['/popup/entry?path=StoryBible%2FAna.md', 'popup-entry', 'StoryBible/Ana.md'],
  ])('%s', async (path, name, docPath) => {
    const router = createAppRouter('popup', createMemoryHistory())
    await router.push(path)
    expect(router.currentRoute.value.name).toBe(name)
    expect(router.currentRoute.value.query.path).toBe(docPath)
  })

  it('the mascot window knows only /mascot', async () => {
    const router = createAppRouter('mascot', createMemoryHistory())
    expect(router.resolve('/mascot').matched).toHaveLength(1)
    expect(router.resolve('/popup/document').matched).toHaveLength(0)
    expect(router.resolve('/').matched).toHaveLength(0)
  })
})
