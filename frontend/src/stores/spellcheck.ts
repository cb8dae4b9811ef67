import { defineStore } from 'pinia'
import { reactive, ref, watch } from 'vue'
import type { Misspelling, SpellingOptions } from '../editor/spelling'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { useProjectViewStore } from './projectView'
import { useSettingsStore } from './settings'

// Spell checking in the page: the languages usable for checking, the dictionary catalogue with
// its downloads, the words the writer accepted or ignored, and the marks' link to the native
// checker.

/** A language usable for checking (`available_languages`). */
export interface AvailableLanguage {
  code: string
  label: string
  bundled: boolean
  downloaded: boolean
  version: string | null
  updateAvailable: boolean
}

/** A catalogue row with its installed state (`spellcheck_catalog`). */
export interface CatalogRow {
  code: string
  name: string
  license: string
  version: string
  sizeBytes: number
  installed: boolean
  downloaded: boolean
  bundled: boolean
  updateAvailable: boolean
  installedVersion: string | null
}

/** The progress of a dictionary download ("dictionary_progress_<code>"). */
export type DictionaryProgress =
  | { kind: 'notInstalled' }
  | { kind: 'downloading'; downloaded: number; total: number | null }
  | { kind: 'verifying' }
  | { kind: 'installed' }
  | { kind: 'error'; message: string }

/** The state a dictionary card shows. */
export type CardState =
  | { kind: 'bundled' }
  | { kind: 'not_installed' }
  | { kind: 'downloading'; percent: number }
  | { kind: 'verifying' }
  | { kind: 'ready'; updateAvailable: boolean }
  | { kind: 'error'; message: string }

const SPELLING_LANGUAGES = ['en', 'es']

/**
 * The spelling language of a document: its own language when English or Spanish, else the
 * project's default language when one of those, else the interface language's base language
 * when one of those, else English.
 */
export function spellingLanguage(
  documentLanguage: string | null | undefined,
  projectLanguage: string | null | undefined,
  interfaceLocale: string | null | undefined,
): string {
  for (const candidate of [documentLanguage, projectLanguage]) {
    if (candidate && SPELLING_LANGUAGES.includes(candidate)) return candidate
  }
  const base = (interfaceLocale ?? '').toLowerCase().split(/[-_]/)[0]
  return SPELLING_LANGUAGES.includes(base) ? base : 'en'
}

/** Download percentage: downloaded over total, times 100, rounded; 0 without a total. */
export function downloadPercent(downloaded: number, total: number | null): number {
  if (!total || total <= 0) return 0
  return Math.min(100, Math.round((downloaded / total) * 100))
}

/** What a dictionary card shows for a catalogue row and the progress of its running download. */
export function cardState(row: CatalogRow, progress: DictionaryProgress | undefined): CardState {
  if (progress?.kind === 'downloading') return { kind: 'downloading', percent: downloadPercent(progress.downloaded, progress.total) }
  if (progress?.kind === 'verifying') return { kind: 'verifying' }
  if (progress?.kind === 'error') return { kind: 'error', message: progress.message }
  if (row.downloaded) return { kind: 'ready', updateAvailable: row.updateAvailable }
  if (row.bundled) return { kind: 'bundled' }
  return { kind: 'not_installed' }
}

/**
 * The dictionary code the onboarding offers for an interface language, or null: English and
 * Spanish need none; "pt-br" is pt_BR; otherwise the base language de, fr, it, nl or pt.
 */
export function onboardingDictionaryCode(interfaceLanguage: string): string | null {
  const lang = interfaceLanguage.toLowerCase()
  if (lang === 'pt-br' || lang === 'pt_br') return 'pt_BR'
  const base = lang.split(/[-_]/)[0]
  const map: Record<string, string> = { de: 'de', fr: 'fr', it: 'it', nl: 'nl', pt: 'pt_BR' }
  return map[base] ?? null
}

/** The onboarding offer of a dictionary for the interface language, when it is not installed. */
export function onboardingDictionaryOffer(interfaceLanguage: string, catalog: CatalogRow[]) {
  const code = onboardingDictionaryCode(interfaceLanguage)
  if (!code) return null
  const row = catalog.find((r) => r.code === code)
  if (!row || row.bundled || row.installed) return null
  return {
    kind: 'dictionary' as const,
    code,
    labelKey: 'onboarding.offer.dictionary',
    sizeBytes: row.sizeBytes,
    license: row.license,
  }
}

/** Whether `word` is among `words` as written or in lower case, as the native check compares. */
export function holdsWord(words: Set<string>, word: string): boolean {
  return words.has(word) || words.has(word.toLowerCase())
}

