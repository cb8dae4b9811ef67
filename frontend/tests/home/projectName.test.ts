import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import {
  ProjectFolderExistsError,
  checkProjectName,
  createProjectIn,
  isMissingProject,
  joinPath,
  newProjectTarget,
  pathExists,
} from '../../src/app/projects'
import { IpcError } from '../../src/ipc/invoke'
import { createAppRouter } from '../../src/router'
import { useRecentProjectsStore } from '../../src/stores/recentProjects'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'

describe('a project name made into a folder name', () => {
  it.each([
    ['My Novel', 'My Novel', 'My Novel.vantrel'],
    ['  The Long Winter \n', 'The Long Winter', 'The Long Winter.vantrel'],
    ['Either/Or', 'Either/Or', 'Either-Or.vantrel'],
    ['a\\b', 'a\\b', 'a-b.vantrel'],
    ['../../etc', '../../etc', '-..-etc.vantrel'],
    ['.hidden', '.hidden', 'hidden.vantrel'],
    ['...And Then', '...And Then', 'And Then.vantrel'],
    ['. . . Ellipsis', '. . . Ellipsis', 'Ellipsis.vantrel'],
    ['Nul\u0000Name\u0007', 'Nul\u0000Name\u0007', 'NulName.vantrel'],
    ['Cien años de soledad', 'Cien años de soledad', 'Cien años de soledad.vantrel'],
    ['Dots.in.the.middle.', 'Dots.in.the.middle.', 'Dots.in.the.middle..vantrel'],
  ])('%j keeps the name %j in the folder %j', (input, name, folder) => {
    expect(checkProjectName(input)).toEqual({ ok: true, name, folder })
  })

  it.each([
    ['', 'blank'],
    ['   \t ', 'blank'],
    ['.', 'empty'],
    ['..', 'empty'],
    ['\u0000', 'empty'],
    ['x'.repeat(248), 'tooLong'],
    // 124 two-byte letters: 248 bytes, one too many with the extension.
    ['ñ'.repeat(124), 'tooLong'],
  ])('%j is refused (%s)', (input, reason) => {
    expect(checkProjectName(input)).toEqual({ ok: false, reason })
  })

  it('accepts the longest folder name the file system allows', () => {
    expect(checkProjectName('x'.repeat(247))).toMatchObject({ ok: true })
  })

  it.each([
    ['/home/ana/Books', 'A.vantrel', '/home/ana/Books/A.vantrel'],
    ['/home/ana/Books/', 'A.vantrel', '/home/ana/Books/A.vantrel'],
    ['/', 'A.vantrel', '/A.vantrel'],
  ])('joins %s and %s', (parent, child, joined) => {
    expect(joinPath(parent, child)).toBe(joined)
  })
})

describe('creating a project in a chosen folder', () => {
  let bridge: FakeBridge
  // What exists on the fake disk: paths of folders and files.
  let onDisk: Set<string>

  beforeEach(() => {
    setActivePinia(createPinia())
    bridge = installFakeBridge()
    onDisk = new Set(['/books/Taken.vantrel', '/books/a-file.vantrel'])
    bridge.on('plugin:fs|read_file', ({ path }) => {
      const p = String(path)
      if (!p.startsWith('/books/')) throw `forbidden path: ${p}`
      if (p === '/books/Taken.vantrel') throw `not a file: ${p}`
      if (onDisk.has(p)) return [104, 105]
      throw `failed to open file at path: ${p}: No such file or directory`
    })
    bridge.on('create_project_cmd', ({ path, name }) => {
      onDisk.add(String(path))
      return { root: path, name }
    })
    bridge.on('open_project_cmd', ({ path }) => ({ root: path, name: 'Opened' }))
  })

  afterEach(removeBridge)

  it('tells whether something exists at a path from what reading it answers', async () => {
    expect(await pathExists('/books/Taken.vantrel')).toBe(true)
    expect(await pathExists('/books/a-file.vantrel')).toBe(true)
    expect(await pathExists('/books/Free.vantrel')).toBe(false)
    expect(await pathExists('/elsewhere/x')).toBeNull()
  })

  it.each([
    ['Taken', 'Taken.vantrel'],
    ['a-file', 'a-file.vantrel'],
    ['  .Taken ', 'Taken.vantrel'],
  ])('refuses %j because %s already exists, before anything is written', async (name, folder) => {
    expect(await newProjectTarget('/books', name)).toEqual({ ok: false, reason: 'exists', folder })
    const router = createAppRouter('main', createMemoryHistory())
    await expect(createProjectIn(router, '/books', name, 'en')).rejects.toBeInstanceOf(ProjectFolderExistsError)
    expect(bridge.callsOf('create_project_cmd')).toEqual([])
    expect(bridge.callsOf('open_project_cmd')).toEqual([])
  })

  it('creates, opens, records and shows a new project', async () => {
    const router = createAppRouter('main', createMemoryHistory())
    await router.push('/')
    const opened = await createProjectIn(router, '/books/', '  Either/Or ', 'es')
    expect(bridge.callsOf('create_project_cmd')).toEqual([
      { path: '/books/Either-Or.vantrel', name: 'Either/Or', language: 'es' },
    ])
    expect(bridge.callsOf('open_project_cmd')).toEqual([{ path: '/books/Either-Or.vantrel' }])
    expect(opened).toEqual({ root: '/books/Either-Or.vantrel', name: 'Opened' })
    expect(useRecentProjectsStore().projects.map((p) => [p.path, p.name])).toEqual([
      ['/books/Either-Or.vantrel', 'Opened'],
    ])
    expect(router.currentRoute.value.name).toBe('project')
    expect(router.currentRoute.value.params.id).toBe('/books/Either-Or.vantrel')
  })

  it('goes ahead when the folder cannot be checked, leaving the refusal of a project to the native side', async () => {
    bridge.on('create_project_cmd', () => {
      throw { kind: 'conflict', message: 'a project already exists at /elsewhere/Old.vantrel' }
    })
    const router = createAppRouter('main', createMemoryHistory())
    await expect(createProjectIn(router, '/elsewhere', 'Old', 'en')).rejects.toMatchObject({
      kind: 'conflict',
      message: 'a project already exists at /elsewhere/Old.vantrel',
    })
    expect(bridge.callsOf('open_project_cmd')).toEqual([])
    expect(useRecentProjectsStore().projects).toEqual([])
  })

  it('recognises the failure to open a project whose folder has gone', () => {
    const gone = new IpcError(
      'open_project_cmd',
      'io',
      'Layout error: I/O error at /books/Gone.vantrel/settings.json: No such file or directory',
    )
    expect(isMissingProject(gone, '/books/Gone.vantrel')).toBe(true)
    expect(isMissingProject(gone, '/books/Gone.vantrel/')).toBe(true)
    expect(isMissingProject(gone, '/books/Other.vantrel')).toBe(false)
    expect(isMissingProject(new IpcError('open_project_cmd', 'io', 'disk full'), '/books/Gone.vantrel')).toBe(false)
    expect(isMissingProject('Command open_project_cmd not found', '/books/Gone.vantrel')).toBe(false)
  })
})
