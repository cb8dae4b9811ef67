import type { Router } from 'vue-router'
import { saveProjectArchive, pickAndOpenArchive } from '../app/archive'
import { installHighlightData } from '../app/highlightDataInstall'
import {
  ENGINE_FREE_HIGHLIGHTS,
  POS_DATA_HIGHLIGHTS,
  engineOfHighlight,
  highlightDataOffered,
  highlightEngineAnswers,
  probeHighlightEngines,
} from '../app/highlightEngines'
import { translate } from '../i18n'
import { engineClient } from '../ipc/engines'
import { errorMessage } from '../ipc/invoke'
import { log } from '../ipc/log'
import * as dialog from '../ipc/plugins/dialog'
import { appWindow } from '../ipc/plugins/window'
import { projectRootOf } from '../app/routes'
import { useDocumentStore } from '../stores/document'
import { useSettingsStore } from '../stores/settings'
import { useUiStore } from '../stores/ui'
import type { PreferenceKey } from '../model/preferences'
import type { AppCommand, CommandRegistry } from './registry'

export const OPEN_SEARCH_EVENT = 'vantrel:open-search'

export interface CommandContext {
  router: Router
  /** The spelling language whose language data the highlight toggles install. */
  spellingLanguage?: () => string
}

const title = (id: string) => () => translate(`cmd.${id}`)

/** Shows a failure of a command that has no panel of its own in a native message box. */
async function reportFailure(commandTitle: string, err: unknown) {
  const text = errorMessage(err)
  try {
    await dialog.message(text, { title: commandTitle, kind: 'error' })
  } catch {
    log.error('commands', `${commandTitle}: ${text}`)
  }
}

// Highlight toggles, each flipping the preference of the same name ending in "Enabled".
// Repetitions and rhymes need language data: switching them on starts its install first.
const HIGHLIGHT_TOGGLES: [string, PreferenceKey, ('lemmatization' | 'rhyme' | 'pos')?][] = [
  ['tools.repetitionHighlight', 'repetitionEnabled', 'lemmatization'],
  ['tools.rhymeHighlight', 'rhymeEnabled', 'rhyme'],
  ['tools.adjectiveHighlight', 'adjectiveEnabled', 'pos'],
  ['tools.adverbHighlight', 'adverbEnabled'],
  ['tools.gerundHighlight', 'gerundEnabled'],
  ['tools.structureSkeletonHighlight', 'structureSkeletonEnabled'],
  ['tools.structureOpeningsHighlight', 'structureOpeningsEnabled'],
  ['tools.structureLengthHighlight', 'structureLengthEnabled'],
  ['tools.structureAdverbPileupHighlight', 'structureAdverbPileupEnabled'],
  ['tools.structureNominalHighlight', 'structureNominalEnabled'],
  ['tools.structureGerundFreqHighlight', 'structureGerundFreqEnabled'],
  ['tools.structureAdjPositionHighlight', 'structureAdjPositionEnabled', 'pos'],
  ['tools.structureIngOpenerHighlight', 'structureIngOpenerEnabled'],
  ['tools.multipleSpacesHighlight', 'multipleSpacesEnabled'],
]

/**
 * Registers the application's commands whose features work in this window: the settings
 * screen, archives, closing the project, compiling, importing, the palette, full screen and the
 * highlight toggles.
 */
export function registerAppCommands(registry: CommandRegistry, ctx: CommandContext): void {
  const { router } = ctx
  const settings = useSettingsStore()
  const ui = useUiStore()
  const projectShown = () => router.currentRoute.value.name === 'project'
  const currentProjectRoot = () => projectRootOf(router.currentRoute.value.params.id)
  const spellingLanguage = ctx.spellingLanguage ?? (() => 'en')
  const add = (command: Omit<AppCommand, 'title'>) => registry.register({ ...command, title: title(command.id) })

  add({
    id: 'app.closeProject',
    category: 'app',
    keybinding: 'Mod+Shift+W',
    run: async () => {
      // Unsaved text is saved first; when a save fails the project stays open, its error shown.
      const documents = useDocumentStore()
      for (const key of documents.openKeys()) {
        if (documents.getState(key)?.dirty && !(await documents.save(key))) return
      }
      await router.push({ name: 'home' })
    },
  })
  add({
    id: 'app.quit',
    category: 'app',
    keybinding: 'Mod+Q',
    // The window saves everything before it goes, as when its close button is used.
    run: () => appWindow.close(),
  })
  add({
    id: 'app.openPalette',
    category: 'app',
    keybinding: 'Mod+P',
    run: () => {
      ui.paletteOpen = true
    },
  })
  add({
    id: 'app.openSettings',
    category: 'app',
    keybinding: 'Mod+,',
    run: () => {
      ui.openSettings()
    },
  })
  add({
    id: 'app.about',
    category: 'app',
    run: () => {
      ui.openSettings('about')
    },
  })
  add({
    id: 'app.saveAsArchive',
    category: 'app',
    enabled: projectShown,
    run: async () => {
      try {
        await saveProjectArchive(currentProjectRoot())
      } catch (err) {
        await reportFailure(translate('cmd.app.saveAsArchive'), err)
      }
    },
  })
  add({
    id: 'app.compile',
    category: 'app',
    keybinding: 'Mod+Shift+E',
    enabled: projectShown,
    run: () => {
      ui.compileOpen = true
    },
  })
  add({
    id: 'file.import',
    category: 'app',
    run: () => {
      ui.importOpen = true
    },
  })
  add({
    id: 'tools.statistics',
    category: 'view',
    enabled: projectShown,
    run: () => {
      ui.statisticsOpen = true
    },
  })
  add({
    id: 'app.openArchive',
    category: 'app',
    run: async () => {
      try {
        await pickAndOpenArchive(router)
      } catch (err) {
        await reportFailure(translate('cmd.app.openArchive'), err)
      }
    },
  })
  void probeHighlightEngines(spellingLanguage())
  for (const [id, key, languageData] of HIGHLIGHT_TOGGLES) {
    const engine = engineOfHighlight(key)
    add({
      id,
      category: 'view',
      enabled: () =>
        projectShown() &&
        (ENGINE_FREE_HIGHLIGHTS.has(key) ||
          (highlightEngineAnswers(engine) &&
            // Marks that need the data itself are offered where it is there or can be installed
            // (an item switched on installs it); an item that could only mark nothing is greyed.
            (!POS_DATA_HIGHLIGHTS.has(key) || settings.prefs[key] === true || highlightDataOffered(engine, spellingLanguage())))),
      isActive: () => settings.prefs[key] === true,
      run: () => {
        const on = settings.prefs[key] !== true
        if (on && languageData) {
          const lang = spellingLanguage()
          // Marks that need the data itself follow its install and tell the writer when it fails.
          if (POS_DATA_HIGHLIGHTS.has(key)) void installHighlightData(id, languageData, lang)
          else
            engineClient(languageData)
              .install(lang)
              .catch((err) => log.warn(languageData, `install failed: ${errorMessage(err)}`))
        }
        ;(settings.prefs as Record<string, unknown>)[key] = on
      },
    })
  }
  add({
    id: 'view.nativeFullscreen',
    category: 'view',
    keybinding: 'Ctrl+Meta+F',
    run: async () => {
      await appWindow.setFullscreen(!(await appWindow.isFullscreen()))
    },
  })
}
