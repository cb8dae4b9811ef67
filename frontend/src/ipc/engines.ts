import { invoke } from './invoke'
import { listen, type UnlistenFn } from './event'

/** The status record an installable engine reports; `kind` names the state. */
export interface EngineStatus {
  kind: string
  [field: string]: unknown
}

export interface EngineClient {
  readonly name: string
  getStatus(lang?: string): Promise<EngineStatus>
  install(lang?: string): Promise<unknown>
  /** Follows the engine's status events (per language for the language engines). */
  onStatus(handler: (status: EngineStatus) => void, lang?: string): Promise<UnlistenFn>
}

/** Engines whose data is installed per language. */
export const PER_LANGUAGE_ENGINES = ['thesaurus', 'lemmatization', 'rhyme', 'pos'] as const
/** Engines installed once for every language. */
export const SINGLE_ENGINES = ['assistant', 'ambient_sounds', 'supertonic', 'mcp'] as const

export type EngineName = (typeof PER_LANGUAGE_ENGINES)[number] | (typeof SINGLE_ENGINES)[number]

const clients = new Map<EngineName, EngineClient>()

function requireLang(name: string, lang: string | undefined): string {
  if (!lang) throw new Error(`the ${name} engine needs a language`)
  return lang
}

/**
 * The client of one installable engine: `<engine>_get_status`, `<engine>_install` and its
 * status event. Language engines send `lang` and listen to `<engine>_status_<lang>`; the
 * others send no arguments and listen to `<engine>_status`. One client per engine.
 */
export function engineClient(name: EngineName): EngineClient {
  const existing = clients.get(name)
  if (existing) return existing
  const perLanguage = (PER_LANGUAGE_ENGINES as readonly string[]).includes(name)
  const args = (lang?: string) => (perLanguage ? { lang: requireLang(name, lang) } : {})
  const client: EngineClient = {
    name,
    getStatus: async (lang) => invoke<EngineStatus>(`${name}_get_status`, args(lang)),
    install: async (lang) => invoke(`${name}_install`, args(lang)),
    onStatus: async (handler, lang) =>
      listen<EngineStatus>(perLanguage ? `${name}_status_${requireLang(name, lang)}` : `${name}_status`, handler),
  }
  clients.set(name, client)
  return client
}
