// The installs the first start begins: the command that starts each offer's install, the event
// its engine reports through, and what a reported status means for the run (on its way, done or
// failed), so the dialog can follow every chosen install to its end.
import { invoke } from '../ipc/invoke'
import type { OnboardingOffer } from './onboarding'

export type InstallPhase = 'starting' | 'downloading' | 'installing' | 'done' | 'failed'

export interface InstallProgress {
  phase: InstallPhase
  /** The share downloaded, 0 to 100, when the size is known. */
  percent: number | null
  /** The engine's failure text. */
  message?: string
}

export const STARTING: InstallProgress = { phase: 'starting', percent: null }

/** The command and arguments that start an offer's install. */
export function installCommand(offer: OnboardingOffer): [string, Record<string, unknown>] {
  switch (offer.kind) {
    case 'dictionary':
      return ['spellcheck_install_dictionary', { code: offer.code }]
    case 'languagetool':
      return ['lt_install', {}]
    case 'assistant':
      return ['assistant_install', {}]
    case 'ambientSounds':
      return ['ambient_sounds_install', {}]
    default:
      return [`${offer.kind}_install`, { lang: offer.code }]
  }
}

/** Starts an offer's install; what follows arrives through its event. */
export async function startInstall(offer: OnboardingOffer): Promise<void> {
  const [cmd, args] = installCommand(offer)
  await invoke(cmd, args)
}

/** The event the offer's engine reports its install through. */
export function installEvent(offer: OnboardingOffer): string {
  switch (offer.kind) {
    case 'dictionary':
      return `dictionary_progress_${offer.code}`
    case 'languagetool':
      return 'lt_status'
    case 'assistant':
      return 'assistant_status'
    case 'ambientSounds':
      return 'ambient_sounds_status'
    default:
      return `${offer.kind}_status_${offer.code}`
  }
}

const DONE = new Set(['ready', 'stopped', 'installed'])
// Steps after the bytes are in: unpacking, checking, indexing, starting the server.
const WORKING = new Set(['installing', 'verifying', 'indexing', 'starting', 'server_down', 'needs_install'])

/**
 * What a status event says about a run, or null for a status that tells nothing new (the
 * "not installed" an engine reports as it begins).
 */
export function progressOf(status: unknown): InstallProgress | null {
  const s = (typeof status === 'string' ? { kind: status } : status) as {
    kind?: unknown
    downloaded?: unknown
    total?: unknown
    message?: unknown
  } | null
  const kind = typeof s?.kind === 'string' ? s.kind : ''
  if (kind === 'downloading') {
    const done = typeof s?.downloaded === 'number' ? s.downloaded : 0
    const total = typeof s?.total === 'number' && s.total > 0 ? s.total : null
    return { phase: 'downloading', percent: total ? Math.min(100, Math.round((done / total) * 100)) : null }
  }
  if (kind === 'error') return { phase: 'failed', percent: null, message: typeof s?.message === 'string' ? s.message : '' }
  if (DONE.has(kind)) return { phase: 'done', percent: null }
  if (WORKING.has(kind)) return { phase: 'installing', percent: null }
  return null
}

/** Whether a run has come to its end, either way. */
export const ended = (run: InstallProgress | undefined) => run?.phase === 'done' || run?.phase === 'failed'
