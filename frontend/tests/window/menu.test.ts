import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, type Router } from 'vue-router'
import { resetHighlightEngines } from '../../src/app/highlightEngines'
import { syncNativeMenu } from '../../src/app/windowDuties'
import { registerAppCommands } from '../../src/commands/appCommands'
import { CommandDispatcher } from '../../src/commands/dispatch'
import { COMMAND_IDS } from '../../src/commands/ids'
import { CommandRegistry, type AppCommand } from '../../src/commands/registry'
import { createAppRouter, projectRoute } from '../../src/router'
import { useDocumentStore } from '../../src/stores/document'
import { useSettingsStore } from '../../src/stores/settings'
import { useUiStore } from '../../src/stores/ui'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'
import { plainRecord } from '../support/plainRecord'

let bridge: FakeBridge
let router: Router
let registry: CommandRegistry

const command = (id: string): AppCommand => ({ id, title: () => id, category: 'app', run: () => {} })

beforeEach(async () => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  bridge.on('menu_set_locale', () => null).on('menu_set_highlight_checks', () => null)
  // The language engines answer: the highlight toggles are on offer in a project.
  resetHighlightEngines()
  for (const engine of ['lemmatization', 'rhyme', 'pos']) bridge.on(`${engine}_get_status`, () => ({ kind: 'not_installed' }))
  router = createAppRouter('main', createMemoryHistory())
  await router.push('/')
  registry = new CommandRegistry()
})

afterEach(removeBridge)

describe('registry order', () => {
  it('lists commands in the fixed order whoever registered them first', () => {
    registry.register(command('editor.alignCenter'))
    registry.register(command('zz.outside'))
    registry.register(command('app.compile'))
    registry.register(command('app.closeProject'))
    expect(registry.ids()).toEqual(['app.closeProject', 'app.compile', 'editor.alignCenter', 'zz.outside'])
  })

  it('a shared key runs the command that comes first in that order', () => {
    registry.register(command('editor.alignCenter'))
    registry.register({ ...command('app.compile'), keybinding: 'Mod+Shift+E' })
    registry.register({ ...command('editor.alignCenter'), keybinding: 'Mod+Shift+E' })
    const dispatcher = new CommandDispatcher(registry)
    const press = { key: 'E', ctrlKey: true, metaKey: false, shiftKey: true, altKey: false }
    expect(dispatcher.commandForKey(press)).toBe('app.compile')
  })
})

describe('settings and about', () => {
  beforeEach(() => registerAppCommands(registry, { router }))

  it('Settings… opens the settings screen where it was; About opens it on its about page', async () => {
    const ui = useUiStore()
    ui.settingsCategory = 'typography'
    await registry.get('app.openSettings')!.run('menu')
    expect([ui.settingsOpen, ui.settingsCategory]).toEqual([true, 'typography'])
    ui.settingsOpen = false
    await registry.get('app.about')!.run('menu')
    expect([ui.settingsOpen, ui.settingsCategory]).toEqual([true, 'about'])
  })

  it('Ctrl+, and the menu item open settings once between them', () => {
    let now = 1000
    const dispatcher = new CommandDispatcher(registry, { now: () => now })
    const event = new KeyboardEvent('keydown', { key: ',', ctrlKey: true, cancelable: true })
    dispatcher.handleKeydown(event)
    expect(event.defaultPrevented).toBe(true)
    const ui = useUiStore()
    expect(ui.settingsOpen).toBe(true)
    ui.settingsOpen = false
    now += 100
    dispatcher.handleMenuInvoke('app.openSettings')
    expect(ui.settingsOpen).toBe(false)
  })

  it('only commands whose feature works are registered', () => {
    const ids = registry.ids()
    for (const id of ['app.openSettings', 'app.about', 'app.closeProject', 'app.openPalette', 'tools.rhymeHighlight', 'app.compile', 'tools.statistics', 'file.import'])
      expect([id, ids.includes(id)]).toEqual([id, true])
    for (const id of ['app.checkForUpdates', 'help.startTour', 'view.toggleSearch'])
      expect([id, ids.includes(id)]).toEqual([id, false])
    expect(ids.every((id) => (COMMAND_IDS as readonly string[]).includes(id))).toBe(true)
  })
})

