import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, type Router } from 'vue-router'
import { resetHighlightEngines } from '../src/app/highlightEngines'
import { OPEN_SEARCH_EVENT, registerAppCommands } from '../src/commands/appCommands'
import { registerInspectorCommands } from '../src/commands/inspectorCommands'
import { registerSearchCommands } from '../src/commands/searchCommands'
import { registerWritingCommands } from '../src/commands/writingCommands'
import { CommandDispatcher } from '../src/commands/dispatch'
import { CommandRegistry } from '../src/commands/registry'
import { createAppRouter, projectRoute } from '../src/router'
import { useSettingsStore } from '../src/stores/settings'
import { useUiStore } from '../src/stores/ui'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from './support/fakeBridge'

let bridge: FakeBridge
let router: Router
let registry: CommandRegistry

const run = async (id: string) => {
  await registry.get(id)!.run('palette')
  await settle()
}

beforeEach(async () => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  // The language engines answer: the highlight toggles are on offer in a project.
  resetHighlightEngines()
  for (const engine of ['lemmatization', 'rhyme', 'pos']) bridge.on(`${engine}_get_status`, () => ({ kind: 'not_installed' }))
  router = createAppRouter('main', createMemoryHistory())
  await router.push(projectRoute('/home/ana/Winter Tale.vantrel'))
  registry = new CommandRegistry()
  registerAppCommands(registry, { router })
  registerSearchCommands(registry)
  registerInspectorCommands(registry, { router })
  await settle()
  // The first visit of a route loads its view's modules: slow on a busy machine.
}, 30000)

afterEach(removeBridge)

