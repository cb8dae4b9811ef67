import { watch } from 'vue'
import type { Router } from 'vue-router'
import { registerAppCommands, OPEN_SEARCH_EVENT } from '../commands/appCommands'
import { useCommandDispatcher, useCommandRegistry } from '../commands'
import { inDesktopHost } from '../ipc/bridge'
import { emit, listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { useSettingsStore } from '../stores/settings'
import { useUiStore } from '../stores/ui'
import { openArchive } from './archive'
import { AutoIndexer } from './autoIndex'
import { RELEASE_NOTES } from './releaseNotes'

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
      // No ambient sound is playing or ready to play in this window.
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

/** The main window's start-up, run when its root component is set up. Returns the teardown. */
export function startMainWindow(router: Router): () => void {
  const ui = useUiStore()
  const unlisteners: Promise<UnlistenFn>[] = []
  const dispatcher = useCommandDispatcher()

  const autoIndexer = new AutoIndexer()
  void autoIndexer.start()
  registerAppCommands(useCommandRegistry(), { router })
  window.__maybeShowReleaseNotes__ = maybeShowReleaseNotes
  void (async () => {
    await loadPreferencesAndToolbar()
    await autoStartLanguageTool()
    if (inDesktopHost()) await maybeShowReleaseNotes()
  })()

  const uninstallKeys = dispatcher.install(window)
  unlisteners.push(listen<string>('menu-invoke', dispatcher.handleMenuInvoke))

  const openSearch = () => {
    ui.searchOpen = true
  }
  window.addEventListener(OPEN_SEARCH_EVENT, openSearch)
  unlisteners.push(listen<MascotAction>('mascot-action', handleMascotAction))
  unlisteners.push(listen<string>('vanl-file-opened', (path) => void openArchiveFromEvent(router, path)))
  if (inDesktopHost()) {
    invoke<string | null>('take_pending_vanl_file')
      .then((path) => openArchiveFromEvent(router, path))
      .catch((err) => log.warn('vanlFile', `failed to take pending .vanl file: ${errorMessage(err)}`))
  }

  return () => {
    autoIndexer.stop()
    uninstallKeys()
    window.removeEventListener(OPEN_SEARCH_EVENT, openSearch)
    for (const pending of unlisteners) void pending.then((unlisten) => unlisten())
  }
}

/** A popup or mascot window's start-up. */
export function startPopupWindow(router: Router): void {
  registerAppCommands(useCommandRegistry(), { router })
  void loadPreferencesAndToolbar()
}
