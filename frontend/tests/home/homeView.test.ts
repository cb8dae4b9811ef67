import { createPinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { createAppRouter } from '../../src/router'
import HomeView from '../../src/views/HomeView.vue'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

let bridge: FakeBridge
let app: VueApp | null = null
let el: HTMLElement
let router: Router
// Answers of the folder chooser, in order; null is a cancel.
let chooser: (string | null)[]

const project = (i: number, openedAt = Date.now() - i * 60 * 60_000) => ({
  path: `/books/Book ${i}.vantrel`,
  name: `Book ${i}`,
  openedAt,
})

async function mountHome() {
  router = createAppRouter('main', createMemoryHistory())
  await router.push('/')
  await router.isReady()
  app = createApp(HomeView)
  app.use(createPinia()).use(router).use(useAppI18n())
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  await settle(10)
}

const q = (id: string) => el.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const all = (id: string) => [...el.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)]
const cardNames = () => all('home-project-name').map((n) => n.textContent)
async function click(target: HTMLElement | null) {
  expect(target).not.toBeNull()
  target!.click()
  await settle(10)
  await nextTick()
}
// Waits for the router to show a project (the project view loads on first use).
async function projectShown(): Promise<string> {
  for (let i = 0; i < 2000 && router.currentRoute.value.name !== 'project'; i++) await new Promise((r) => setTimeout(r, 10))
  return String(router.currentRoute.value.params.id)
}
async function type(input: HTMLElement | null, text: string) {
  const field = input as HTMLInputElement
  field.value = text
  field.dispatchEvent(new Event('input'))
  await nextTick()
}

beforeEach(() => {
  setCatalogueLocale(useAppI18n(), 'en')
  bridge = installFakeBridge()
  chooser = []
  bridge.on('menu_set_locale', () => null)
  bridge.on('set_backup_schedule', () => null)
  bridge.on('plugin:dialog|open', () => (chooser.length > 0 ? chooser.shift()! : null))
  bridge.on('home_project_quick_stats_cmd', ({ path }) => {
    if (String(path).includes('Book 2')) throw { kind: 'io', message: 'unreadable' }
    return { wordCount: 1234, documentCount: 5 }
  })
  bridge.on('open_project_cmd', ({ path }) => {
    if (String(path).includes('Gone'))
      throw { kind: 'io', message: `Layout error: I/O error at ${path}/settings.json: No such file or directory` }
    return { root: path, name: 'Opened' }
  })
  bridge.on('plugin:fs|read_file', ({ path }) => {
    if (path === '/books/Taken.vantrel') throw `not a file: ${path}`
    throw `failed to open file at path: ${path}: No such file or directory`
  })
  bridge.on('create_project_cmd', ({ path, name }) => ({ root: path, name }))
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  removeBridge()
})

describe('home page', () => {
  it('lists eight recent projects with their size and time until all are shown, and searches them', async () => {
    bridge.seed('recent-projects.json', { projects: Array.from({ length: 10 }, (_, i) => project(i)) })
    await mountHome()
    expect(cardNames()).toEqual(['Book 0', 'Book 1', 'Book 2', 'Book 3', 'Book 4', 'Book 5', 'Book 6', 'Book 7'])
    const first = all('home-project-card')[0]
    expect(first.querySelector('[data-testid="home-project-opened"]')?.textContent).toBe('Opened just now')
    expect(first.querySelector('[data-testid="home-project-stats"]')?.textContent).toBe('1,234 words · 5 docs')
    // A project whose size could not be counted shows none.
    expect(all('home-project-card')[2].querySelector('[data-testid="home-project-stats"]')).toBeNull()
    expect(all('home-project-card')[3].querySelector('[data-testid="home-project-opened"]')?.textContent).toBe(
      'Opened 3h ago',
    )

    expect(q('home-show-all')?.textContent?.trim()).toBe('Show all 10 projects')
    await click(q('home-show-all'))
    expect(cardNames()).toHaveLength(10)
    expect(q('home-show-all')?.textContent?.trim()).toBe('Show less')

    await type(q('home-search'), ' book 1')
    expect(cardNames()).toEqual(['Book 1'])
    expect(q('home-show-all')).toBeNull()
    await type(q('home-search'), 'nothing like it')
    expect(q('home-no-match')?.textContent).toBe('No projects match your search.')
  })

  it('opens a recent project on click and moves it to the front', async () => {
    bridge.seed('recent-projects.json', { projects: [project(1), project(2)] })
    await mountHome()
    await click(all('home-project-card')[1].querySelector('button'))
    expect(bridge.callsOf('open_project_cmd')).toEqual([{ path: '/books/Book 2.vantrel' }])
    expect(await projectShown()).toBe('/books/Book 2.vantrel')
    const stored = bridge.files.get('recent-projects.json')!.get('projects') as { path: string }[]
    expect(stored.map((p) => p.path)).toEqual(['/books/Book 2.vantrel', '/books/Book 1.vantrel'])
  })

  it('reports a recent project whose folder has gone and lets it leave the list', async () => {
    bridge.seed('recent-projects.json', {
      projects: [{ path: '/books/Gone.vantrel', name: 'Gone', openedAt: 1 }, project(1)],
    })
    await mountHome()
    await click(all('home-project-card')[0].querySelector('button'))
    expect(router.currentRoute.value.name).toBe('home')
    expect(all('home-project-card')[0].textContent).toContain(
      'Folder not found. Nothing is at /books/Gone.vantrel any more: the folder may have been moved, renamed or deleted.',
    )
    await click(q('home-missing-remove'))
    expect(cardNames()).toEqual(['Book 1'])
    const stored = bridge.files.get('recent-projects.json')!.get('projects') as { path: string }[]
    expect(stored.map((p) => p.path)).toEqual(['/books/Book 1.vantrel'])
  })

  it('says there are no recent projects', async () => {
    await mountHome()
    expect(q('home-empty')?.textContent).toBe('No recent projects. Create or open one to start.')
    expect(q('home-search')).toBeNull()
  })
})

