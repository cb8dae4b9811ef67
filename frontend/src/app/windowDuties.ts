import { ref, watch } from 'vue'
import type { Router } from 'vue-router'
import { registerAppCommands, OPEN_SEARCH_EVENT } from '../commands/appCommands'
import { registerViewCommands } from '../commands/viewCommands'
import { useCommandDispatcher, useCommandRegistry } from '../commands'
import { addToolbarAction, registerEditorCommands } from '../commands/editorCommands'
import { READ_ALOUD_ACTION, registerReadAloudCommands } from '../commands/readAloudCommands'
import { registerInspectorCommands } from '../commands/inspectorCommands'
import { registerSearchCommands } from '../commands/searchCommands'
import { registerWritingCommands } from '../commands/writingCommands'
import { registerHelpCommands } from '../commands/helpCommands'
import type { AppCommand, CommandRegistry } from '../commands/registry'
import { inDesktopHost, windowLabel } from '../ipc/bridge'
import { installCloseGuard } from './closeGuard'
import { installSaveKey } from './saveKey'
import { installEscapeKey } from './escapeKey'
import { emit, listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { menuHighlightFlags } from '../model/preferences'
import { useAmbientSoundsStore } from '../stores/ambientSounds'
import { useSettingsStore } from '../stores/settings'
import { useUiStore } from '../stores/ui'
import { openArchive } from './archive'
import { answerActiveDocumentRequests } from '../views/mascot/activeDocument'
import { AutoIndexer } from './autoIndex'
import { answerAgentRequests, reportOpenDocuments } from './agentOperations'
import { RELEASE_NOTES } from './releaseNotes'
import { maybeStartOnboarding } from './onboarding'

declare global {
  interface Window {
    __maybeShowReleaseNotes__?: () => Promise<void>
  }
}

/** Loads the preferences and gives the toolbar its command ids; later toolbar changes are saved. */
async function loadPreferencesAndToolbar() {
  const settings = useSettingsStore()
  const ui = useUiStore()
  await settings.load()
  ui.toolbarCommands = [...settings.prefs.toolbarCommands]
  watch(
    () => ui.toolbarCommands,
    (ids) => {
      settings.prefs.toolbarCommands = [...ids]
    },
    { deep: true },
  )
}

/** Starts LanguageTool when the writer asked for it to start with the application. */
export async function autoStartLanguageTool(): Promise<void> {
  const { prefs } = useSettingsStore()
  if (!prefs.ltAutoStart || !prefs.grammarEnabled || prefs.grammarEngine !== 'languagetool') return
  try {
    const status = await invoke<unknown>('lt_get_status')
    const kind = typeof status === 'string' ? status : (status as { kind?: unknown } | null)?.kind
    if (kind === 'stopped') await invoke('lt_start')
  } catch (err) {
    log.warn('lt', `auto-start failed: ${errorMessage(err)}`)
  }
}

/**
 * Records the running version as the last seen one and opens what's new after an update
 * to a version that has release notes. A first run opens nothing.
 */
export async function maybeShowReleaseNotes(): Promise<void> {
  const settings = useSettingsStore()
  const ui = useUiStore()
  try {
    const version = await invoke<string>('get_app_version')
    const previous = settings.prefs.lastSeenVersion
    settings.prefs.lastSeenVersion = version
    const bullets = RELEASE_NOTES[version]
    if (!ui.onboarding.open && previous !== '' && previous !== version && bullets) {
      ui.whatsNew.version = version
      ui.whatsNew.bulletKeys = [...bullets]
      ui.whatsNew.open = true
    }
  } catch (err) {
    log.warn('releaseNotes', `failed to check app version: ${errorMessage(err)}`)
  }
}

/** What the native menu shows: the language, the highlight checks and the commands that run now. */
function menuState(registry: CommandRegistry) {
  const settings = useSettingsStore()
  const runnable = (command: AppCommand) => {
    try {
      return registry.isEnabled(command)
    } catch {
      return false
    }
  }
  return {
    lang: settings.resolvedLocale,
    ...menuHighlightFlags(settings.prefs),
    commands: registry.list().filter(runnable).map((c) => c.id),
  }
}

/**
 * Keeps the native menu in step with this window: its language, its highlight checks and the
 * commands that would run now. Every item whose command is not registered, or not enabled
 * here and now (a project command on the home screen), is greyed, so no item on offer does
 * nothing. The state is sent again when it changes: after a registration, a route or
 * preference change, or focus moving inside the page. One message is in flight at a time, so
 * the menu never ends on an older state. Returns the undo.
 */
export function syncNativeMenu(registry: CommandRegistry): () => void {
  const changes = ref(0)
  let sending = false
  let stopped = false
  let lastSent = ''
  let latest: ReturnType<typeof menuState> | null = null

  const send = async () => {
    if (sending) return
    sending = true
    while (latest && !stopped) {
      const state = latest
      latest = null
      const text = JSON.stringify(state)
      if (text === lastSent) continue
      lastSent = text
      try {
        await invoke('menu_set_locale', state)
      } catch (err) {
        log.warn('menu', `could not set the menu's commands: ${errorMessage(err)}`)
      }
    }
    sending = false
  }

  const stopWatch = watch(
    () => {
      void changes.value
      return menuState(registry)
    },
    (state) => {
      latest = state
      void send()
    },
    { immediate: true },
  )
  const bump = () => {
    changes.value += 1
  }
  const unsubscribe = registry.onChange(bump)
  // Focus arriving somewhere, or leaving for nowhere inside the page (a click on the page's
  // background): opening the native menu takes the focus from the whole page, and must not grey
  // what the writer is about to click.
  const left = () =>
    setTimeout(() => {
      if (!stopped && document.hasFocus()) bump()
    }, 0)
  document.addEventListener('focusin', bump)
  document.addEventListener('focusout', left)
  return () => {
    stopped = true
    stopWatch()
    unsubscribe()
    document.removeEventListener('focusin', bump)
    document.removeEventListener('focusout', left)
  }
}

export interface MascotAction {
  navigate?: unknown
  args?: unknown
}

/** Carries out a navigation the mascot asked for in the main window. */
export function handleMascotAction(action: MascotAction): void {
  const ui = useUiStore()
  const args = (typeof action?.args === 'object' && action.args !== null ? action.args : {}) as Record<string, unknown>
  switch (action?.navigate) {
    case 'compile':
      ui.compileOpen = true
      break
    case 'statistics':
      ui.statisticsOpen = true
      break
    case 'ambientMixer':
      ui.ambientMixerOpen = true
      break
    case 'distractionFree':
      ui.distractionFree = !ui.distractionFree
      break
    case 'settings':
      ui.openSettings(typeof args.category === 'string' && args.category !== '' ? args.category : undefined)
      break
    case 'ambientSoundsPlay':
    case 'ambientSoundsStop':
      // Only a ready bundle with at least one sound in the mix can play or pause.
      if (!useAmbientSoundsStore().playAll(action.navigate === 'ambientSoundsPlay'))
        emit('mascot-action-precondition-failed', { navigate: action.navigate }).catch(() => {})
      break
  }
}

async function openArchiveFromEvent(router: Router, path: unknown) {
  if (typeof path !== 'string' || path === '') return
  try {
    await openArchive(router, path)
  } catch (err) {
    log.warn('vanlFile', `failed to open .vanl file: ${errorMessage(err)}`)
  }
}

/** Registers every command this window offers: the application's own, the editor's and the views'. */
function registerCommands(router: Router): CommandRegistry {
  const registry = useCommandRegistry()
  registerAppCommands(registry, { router })
  registerEditorCommands(registry)
  registerSearchCommands(registry)
  registerViewCommands(registry, { router })
  registerInspectorCommands(registry, { router })
  registerWritingCommands(registry)
  return registry
}

/** The main window's start-up, run when its root component is set up. Returns the teardown. */
export function startMainWindow(router: Router): () => void {
  const ui = useUiStore()
  const unlisteners: Promise<UnlistenFn>[] = []
  const dispatcher = useCommandDispatcher()

  const autoIndexer = new AutoIndexer()
  void autoIndexer.start()
  const registry = registerCommands(router)
  // Reading aloud is the main window's: the system voices are given to it alone.
  registerReadAloudCommands(registry)
  addToolbarAction(READ_ALOUD_ACTION)
  // The tour and the update check run in the main window, which shows their outcome.
  registerHelpCommands(registry, { router })
  window.__maybeShowReleaseNotes__ = maybeShowReleaseNotes
  let stopMenuSync = () => {}
  let unmounted = false
  void (async () => {
    await loadPreferencesAndToolbar()
    if (inDesktopHost() && !unmounted) stopMenuSync = syncNativeMenu(registry)
    await autoStartLanguageTool()
    if (inDesktopHost()) await maybeStartOnboarding()
    if (inDesktopHost()) await maybeShowReleaseNotes()
  })()

  const uninstallKeys = dispatcher.install(window)
  const uninstallCloseGuard = inDesktopHost() ? installCloseGuard() : () => {}
  const uninstallSaveKey = installSaveKey()
  const uninstallEscapeKey = installEscapeKey()
  unlisteners.push(listen<string>('menu-invoke', dispatcher.handleMenuInvoke))

  const openSearch = () => {
    ui.searchOpen = true
  }
  window.addEventListener(OPEN_SEARCH_EVENT, openSearch)
  unlisteners.push(listen<MascotAction>('mascot-action', handleMascotAction))
  const ambient = useAmbientSoundsStore()
  void ambient.startWatch()
  unlisteners.push(answerActiveDocumentRequests())
  unlisteners.push(answerAgentRequests(router, registry))
  unlisteners.push(Promise.resolve(reportOpenDocuments()))
  unlisteners.push(listen<string>('vanl-file-opened', (path) => void openArchiveFromEvent(router, path)))
  if (inDesktopHost()) {
    invoke<string | null>('take_pending_vanl_file')
      .then((path) => openArchiveFromEvent(router, path))
      .catch((err) => log.warn('vanlFile', `failed to take pending .vanl file: ${errorMessage(err)}`))
  }

  return () => {
    unmounted = true
    ambient.stopWatch()
    stopMenuSync()
    autoIndexer.stop()
    uninstallKeys()
    uninstallCloseGuard()
    uninstallSaveKey()
    uninstallEscapeKey()
    window.removeEventListener(OPEN_SEARCH_EVENT, openSearch)
    for (const pending of unlisteners) void pending.then((unlisten) => unlisten())
  }
}

/**
 * A popup or mascot window's start-up. A popup holds its close until its page has saved, and,
 * like the main window, tells which documents and entries its editor holds and answers agents'
 * requests about them.
 */
export function startPopupWindow(router: Router): void {
  const registry = registerCommands(router)
  void loadPreferencesAndToolbar()
  if (windowLabel() === 'mascot') return
  if (inDesktopHost()) installCloseGuard()
  void answerAgentRequests(router, registry)
  reportOpenDocuments()
}
