import { defineStore } from 'pinia'
import { reactive } from 'vue'
import { listen } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'

// The installable language modules the settings show as cards: the LanguageTool grammar server
// and the language packs (thesaurus, lemmas, rhymes, parts of speech) per language. A module
// whose status command does not answer is not in this build: its card offers nothing.

export type PackEngine = 'thesaurus' | 'lemmatization' | 'rhyme' | 'pos'

export interface ModuleStatus {
  kind: string
  downloaded?: number
  total?: number | null
  message?: string
  using_system_java?: boolean
  /** False when this build cannot install the module (no verified download is configured). */
  installable?: boolean
  /** Why it cannot: "not_pinned", or "no_java" for LanguageTool on a machine without Java. */
  reason?: string
}

export interface ModuleCard {
  /** "languagetool", or the engine and language: "thesaurus:en". */
  id: string
  engine: PackEngine | 'languagetool'
  lang: string | null
}

/** The cards, in the order the settings show them. */
export const MODULE_CARDS: readonly ModuleCard[] = [
  { id: 'languagetool', engine: 'languagetool', lang: null },
  ...(['thesaurus', 'lemmatization', 'rhyme', 'pos'] as const).flatMap((engine) =>
    ['en', 'es'].map((lang) => ({ id: `${engine}:${lang}`, engine, lang })),
  ),
]

const REMOVE_COMMAND: Partial<Record<PackEngine, string>> = {
  lemmatization: 'lemmatization_delete',
  rhyme: 'rhyme_uninstall',
  pos: 'pos_uninstall',
}

/** The share downloaded, 0 to 100; 0 when the total is unknown. */
export function downloadPercent(status: ModuleStatus | undefined): number {
  if (!status || status.kind !== 'downloading' || !status.total) return 0
  return Math.min(100, Math.round(((status.downloaded ?? 0) / status.total) * 100))
}

/** What a card offers for a status. */
export function cardActions(card: ModuleCard, status: ModuleStatus | undefined): string[] {
  if (!status || status.kind === 'unavailable') return []
  const out: string[] = []
  if (status.kind === 'not_installed' || status.kind === 'error') out.push('install')
  if (card.engine === 'languagetool') {
    if (status.kind === 'stopped') out.push('start')
    if (status.kind === 'ready' || status.kind === 'starting') out.push('stop')
  } else if (status.kind === 'ready' && REMOVE_COMMAND[card.engine] && !(card.engine === 'rhyme' && card.lang === 'es')) {
    // Spanish rhymes follow rules and need no data: nothing to remove.
    out.push('remove')
  }
  return out
}

const statusOf = (value: unknown): ModuleStatus =>
  typeof value === 'object' && value !== null && typeof (value as ModuleStatus).kind === 'string'
    ? (value as ModuleStatus)
    : { kind: typeof value === 'string' ? value : 'error' }

export const useModulesStore = defineStore('modules', () => {
  const status = reactive<Record<string, ModuleStatus>>({})
  const busy = reactive<Record<string, boolean>>({})
  let following = false

  const statusCommand = (c: ModuleCard): [string, Record<string, unknown>] =>
    c.engine === 'languagetool' ? ['lt_get_status', {}] : [`${c.engine}_get_status`, { lang: c.lang }]

  async function refresh(card: ModuleCard) {
    const [cmd, args] = statusCommand(card)
    try {
      status[card.id] = statusOf(await invoke(cmd, args))
    } catch {
      status[card.id] = { kind: 'unavailable' }
    }
  }

  /** Reads every card's status and follows their events. */
  async function load() {
    if (!following) {
      following = true
      for (const card of MODULE_CARDS) {
        const event = card.engine === 'languagetool' ? 'lt_status' : `${card.engine}_status_${card.lang}`
        void listen<unknown>(event, (payload) => {
          status[card.id] = statusOf(payload)
          if (status[card.id].kind !== 'downloading') busy[card.id] = false
          // An install ends with "ready" for "installed" while the server stays stopped: the
          // card shows what the engine holds, so that it offers Start rather than Stop.
          if (card.engine === 'languagetool' && status[card.id].kind === 'ready') void refresh(card)
        })
      }
    }
    await Promise.all(MODULE_CARDS.map(refresh))
  }

  async function act(card: ModuleCard, action: string) {
    const lang = card.lang
    const cmd =
      card.engine === 'languagetool'
        ? `lt_${action}`
        : action === 'remove'
          ? REMOVE_COMMAND[card.engine]!
          : `${card.engine}_install`
    busy[card.id] = true
    try {
      await invoke(cmd, lang ? { lang } : {})
    } catch (err) {
      status[card.id] = { kind: 'error', message: errorMessage(err) }
    } finally {
      busy[card.id] = false
      if (status[card.id]?.kind !== 'error') await refresh(card)
    }
  }

  return { status, busy, load, refresh, act }
})