describe('application commands', () => {
  it('project commands are enabled only while a project is shown', async () => {
    const projectOnly = ['app.saveAsArchive', 'tools.repetitionHighlight', 'tools.multipleSpacesHighlight']
    for (const id of projectOnly) expect([id, registry.isEnabled(registry.get(id)!)]).toEqual([id, true])
    await router.push('/')
    for (const id of projectOnly) expect([id, registry.isEnabled(registry.get(id)!)]).toEqual([id, false])
    expect(registry.isEnabled(registry.get('app.openPalette')!)).toBe(true)
  }, 30000)

  it('highlight toggles that need a language engine are greyed until it answers, each by its own engine', async () => {
    const HIGHLIGHTS = [
      'tools.repetitionHighlight',
      'tools.rhymeHighlight',
      'tools.adjectiveHighlight',
      'tools.adverbHighlight',
      'tools.gerundHighlight',
      'tools.structureSkeletonHighlight',
      'tools.structureOpeningsHighlight',
      'tools.structureLengthHighlight',
      'tools.structureAdverbPileupHighlight',
      'tools.structureNominalHighlight',
      'tools.structureGerundFreqHighlight',
      'tools.structureAdjPositionHighlight',
      'tools.structureIngOpenerHighlight',
      'tools.multipleSpacesHighlight',
    ]
    const enabled = (r: CommandRegistry) => HIGHLIGHTS.filter((id) => r.isEnabled(r.get(id)!))
    // All answer: all fourteen, on the project route only.
    expect(enabled(registry)).toEqual(HIGHLIGHTS)
    await router.push('/')
    expect(enabled(registry)).toEqual([])
    await router.push(projectRoute('/home/ana/Winter Tale.vantrel'))
    // None of the engines is in this build: only the toggles that mark without one (repetitions
    // by the words as written, sentence lengths, runs of spaces) are offered.
    const ENGINE_FREE = ['tools.repetitionHighlight', 'tools.structureLengthHighlight', 'tools.multipleSpacesHighlight']
    resetHighlightEngines()
    for (const engine of ['lemmatization', 'rhyme', 'pos']) bridge.handlers.delete(`${engine}_get_status`)
    const bare = new CommandRegistry()
    registerAppCommands(bare, { router })
    await settle()
    expect(enabled(bare)).toEqual(ENGINE_FREE)
    // Only the rhyme engine answers: only the rhyme toggle is offered.
    resetHighlightEngines()
    bridge.on('rhyme_get_status', () => ({ kind: 'not_installed' }))
    const rhymeOnly = new CommandRegistry()
    registerAppCommands(rhymeOnly, { router })
    await settle()
    expect(enabled(rhymeOnly)).toEqual(['tools.repetitionHighlight', 'tools.rhymeHighlight', ...ENGINE_FREE.slice(1)])
  })

  it('adjective marks are greyed where the part-of-speech data can be neither found nor installed, and switching them on installs it', async () => {
    const NEEDS_DATA = ['tools.adjectiveHighlight', 'tools.structureAdjPositionHighlight']
    const offered = async (status: Record<string, unknown>) => {
      resetHighlightEngines()
      bridge.on('pos_get_status', () => status)
      const r = new CommandRegistry()
      registerAppCommands(r, { router })
      await settle()
      return [...NEEDS_DATA, 'tools.adverbHighlight'].filter((id) => r.isEnabled(r.get(id)!))
    }
    // No pack this build could install (as for Spanish): only the marks by word endings stay.
    expect(await offered({ kind: 'not_installed', installable: false })).toEqual(['tools.adverbHighlight'])
    expect(await offered({ kind: 'error', message: 'x', installable: false })).toEqual(['tools.adverbHighlight'])
    // A pack to install, or one installed: all on offer.
    expect(await offered({ kind: 'not_installed' })).toEqual([...NEEDS_DATA, 'tools.adverbHighlight'])
    expect(await offered({ kind: 'installed' })).toEqual([...NEEDS_DATA, 'tools.adverbHighlight'])
    bridge.on('pos_install', () => null)
    await run('tools.adjectiveHighlight')
    expect(useSettingsStore().prefs.adjectiveEnabled).toBe(true)
    expect(bridge.callsOf('pos_install')).toEqual([{ lang: 'en' }])
  })

  it('switching repetitions on starts the lemma data install first; switching off installs nothing', async () => {
    bridge.on('lemmatization_install', () => null)
    const settings = useSettingsStore()
    await run('tools.repetitionHighlight')
    expect(settings.prefs.repetitionEnabled).toBe(true)
    expect(registry.get('tools.repetitionHighlight')!.isActive!()).toBe(true)
    await run('tools.repetitionHighlight')
    expect(settings.prefs.repetitionEnabled).toBe(false)
    expect(bridge.callsOf('lemmatization_install')).toEqual([{ lang: 'en' }])
  })

  it('a failing data install still switches the highlight on and is logged', async () => {
    await run('tools.rhymeHighlight')
    expect(useSettingsStore().prefs.rhymeEnabled).toBe(true)
    expect(bridge.callsOf('log_event')[0]).toMatchObject({ level: 'warn', target: 'rhyme' })
  })

  it('search raises the page event; the inspector and palette flags follow their commands', async () => {
    let raised = 0
    const onOpen = () => raised++
    window.addEventListener(OPEN_SEARCH_EVENT, onOpen)
    await run('view.toggleSearch')
    window.removeEventListener(OPEN_SEARCH_EVENT, onOpen)
    const ui = useUiStore()
    await run('view.toggleInspector')
    await run('app.openPalette')
    expect([raised, ui.inspectorOpen, ui.paletteOpen]).toEqual([1, true, true])
  })

  it('Ctrl+Shift+F cycles the focus mode; the search panel has no key and runs from its item', () => {
    registerWritingCommands(registry)
    const dispatcher = new CommandDispatcher(registry)
    const press = { key: 'F', ctrlKey: true, shiftKey: true, metaKey: false, altKey: false }
    expect(dispatcher.commandForKey(press)).toBe('view.cycleFocus')
    expect(registry.get('view.toggleSearch')!.keybinding).toBeUndefined()
    expect(registry.isEnabled(registry.get('view.toggleSearch')!)).toBe(true)
  })

  it('full screen flips the window state', async () => {
    bridge.on('plugin:window|is_fullscreen', () => true).on('plugin:window|set_fullscreen', () => null)
    await run('view.nativeFullscreen')
    expect(bridge.callsOf('plugin:window|set_fullscreen')).toEqual([{ fullscreen: false }])
  })

  it('an archive export failure is shown in a message box titled with the command', async () => {
    bridge.on('plugin:dialog|save', () => '/x/Winter Tale.vanl')
    bridge.on('export_project_archive_cmd', () => {
      throw { kind: 'io', message: 'disk full' }
    })
    bridge.on('plugin:dialog|message', () => null)
    await run('app.saveAsArchive')
    expect(bridge.callsOf('plugin:dialog|message')).toEqual([
      { message: 'disk full', options: { title: 'Save project as archive…', kind: 'error' } },
    ])
  })

  it('closing the project returns home', async () => {
    await run('app.closeProject')
    expect(router.currentRoute.value.name).toBe('home')
  })
})