describe('new project from the home page', () => {
  it('asks for the parent folder in the default folder, then the name, and creates and shows the project', async () => {
    bridge.seed('settings.json', { 'projects.defaultParentDir': '/books' })
    chooser = ['/books']
    await mountHome()
    await click(q('home-new-project'))
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, title: 'Choose folder for new project', defaultPath: '/books' } },
    ])
    const input = q('name-prompt-input') as HTMLInputElement
    expect(input.value).toBe('My Novel')
    expect(q('name-prompt-note')?.textContent?.trim()).toBe('The folder “My Novel.vantrel” will be created in /books')

    // A folder that exists is refused in the prompt, and nothing is created.
    await type(input, 'Taken')
    await click(q('name-prompt-create'))
    expect(q('name-prompt-note')?.textContent?.trim()).toBe(
      'A folder named “Taken.vantrel” already exists in /books. Choose another name.',
    )
    expect(bridge.callsOf('create_project_cmd')).toEqual([])

    await type(input, ' Winter/Tale ')
    await click(q('name-prompt-create'))
    expect(bridge.callsOf('create_project_cmd')).toEqual([
      { path: '/books/Winter-Tale.vantrel', name: 'Winter/Tale', language: 'en' },
    ])
    expect(await projectShown()).toBe('/books/Winter-Tale.vantrel')
    expect(q('name-prompt')).toBeNull()
  })

  it.each([
    ['the folder chooser', [null]],
    ['the name prompt', ['/books']],
  ])('cancelling %s creates nothing and leaves the page ready', async (_step, answers) => {
    chooser = [...answers]
    await mountHome()
    await click(q('home-new-project'))
    if (q('name-prompt')) await click(q('name-prompt-cancel'))
    expect(q('name-prompt')).toBeNull()
    expect(bridge.callsOf('create_project_cmd')).toEqual([])
    expect((q('home-new-project') as HTMLButtonElement).disabled).toBe(false)
    expect((q('home-open-project') as HTMLButtonElement).disabled).toBe(false)
    expect(q('home-error')).toBeNull()
  })

  it('an empty name cannot be confirmed', async () => {
    chooser = ['/books']
    await mountHome()
    await click(q('home-new-project'))
    await type(q('name-prompt-input'), '   ')
    expect((q('name-prompt-create') as HTMLButtonElement).disabled).toBe(true)
  })

  it('a failed creation shows its message and leaves the page ready', async () => {
    chooser = ['/books']
    bridge.on('create_project_cmd', () => {
      throw { kind: 'io', message: 'Permission denied' }
    })
    await mountHome()
    await click(q('home-new-project'))
    await click(q('name-prompt-create'))
    expect(q('home-error')?.textContent).toContain('Permission denied')
    expect((q('home-new-project') as HTMLButtonElement).disabled).toBe(false)
  })
})

describe('open project from the home page', () => {
  it('opens the chosen folder and records it', async () => {
    chooser = ['/books/Book 9.vantrel']
    await mountHome()
    await click(q('home-open-project'))
    expect(bridge.callsOf('plugin:dialog|open')[0]).toEqual({
      options: { directory: true, multiple: false, title: 'Open Vantrel project' },
    })
    expect(await projectShown()).toBe('/books/Book 9.vantrel')
  })

  it('says plainly when the chosen folder holds no project', async () => {
    chooser = ['/books/Gone']
    await mountHome()
    await click(q('home-open-project'))
    expect(q('home-error')?.textContent).toContain('No Vantrel project was found in /books/Gone.')
    expect(router.currentRoute.value.name).toBe('home')
  })
})
