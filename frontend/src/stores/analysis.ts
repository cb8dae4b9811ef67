import { defineStore } from 'pinia'
import { watch } from 'vue'
import type { AnyExtension } from '@tiptap/core'
import {
  EngineCaches,
  STRUCTURE_RULES,
  analysisExtension,
  grammarExtension,
  type GrammarMatch,
  smartTypographyExtension,
  type AnalysisSettings,
  type CheckName,
  type MarkKind,
  type StructureKind,
} from '../editor/analysis'
import { translate } from '../i18n'
import { listen } from '../ipc/event'
import { invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { useSettingsStore } from './settings'
import type { Preferences } from '../model/preferences'

// Writing analysis in the page: the link between the editor's pattern marks and the language
// engines, the writer's switches, and the words and rhyme pairs ignored for the session.

/** The analysis settings the checks read, from the writer's preferences. */
export function analysisSettingsOf(prefs: Preferences): AnalysisSettings {
  const structure = new Set<StructureKind>()
  for (const [kind, key] of Object.entries(STRUCTURE_RULES)) if (prefs[key] === true) structure.add(kind as StructureKind)
  return {
    repetition: prefs.repetitionEnabled,
    rhyme: prefs.rhymeEnabled,
    adjective: prefs.adjectiveEnabled,
    adverb: prefs.adverbEnabled,
    gerund: prefs.gerundEnabled,
    multipleSpaces: prefs.multipleSpacesEnabled,
    structure,
    repetitionDistance: prefs.repetitionDistance,
    includeProperNouns: prefs.repetitionIncludeProperNouns,
    posAwareRepetition: prefs.posAwareRepetition,
    stopwordsEn: prefs.repetitionStopwordsEn,
    stopwordsEs: prefs.repetitionStopwordsEs,
    rhymeDistance: prefs.rhymeDistance,
    rhymeMinTail: prefs.rhymeMinTailLength,
    rhymeMode: prefs.rhymeMode,
  }
}

/** One sense of a word in the thesaurus. */
export interface ThesaurusSense {
  pos?: string
  definition?: string
  synonyms: string[]
  antonyms: string[]
}

/** The thesaurus's answer for a word: its senses, the lemma they were found under, and whether a lemma pack would find more. */
export interface ThesaurusLookup {
  word: string
  lemma?: string
  lemma_hint_available: boolean
  senses: ThesaurusSense[]
}

/** The thesaurus's senses of `word`; null when there is no thesaurus or its answer has no senses. */
export async function lookUpWord(word: string, lang: string): Promise<ThesaurusLookup | null> {
  try {
    const answer = await invoke<ThesaurusLookup>('thesaurus_lookup', { word, lang })
    return answer && Array.isArray(answer.senses) ? answer : null
  } catch {
    // No thesaurus in this build.
    return null
  }
}

/** Starts installing the lemma pack of a language. */
export async function installLemmatization(lang: string): Promise<void> {
  await invoke('lemmatization_install', { lang })
}

/** Whether the grammar server answers a status request. */
export function grammarServerAnswers(): Promise<boolean> {
  return invoke('lt_get_status').then(
    () => true,
    () => false,
  )
}

const ENGINE_CHECKS: Record<'lemmatization' | 'rhyme' | 'pos', CheckName[]> = {
  lemmatization: ['repetition', 'rhyme'],
  rhyme: ['rhyme'],
  pos: ['pos', 'structure'],
}

/** The tooltip of a mark, from the `analysis.tooltip.` texts. */
export function tooltipOf(kind: MarkKind, params: Record<string, string | number>): { title: string; text: string } {
  return {
    title: translate(`analysis.tooltip.${kind}.title`, params),
    text: translate(`analysis.tooltip.${kind}.text`, params),
  }
}

export const useAnalysisStore = defineStore('analysis', () => {
  const settings = useSettingsStore()
  const engines = new EngineCaches({
    lemmatize: (lang, tokens) => invoke('lemmatize_batch', { lang, tokens }),
    rhymeKeys: (tokens) => invoke('rhyme_keys_batch', { tokens }),
    posTag: (lang, sentences) => invoke('pos_tag_batch', { lang, sentences }),
  })
  const ignoredGrammar = new Set<string>()
  const grammarListeners = new Set<(recheck: boolean) => void>()
  const ignoredLemmas = new Set<string>()
  const ignoredRhymePairs = new Set<string>()
  const listeners = new Set<(checks?: readonly CheckName[]) => void>()
  const refresh = (checks?: readonly CheckName[]) => listeners.forEach((l) => l(checks))

  // Any switch, distance, list or mode: every check afresh.
  watch(() => JSON.stringify(analysisSettingsOf(settings.prefs), (_k, v) => (v instanceof Set ? [...v] : v)), () => refresh())

  // New or removed language data: its answers are asked again.
  for (const engine of Object.keys(ENGINE_CHECKS) as (keyof typeof ENGINE_CHECKS)[]) {
    for (const lang of ['en', 'es']) {
      void listen<{ kind?: string }>(`${engine}_status_${lang}`, (status) => {
        if (status?.kind !== 'ready' && status?.kind !== 'not_installed') return
        engines.clear(engine, lang)
        refresh(ENGINE_CHECKS[engine])
      })
    }
  }

  // Grammar marks follow their switch; a server that becomes ready checks every block again.
  watch(
    () => settings.prefs.grammarEnabled,
    () => grammarListeners.forEach((l) => l(false)),
  )
  void listen<{ kind?: string }>('lt_status', (status) => {
    if (status?.kind === 'ready') grammarListeners.forEach((l) => l(true))
  })

  /** Hides a grammar problem's original text for the session. */
  function ignoreGrammar(original: string) {
    ignoredGrammar.add(original)
    grammarListeners.forEach((l) => l(false))
  }

  /** Ignores a lemma's repetitions for the session. */
  function ignoreLemma(lemma: string) {
    ignoredLemmas.add(lemma.toLowerCase())
    refresh(['repetition'])
  }

  /** Ignores a rhyme pair for the session (its key: the two words, lower case, sorted). */
  function ignoreRhymePair(key: string) {
    ignoredRhymePairs.add(key)
    refresh(['rhyme'])
  }

  /** The editor extensions of the analysis marks and typographic typing for a document. */
  function editorExtensions(language: () => string): AnyExtension[] {
    return [
      analysisExtension({
        settings: () => analysisSettingsOf(settings.prefs),
        language,
        engines,
        ignoredLemmas,
        ignoredRhymePairs,
        subscribe(listener) {
          listeners.add(listener)
          return () => listeners.delete(listener)
        },
        tooltip: tooltipOf,
      }),
      smartTypographyExtension({ enabled: () => settings.prefs.smartTypographyEnabled, language }),
      grammarExtension({
        check: (text, lang) => invoke<GrammarMatch[]>('check_grammar', { text, lang }),
        language,
        enabled: () => settings.prefs.grammarEnabled,
        ignored: (original) => ignoredGrammar.has(original),
        warn: (message) => log.warn('grammar', message),
        subscribe(listener) {
          grammarListeners.add(listener)
          return () => grammarListeners.delete(listener)
        },
      }),
    ]
  }

  return { editorExtensions, refresh, ignoreLemma, ignoreRhymePair, ignoreGrammar }
})
