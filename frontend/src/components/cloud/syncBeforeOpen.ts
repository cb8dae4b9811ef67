import type { SyncResult } from '../../stores/cloudSync'

// What the home view does once the sync before opening a project has answered.

export interface OpenDecision {
  /** Open the project, ask the writer (the sync is still running), or stay. */
  action: 'open' | 'ask' | 'stay'
  /** A line for the writer, with its values. */
  notice?: { key: string; values?: Record<string, unknown> }
}

/**
 * `plainClick` is true for a click on the card itself (which opens even after a failed sync) and
 * false for "Sync & open" (which does not).
 */
export function decideAfterSync(result: SyncResult, plainClick: boolean): OpenDecision {
  switch (result.kind) {
    case 'ok':
    case 'conflicts':
    case 'notConnected':
    case 'noProject':
      return { action: 'open' }
    case 'timeout':
      return { action: 'ask' }
    case 'busy':
      return { action: 'open', notice: { key: 'cloud.home.busy' } }
    case 'notReady':
      return { action: 'open', notice: { key: 'cloud.home.notReady' } }
    case 'offline':
      return { action: 'open', notice: { key: 'cloud.home.offline' } }
    case 'deferred':
      return { action: 'open', notice: { key: 'cloud.home.deferred' } }
    case 'error':
      return plainClick
        ? { action: 'open', notice: { key: 'cloud.home.failed', values: { message: result.message ?? '' } } }
        : { action: 'stay', notice: { key: 'cloud.home.failedNoOpen', values: { message: result.message ?? '' } } }
  }
}
