import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { registerAppCommands } from '../../src/commands/appCommands'
import { CommandRegistry } from '../../src/commands/registry'
import ImportDialog from '../../src/components/import/ImportDialog.vue'
import { importSource, importTarget } from '../../src/components/import/importFlow'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { createAppRouter, projectRoute } from '../../src/router'
import { useRecentProjectsStore } from '../../src/stores/recentProjects'
import { useUiStore } from '../../src/stores/ui'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

describe('import source and target', () => {
  it.each([
    ['/books/Novel.docx', '/books/Novel.docx'],
    ['/books/Novel.scriv', '/books/Novel.scriv'],
    // The bundle's own file stands for the bundle folder.
    ['/books/Novel.scriv/Novel.scrivx', '/books/Novel.scriv'],
    ['/books/Novel.scriv/NOVEL.SCRIVX', '/books/Novel.scriv'],
    ['/Novel.scrivx', '/'],
  ])('the chosen %s is imported from %s', (chosen, source) => {
    expect(importSource(chosen)).toBe(source)
  })

  it.each([
    ['/books', '  Winter Tale ', { ok: true, path: '/books/Winter Tale.vantrel', name: 'Winter Tale' }],
    ['/books/', 'Winter Tale', { ok: true, path: '/books/Winter Tale.vantrel', name: 'Winter Tale' }],
    // A name never reaches outside the chosen folder.
    ['/books', '../up/there', { ok: true, path: '/books/-up-there.vantrel', name: '../up/there' }],
    ['/books', '   ', { ok: false, reason: 'blank' }],
    ['/books', '...', { ok: false, reason: 'empty' }],
    ['/books', 'x'.repeat(300), { ok: false, reason: 'tooLong' }],
    ['', 'Winter Tale', { ok: false, reason: 'noDestination' }],
  ])('destination %j and name %j', (destination, name, expected) => {
    expect(importTarget(destination, name)).toEqual(expected)
  })
})

