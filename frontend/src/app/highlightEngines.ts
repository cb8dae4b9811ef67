// The highlight toggles of the Tools menu mark the text through the language engines: repetitions
// through lemmas, rhymes through the rhyme data, and the style checks (parts of speech, sentence
// structure) in the part-of-speech pass. A toggle that needs an engine stays greyed until it
// answers, so no item on offer marks nothing.
import { reactive } from 'vue'
import { engineClient } from '../ipc/engines'

export type HighlightEngine = 'lemmatization' | 'rhyme' | 'pos'

const answering = reactive(new Set<HighlightEngine>())
/** Per "engine:lang", whether the engine's data is there or can be installed for the language. */
const dataOffered = reactive(new Map<string, boolean>())
/** Per "engine:lang", the one status request made (a second caller waits for the same answer). */
const probes = new Map<string, Promise<void>>()

/**
 * Highlights that mark nothing without the part-of-speech data itself (the heuristics by word
 * endings serve adverbs and gerunds, not adjectives): greyed where the data is neither installed
 * nor installable, and switching one on installs the data.
 */
export const POS_DATA_HIGHLIGHTS: ReadonlySet<string> = new Set(['adjectiveEnabled', 'structureAdjPositionEnabled'])

/**
 * Highlights that mark without any engine: repetitions by the words as written (until lemmas
 * are installed), runs of spaces, and the structure rules that read only words.
 */
export const ENGINE_FREE_HIGHLIGHTS: ReadonlySet<string> = new Set([
  'repetitionEnabled',
  'multipleSpacesEnabled',
  'structureLengthEnabled',
  'structureFilterWordsEnabled',
  'structureAsClauseEnabled',
  'structureButEnabled',
])

/** The engine behind a highlight preference. */
export function engineOfHighlight(preference: string): HighlightEngine {
  if (preference === 'repetitionEnabled') return 'lemmatization'
  if (preference === 'rhymeEnabled') return 'rhyme'
  return 'pos'
}

/** Whether `engine` has answered in this window. Reactive. */
export function highlightEngineAnswers(engine: HighlightEngine): boolean {
  return answering.has(engine)
}

/** Whether `engine`'s data for `lang` is installed or can be installed, as it last answered. Reactive. */
export function highlightDataOffered(engine: HighlightEngine, lang: string): boolean {
  return dataOffered.get(`${engine}:${lang}`) === true
}

/** What a status says of the data: there (or on its way), or installable. */
function offersData(status: unknown): boolean {
  const record = status as { kind?: unknown; installable?: unknown } | null
  const kind = typeof record?.kind === 'string' ? record.kind : ''
  if (kind === 'not_installed' || kind === 'error') return record?.installable !== false
  return kind !== ''
}

/**
 * Asks each engine for its status once per language; an engine that answers, whatever its
 * state (its data may still need installing), enables its toggles.
 */
export async function probeHighlightEngines(lang: string): Promise<void> {
  await Promise.all(
    (['lemmatization', 'rhyme', 'pos'] as const).map(async (engine) => {
      const key = `${engine}:${lang}`
      let probe = probes.get(key)
      if (!probe) {
        probe = (async () => {
          try {
            dataOffered.set(key, offersData(await engineClient(engine).getStatus(lang)))
            answering.add(engine)
          } catch {
            // Not in this build, or not answering: its toggles stay greyed.
          }
        })()
        probes.set(key, probe)
      }
      await probe
    }),
  )
}

/** Forgets every answer (tests start afresh). */
export function resetHighlightEngines(): void {
  answering.clear()
  dataOffered.clear()
  probes.clear()
}
