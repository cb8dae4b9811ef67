import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, type Router } from 'vue-router'
import { archiveFileName, openArchive, saveProjectArchive } from '../src/app/archive'
import { createAppRouter } from '../src/router'
import { useRecentProjectsStore } from '../src/stores/recentProjects'
import { installFakeBridge, removeBridge, type FakeBridge } from './support/fakeBridge'

describe('archive file name', () => {
  it.each([
    ['/home/ana/Winter Tale.vantrel', 'Winter Tale.vanl'],
    ['/home/ana/Winter Tale.vantrel/', 'Winter Tale.vanl'],
    ['/home/ana/notes', 'notes.vanl'],
    ['/home/ana/a:b*c?d"e<f>g|h.vantrel', 'a_b_c_d_e_f_g_h.vanl'],
    ['C:\\Users\\ana\\Libro.vantrel', 'Libro.vanl'],
    ['/home/ana/.vantrel', 'project.vanl'],
    ['', 'project.vanl'],
  ])('%s -> %s', (root, name) => {
    expect(archiveFileName(root)).toBe(name)
  })
})

describe('archives through the dialogs', () => {
  let bridge: FakeBridge
  let router: Router
  let folders: (string | null)[]

  beforeEach(async () => {
    setActivePinia(createPinia())
    bridge = installFakeBridge()
    router = createAppRouter('main', createMemoryHistory())
    await router.push('/')
    folders = []
    bridge.on('plugin:dialog|open', () => folders.shift() ?? null)
    bridge.on('plugin:dialog|message', () => null)
    bridge.on('open_project_cmd', (a) => ({ root: a.path, name: 'Winter Tale' }))
  })

  afterEach(removeBridge)

  it('extracts, opens, records and shows the project', async () => {
    folders = ['/home/ana/extract']
    bridge.on('import_project_archive_cmd', (a) => `${a.destDir}/Winter Tale.vantrel`)
    await expect(openArchive(router, '/dl/w.vanl')).resolves.toBe(true)
    expect(bridge.callsOf('import_project_archive_cmd')).toEqual([
      { archivePath: '/dl/w.vanl', destDir: '/home/ana/extract' },
    ])
    expect(useRecentProjectsStore().projects[0]).toMatchObject({ path: '/home/ana/extract/Winter Tale.vantrel' })
    expect(router.currentRoute.value.params.id).toBe('/home/ana/extract/Winter Tale.vantrel')
  })

  it('asks again after a folder that is not empty', async () => {
    folders = ['/full', '/empty']
    bridge.on('import_project_archive_cmd', (a) => {
      if (a.destDir === '/full') throw { kind: 'invalid_input', message: 'Destination is Not Empty: /full' }
      return '/empty/P.vantrel'
    })
    await expect(openArchive(router, '/a.vanl')).resolves.toBe(true)
    expect(bridge.callsOf('plugin:dialog|message')).toEqual([
      { message: 'Destination is Not Empty: /full', options: { title: 'Choose a different folder', kind: 'error' } },
    ])
    expect(bridge.callsOf('plugin:dialog|open')).toHaveLength(2)
  })

  it('cancelling the folder question ends quietly', async () => {
    folders = [null]
    await expect(openArchive(router, '/a.vanl')).resolves.toBe(false)
    expect(bridge.callsOf('import_project_archive_cmd')).toEqual([])
  })

  it('any other failure reaches the caller as its message', async () => {
    folders = ['/x']
    bridge.on('import_project_archive_cmd', () => {
      throw { kind: 'io', message: 'archive is damaged' }
    })
    await expect(openArchive(router, '/a.vanl')).rejects.toThrow('archive is damaged')
    expect(router.currentRoute.value.name).toBe('home')
  })

  it('saving asks for a target named after the project and writes the archive there', async () => {
    bridge.on('plugin:dialog|save', () => '/backup/Winter Tale.vanl')
    bridge.on('export_project_archive_cmd', () => null)
    await expect(saveProjectArchive('/home/ana/Winter Tale.vantrel')).resolves.toBe(true)
    expect(bridge.callsOf('plugin:dialog|save')[0]).toEqual({
      options: {
        defaultPath: 'Winter Tale.vanl',
        filters: [{ name: 'Vantrel Project Archive', extensions: ['vanl'] }],
      },
    })
    expect(bridge.callsOf('export_project_archive_cmd')).toEqual([{ destPath: '/backup/Winter Tale.vanl' }])
  })

  it('a cancelled save writes nothing', async () => {
    bridge.on('plugin:dialog|save', () => null)
    await expect(saveProjectArchive('/p.vantrel')).resolves.toBe(false)
    expect(bridge.callsOf('export_project_archive_cmd')).toEqual([])
  })
})