describe('native menu', () => {
  it('names the commands that run now, with the language and the checks, and follows changes', async () => {
    const settings = useSettingsStore()
    settings.prefs.rhymeEnabled = true
    registerAppCommands(registry, { router })
    const stop = syncNativeMenu(registry)
    await settle()
    const sent = () => bridge.callsOf('menu_set_locale')
    expect(sent()).toHaveLength(1)
    expect(sent()[0]).toMatchObject({ lang: 'en', rhyme: true, repetition: false, multipleSpaces: false })
    // On the home screen the project's commands are greyed.
    expect(sent()[0].commands).toEqual(expect.arrayContaining(['app.openSettings', 'app.about', 'app.openArchive']))
    expect(sent()[0].commands).not.toContain('app.saveAsArchive')
    expect(sent()[0].commands).not.toContain('tools.rhymeHighlight')

    await router.push(projectRoute('/home/ana/Winter Tale.vantrel'))
    await settle()
    expect(sent()).toHaveLength(2)
    expect(sent()[1].commands).toEqual(expect.arrayContaining(['app.saveAsArchive', 'tools.rhymeHighlight']))

    // A run of registrations is one message; a change that changes nothing sends nothing.
    registry.register(command('editor.bold'))
    registry.register(command('editor.italic'))
    await settle()
    expect(sent()).toHaveLength(3)
    expect(sent()[2].commands).toEqual(expect.arrayContaining(['editor.bold', 'editor.italic']))
    document.dispatchEvent(new FocusEvent('focusin'))
    await settle()
    expect(sent()).toHaveLength(3)

    settings.prefs.adverbEnabled = true
    await settle()
    expect(sent().at(-1)).toMatchObject({ adverb: true })

    stop()
    registry.register(command('editor.strike'))
    await settle()
    expect(sent().at(-1)!.commands).not.toContain('editor.strike')
  })

  it('sends one state at a time, ending on the latest', async () => {
    const answers: (() => void)[] = []
    bridge.on('menu_set_locale', () => new Promise<null>((resolve) => answers.push(() => resolve(null))))
    registerAppCommands(registry, { router })
    syncNativeMenu(registry)
    await settle()
    await router.push(projectRoute('/home/ana/Winter Tale.vantrel'))
    await settle()
    await router.push('/')
    await settle()
    // The first is still unanswered: nothing else went out.
    expect(bridge.callsOf('menu_set_locale')).toHaveLength(1)
    answers.shift()!()
    await settle()
    // The project route came and went meanwhile: the home state is sent again only if it differs.
    const calls = bridge.callsOf('menu_set_locale')
    expect(calls.length).toBeLessThanOrEqual(2)
    expect(calls.at(-1)!.commands).not.toContain('app.saveAsArchive')
  })

  it('a failing menu update is logged', async () => {
    bridge.on('menu_set_locale', () => {
      throw 'Command menu_set_locale not found'
    })
    syncNativeMenu(registry)
    await settle()
    expect(bridge.callsOf('log_event')).toEqual([
      { level: 'warn', target: 'menu', message: "could not set the menu's commands: Command menu_set_locale not found" },
    ])
  })
})

describe('closing the project', () => {
  const record = plainRecord({ ulid: '01HZY3V6J8K2M4N6P8Q0R2S4T6', title: 'One', body: 'First words.\n', content_hash: 'h1' })

  beforeEach(async () => {
    await router.push(projectRoute('/home/ana/Winter Tale.vantrel'))
    registerAppCommands(registry, { router })
    bridge.on('read_document_cmd', () => ({ ...record }))
    const documents = useDocumentStore()
    await documents.open('manuscript/one.md', 'doc:1')
    documents.setBody('First words, changed.\n', 'doc:1')
  })

  it.each([
    ['saves unsaved text, then goes home', () => 'h2', 'home', false],
    ['stays when the save fails, the text still unsaved', () => Promise.reject({ kind: 'io', message: 'disk full' }), 'project', true],
  ])('%s', async (_label, write, route, dirty) => {
    bridge.on('write_document_cmd', write)
    await registry.get('app.closeProject')!.run('menu')
    await settle()
    expect(bridge.callsOf('write_document_cmd')).toHaveLength(1)
    expect(bridge.callsOf('write_document_cmd')[0]).toMatchObject({ args: { body: 'First words, changed.\n' } })
    expect(router.currentRoute.value.name).toBe(route)
    expect(useDocumentStore().getState('doc:1')?.dirty).toBe(dirty)
  })
})
