import { defineStore } from 'pinia'
import { reactive, ref, watch } from 'vue'
import { inDesktopHost } from '../ipc/bridge'
import { invoke, errorMessage } from '../ipc/invoke'
import { emit } from '../ipc/event'
import { log } from '../ipc/log'
import { Store } from '../ipc/plugins/store'
import { browserLanguage, resolveLocale, setCatalogueLocale, useAppI18n, type AppLocale } from '../i18n'
import {
  MENU_HIGHLIGHT_FLAGS,
  PREFERENCE_KEYS,
  defaultPreferences,
  menuHighlightFlags,
  readPreferences,
  type PreferenceKey,
  type Preferences,
} from '../model/preferences'

export const SETTINGS_FILE = 'settings.json'

const HIGHLIGHT_KEYS = new Set<string>(Object.values(MENU_HIGHLIGHT_FLAGS))

const plain = (value: unknown): unknown => (value === undefined ? null : JSON.parse(JSON.stringify(value)))

/**
 * The writer's interface preferences. Each is bound to one key of the shared settings
 * store: a change is written at once. Outside the desktop host the defaults stay and
 * nothing is saved.
 */
export const useSettingsStore = defineStore('settings', () => {
  const prefs = reactive(defaultPreferences()) as Preferences
  const loaded = ref(false)
  const resolvedLocale = ref<AppLocale>('en')
  let store: Store | null = null
  let loading: Promise<void> | null = null
  // Values put in place by a load are already in the store: they are not written back.
  let applyingLoad = false

  async function persist(key: PreferenceKey, value: unknown) {
    if (!store) return
    try {
      await store.set(key, plain(value))
    } catch (err) {
      log.warn('settings', `could not save ${key}: ${errorMessage(err)}`)
    }
  }

  function sendMenuLocale() {
    invoke('menu_set_locale', { lang: resolvedLocale.value, ...menuHighlightFlags(prefs) }).catch((err) =>
      log.warn('menu', `could not set the menu language: ${errorMessage(err)}`),
    )
  }

  function sendHighlightChecks() {
    invoke('menu_set_highlight_checks', menuHighlightFlags(prefs)).catch((err) =>
      log.warn('menu', `could not update the highlight checks: ${errorMessage(err)}`),
    )
  }

  function sendBackupSchedule() {
    invoke('set_backup_schedule', { intervalMinutes: prefs['backups.intervalMinutes'] }).catch((err) =>
      log.warn('backups', `could not set the backup schedule: ${errorMessage(err)}`),
    )
  }

  /** Switches the catalogue, the page language and the native menu to the `locale` preference. */
  function applyLocale() {
    resolvedLocale.value = resolveLocale(prefs.locale, browserLanguage())
    setCatalogueLocale(useAppI18n(), resolvedLocale.value)
    if (inDesktopHost()) sendMenuLocale()
  }

  for (const key of PREFERENCE_KEYS) {
    watch(
      () => prefs[key],
      (value) => {
        if (applyingLoad) return
        void persist(key, value)
        if (key === 'locale') applyLocale()
        else if (HIGHLIGHT_KEYS.has(key)) sendHighlightChecks()
        else if (key === 'backups.intervalMinutes') sendBackupSchedule()
        else if (key === 'assistant.mascot.frequency') {
          emit('settings-changed', { key, value }).catch(() => {})
        } else if (key === 'assistant.mascot.enabled' && inDesktopHost()) {
          // The switch shows or hides the mascot at once, not only at the next start.
          invoke(value === true ? 'mascot_open' : 'mascot_close').catch((err) =>
            log.warn('mascot', `could not ${value === true ? 'open' : 'close'} the mascot: ${errorMessage(err)}`),
          )
        }
      },
      { deep: true, flush: 'sync' },
    )
  }

  async function doLoad() {
    if (inDesktopHost()) {
      try {
        const opened = await Store.load(SETTINGS_FILE)
        // One call for the whole file: the window waits for the preferences before it shows.
        const stored = new Map(await opened.entries())
        const values = await readPreferences(async (key) => stored.get(key) ?? undefined)
        applyingLoad = true
        try {
          Object.assign(prefs, values)
        } finally {
          applyingLoad = false
        }
        store = opened
        sendBackupSchedule()
      } catch (err) {
        log.warn('settings', `could not load the preferences: ${errorMessage(err)}`)
      }
    }
    loaded.value = true
    applyLocale()
  }

  /** Loads the preferences once; a call while a load runs waits for that load. */
  function load(): Promise<void> {
    if (!loading) loading = doLoad()
    return loading
  }

  return { prefs, loaded, resolvedLocale, load, applyLocale }
})