describe('the import dialog', () => {
  let bridge: FakeBridge
  let app: VueApp | null = null
  let el: HTMLElement
  let router: Router
  // Answers of the open dialog, in order; null is a cancel.
  let chooser: (string | null)[]
  let detect: (sourcePath: string) => unknown
  let doImport: (args: Record<string, unknown>) => unknown

  const q = (id: string) => el.querySelector<HTMLElement>(`[data-testid="${id}"]`)
  const text = (id: string) => q(id)?.textContent?.trim() ?? null
  const nameField = () => q('import-name') as HTMLInputElement
  const runButton = () => q('import-run') as HTMLButtonElement
  async function click(id: string) {
    const target = q(id)
    expect(target, id).not.toBeNull()
    target!.click()
    await settle(10)
    await nextTick()
  }
  async function typeName(name: string) {
    nameField().value = name
    nameField().dispatchEvent(new Event('input'))
    await nextTick()
  }
  // Waits for the router to show a project (the project view loads on first use).
  async function projectShown(): Promise<string> {
    for (let i = 0; i < 2000 && router.currentRoute.value.name !== 'project'; i++) await new Promise((r) => setTimeout(r, 10))
    return String(router.currentRoute.value.params.id)
  }
  async function openDialog() {
    useUiStore().importOpen = true
    await nextTick()
    await nextTick()
  }

  beforeEach(async () => {
    setCatalogueLocale(useAppI18n(), 'en')
    bridge = installFakeBridge()
    chooser = []
    detect = (sourcePath) => ({ format: 'docx', suggestedName: 'The Long Road', nodeCount: 1234, sourcePath })
    doImport = ({ destPath, name }) => ({ root: destPath, name })
    bridge.on('plugin:dialog|open', () => (chooser.length > 0 ? chooser.shift()! : null))
    bridge.on('import_detect_cmd', ({ sourcePath }) => detect(String(sourcePath)))
    bridge.on('import_project_cmd', (args) => doImport(args))
    bridge.on('open_project_cmd', ({ path }) => ({ root: path, name: 'Opened' }))
    const pinia = createPinia()
    setActivePinia(pinia)
    router = createAppRouter('main', createMemoryHistory())
    await router.push('/')
    await router.isReady()
    app = createApp(ImportDialog)
    app.use(pinia).use(router).use(useAppI18n())
    el = document.createElement('div')
    document.body.appendChild(el)
    app.mount(el)
    await settle()
  })

  afterEach(() => {
    app?.unmount()
    app = null
    el.remove()
    removeBridge()
  })

  it('imports a detected book into a new folder and opens the new project', async () => {
    await openDialog()
    expect(runButton().disabled).toBe(true)
    chooser = ['/in/The Long Road.docx']
    await click('import-choose-file')
    const [fileDialog] = bridge.callsOf('plugin:dialog|open')
    expect(fileDialog.options).toMatchObject({
      multiple: false,
      filters: [{ extensions: ['docx', 'epub', 'html', 'htm', 'scriv', 'scrivx'] }],
    })
    expect(bridge.callsOf('import_detect_cmd')).toEqual([{ sourcePath: '/in/The Long Road.docx' }])
    expect(text('import-format')).toBe('Format: Word document (DOCX)')
    expect(text('import-will-create')).toBe('The import will create 1,234 binder items.')
    expect(nameField().value).toBe('The Long Road')
    // Without a destination nothing can be imported yet.
    expect(runButton().disabled).toBe(true)

    chooser = ['/home/ana/Books']
    await click('import-choose-destination')
    expect(bridge.callsOf('plugin:dialog|open')[1].options).toMatchObject({ directory: true })
    await typeName('  Road  ')
    expect(text('import-target')).toBe('The project will be created at /home/ana/Books/Road.vantrel')
    expect(runButton().disabled).toBe(false)
    await click('import-run')

    expect(bridge.callsOf('import_project_cmd')).toEqual([
      { sourcePath: '/in/The Long Road.docx', destPath: '/home/ana/Books/Road.vantrel', name: 'Road', language: 'en' },
    ])
    expect(useUiStore().importOpen).toBe(false)
    expect(await projectShown()).toBe('/home/ana/Books/Road.vantrel')
    expect(useRecentProjectsStore().projects[0]).toMatchObject({ path: '/home/ana/Books/Road.vantrel', name: 'Road' })
    // The next opening starts afresh.
    await openDialog()
    expect(text('import-source')).toBe('No file chosen')
    expect(nameField().value).toBe('')
  })

  it('a file that cannot be read says so and cannot be imported', async () => {
    detect = () => {
      throw { kind: 'invalid_input', message: 'unsupported file format' }
    }
    await openDialog()
    chooser = ['/in/notes.txt', '/home/ana/Books']
    await click('import-choose-file')
    await click('import-choose-destination')
    await typeName('Notes')
    expect(text('import-unsupported')).toContain('This file cannot be imported.')
    expect(text('import-unsupported')).toContain('unsupported file format')
    expect(q('import-detected')).toBeNull()
    expect(runButton().disabled).toBe(true)
  })

  it('the suggestion fills the name until the writer types one of their own', async () => {
    await openDialog()
    chooser = ['/in/a.epub']
    detect = () => ({ format: 'epub', suggestedName: 'First', nodeCount: 3 })
    await click('import-choose-file')
    expect([text('import-format'), nameField().value]).toEqual(['Format: E-book (EPUB)', 'First'])
    chooser = ['/in/b.html']
    detect = () => ({ format: 'html', suggestedName: 'Second', nodeCount: 1 })
    await click('import-choose-file')
    expect(nameField().value).toBe('Second')
    await typeName('My Own')
    chooser = ['/in/c.docx']
    detect = () => ({ format: 'docx', suggestedName: 'Third', nodeCount: 2 })
    await click('import-choose-file')
    expect(nameField().value).toBe('My Own')
    // Cancelling the chooser keeps what was chosen.
    chooser = [null]
    await click('import-choose-file')
    expect(text('import-source')).toBe('/in/c.docx')
  })

  it('a refused import shows its reason and keeps the dialog and its fields', async () => {
    doImport = () => {
      throw { kind: 'invalid_input', message: 'the destination folder is not empty: /home/ana/Books/The Long Road.vantrel' }
    }
    await openDialog()
    chooser = ['/in/Road.docx', '/home/ana/Books']
    await click('import-choose-file')
    await click('import-choose-destination')
    await click('import-run')
    expect(text('import-error')).toBe('the destination folder is not empty: /home/ana/Books/The Long Road.vantrel')
    expect(useUiStore().importOpen).toBe(true)
    expect(router.currentRoute.value.name).toBe('home')
    expect([nameField().value, text('import-destination')]).toEqual(['The Long Road', '/home/ana/Books'])
    expect(runButton().disabled).toBe(false)
  })

  it('cannot be closed while detection or the import runs', async () => {
    let finishDetect: (v: unknown) => void = () => {}
    detect = () => new Promise((resolve) => (finishDetect = resolve))
    await openDialog()
    chooser = ['/in/Big.epub']
    await click('import-choose-file')
    expect(text('import-detecting')).toBe('Reading the file…')
    const ui = useUiStore()
    for (const id of ['import-close', 'import-cancel']) expect((q(id) as HTMLButtonElement).disabled).toBe(true)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    ;(el.querySelector('.import-backdrop') as HTMLElement).click()
    await nextTick()
    expect(ui.importOpen).toBe(true)

    finishDetect({ format: 'epub', suggestedName: 'Big', nodeCount: 40 })
    await settle(10)
    let finishImport: (v: unknown) => void = () => {}
    doImport = ({ destPath, name }) => new Promise((resolve) => (finishImport = () => resolve({ root: destPath, name })))
    chooser = ['/out']
    await click('import-choose-destination')
    await click('import-run')
    expect(text('import-run')).toBe('Importing…')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(ui.importOpen).toBe(true)
    finishImport(null)
    await settle(20)
    expect(ui.importOpen).toBe(false)
    expect(await projectShown()).toBe('/out/Big.vantrel')
  })

  it('Escape and a click outside close it and clear every field', async () => {
    await openDialog()
    chooser = ['/in/Road.docx', '/home/ana/Books']
    await click('import-choose-file')
    await click('import-choose-destination')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(useUiStore().importOpen).toBe(false)
    await openDialog()
    expect([text('import-source'), text('import-destination'), nameField().value]).toEqual([
      'No file chosen',
      'No folder chosen',
      '',
    ])
    ;(el.querySelector('.import-backdrop') as HTMLElement).click()
    await nextTick()
    expect(q('import-dialog')).toBeNull()
  })

  it('the import command opens the dialog from home and from a project', async () => {
    const registry = new CommandRegistry()
    registerAppCommands(registry, { router })
    const command = registry.get('file.import')!
    expect(registry.isEnabled(command)).toBe(true)
    await command.run('menu')
    await nextTick()
    expect(q('import-dialog')).not.toBeNull()
    useUiStore().importOpen = false
    await router.push(projectRoute('/books/Winter Tale.vantrel'))
    expect(registry.isEnabled(command)).toBe(true)
  })
})