export const useSpellcheckStore = defineStore('spellcheck', () => {
  const languages = ref<AvailableLanguage[]>([])
  const catalog = ref<CatalogRow[]>([])
  const catalogError = ref<string | null>(null)
  const progress = reactive<Record<string, DictionaryProgress>>({})
  const busy = reactive<Record<string, boolean>>({})
  // Added to the project dictionary from this page: hidden at once, before the next check.
  const accepted = new Set<string>()
  // Ignored for the rest of the session.
  const ignored = new Set<string>()
  const listeners = new Set<(recheck: boolean) => void>()
  const suggestions = new Map<string, Promise<string[]>>()
  const progressListeners = new Map<string, Promise<UnlistenFn>>()

  /** Redraws the marks; with `recheck` the kept answers are dropped and the text checked again. */
  function refreshMarks(recheck = false) {
    for (const listener of [...listeners]) listener(recheck)
  }

  async function check(text: string, lang: string): Promise<Misspelling[]> {
    const settings = useSettingsStore()
    return invoke<Misspelling[]>('check_text', {
      text,
      lang,
      thesaurusCrosscheck: settings.prefs.spellcheckThesaurusCrosscheck,
    })
  }

  function isHidden(word: string): boolean {
    return ignored.has(word) || holdsWord(accepted, word)
  }

  /** Hunspell's suggestions for a word, asked once per language and word. */
  function suggest(word: string, lang: string): Promise<string[]> {
    const key = `${lang}\u0000${word}`
    let pending = suggestions.get(key)
    if (!pending) {
      pending = invoke<string[]>('suggest', { word, lang }).catch((err) => {
        suggestions.delete(key)
        log.warn('spelling', `suggest failed: ${errorMessage(err)}`)
        return []
      })
      suggestions.set(key, pending)
    }
    return pending
  }

  async function addToDictionary(word: string): Promise<void> {
    await invoke('add_to_dictionary', { word })
    accepted.add(word)
    refreshMarks()
  }

  function ignore(word: string) {
    ignored.add(word)
    refreshMarks()
  }

  /** Another project has its own dictionary: the accepted words and the kept answers go. */
  function projectChanged() {
    accepted.clear()
    refreshMarks(true)
  }
  watch(() => useProjectViewStore().root, projectChanged)

  async function loadLanguages(): Promise<void> {
    try {
      languages.value = await invoke<AvailableLanguage[]>('available_languages')
    } catch (err) {
      log.warn('spelling', `available_languages failed: ${errorMessage(err)}`)
    }
    // The languages arrive at start and after an install or a removal: check afresh.
    refreshMarks(true)
  }

  async function loadCatalog(): Promise<void> {
    try {
      catalog.value = await invoke<CatalogRow[]>('spellcheck_catalog')
      catalogError.value = null
    } catch (err) {
      catalogError.value = errorMessage(err)
    }
  }

  function follow(code: string): Promise<UnlistenFn> {
    let pending = progressListeners.get(code)
    if (!pending) {
      pending = listen<DictionaryProgress>(`dictionary_progress_${code}`, (status) => onProgress(code, status))
      progressListeners.set(code, pending)
    }
    return pending
  }

  function onProgress(code: string, status: DictionaryProgress) {
    if (status.kind === 'installed') {
      delete progress[code]
      busy[code] = false
      suggestions.clear()
      void loadCatalog()
      void loadLanguages()
      return
    }
    progress[code] = status
    if (status.kind === 'error') busy[code] = false
  }

  async function run(command: string, code: string) {
    await follow(code)
    busy[code] = true
    progress[code] = { kind: 'downloading', downloaded: 0, total: null }
    try {
      await invoke(command, { code })
    } catch (err) {
      busy[code] = false
      progress[code] = { kind: 'error', message: errorMessage(err) }
    }
  }

  const install = (code: string) => run('spellcheck_install_dictionary', code)
  const update = (code: string) => run('spellcheck_update_dictionary', code)

  async function remove(code: string): Promise<void> {
    busy[code] = true
    try {
      await invoke('spellcheck_delete_dictionary', { code })
      delete progress[code]
    } catch (err) {
      progress[code] = { kind: 'error', message: errorMessage(err) }
    } finally {
      busy[code] = false
      suggestions.clear()
      await Promise.all([loadCatalog(), loadLanguages()])
    }
  }

  /**
   * What the spelling marks of a document whose language `language` gives are drawn from (the
   * editor makes its extension from it, so that the editor's code stays out of this store).
   */
  function markSource(language: () => string): SpellingOptions {
    return {
      check,
      language,
      hidden: isHidden,
      subscribe(listener) {
        listeners.add(listener)
        return () => listeners.delete(listener)
      },
    }
  }

  return {
    languages,
    catalog,
    catalogError,
    progress,
    busy,
    check,
    suggest,
    isHidden,
    addToDictionary,
    ignore,
    projectChanged,
    refreshMarks,
    loadLanguages,
    loadCatalog,
    follow,
    install,
    update,
    remove,
    markSource,
  }
})
