// What a failed install or download says to the writer. The engines report their failures as
// technical text (the transfer library's words, a system error, a refusal of this build); this
// is the one place that reads such a text, finds what happened and words it as a sentence that
// says what to do. The technical text itself stays available under "Details" and in the log.

export type FailureReason =
  | 'offline'
  | 'refused'
  | 'timedOut'
  | 'startTimeout'
  | 'httpStatus'
  | 'tls'
  | 'notPinned'
  | 'noJava'
  | 'checksum'
  | 'diskFull'
  | 'permission'
  | 'cancelled'
  | 'unknown'

export interface Failure {
  reason: FailureReason
  /** The machine the transfer tried to reach, where the text names it. */
  host?: string
  /** The HTTP status code of an error answer. */
  status?: string
  /** The technical text as it came. */
  details: string
}

// In order: the first rule whose pattern matches decides. Refusals of this build come before the
// transfer's words, since their texts mention digests too; a start-up time-out before the
// network's time-outs.
const RULES: readonly [FailureReason, RegExp][] = [
  ['notPinned', /not pinned|no (?:pinned )?sha-?256 digest|no verified download|cannot be verified/i],
  ['noJava', /no usable java/i],
  ['checksum', /checksum mismatch|sha-?256 mismatch|digest mismatch|does not match the pinned/i],
  ['diskFull', /no space left|\benospc\b|disk (?:is )?full|quota exceeded/i],
  ['permission', /permission denied|\beacces\b|read-only file system|operation not permitted/i],
  ['offline', /could(?:n't| not) resolve (?:host|proxy)|name or service not known|temporary failure in name resolution|network is unreachable|no route to host/i],
  ['refused', /connection refused|couldn't connect to server|could not connect to server|failed to connect to/i],
  ['startTimeout', /startup timed out|did not start in time/i],
  ['timedOut', /timed? ?out|timeout was reached|operation too slow|stalled/i],
  ['tls', /\bssl\b|\btls\b|certificate/i],
  ['httpStatus', /\bhttp(?:\/[\d.]+)? (\d{3})\b|returned error:? (\d{3})|status (\d{3})/i],
  ['cancelled', /cancel(?:l)?ed/i],
]

const HOST_PATTERNS: readonly RegExp[] = [
  /resolve (?:host|proxy):? ?'?([^\s'":;,]+)/i,
  /connect to ([^\s:'",;]+)(?: port| :)/i,
  /\b[a-z][a-z0-9+.-]*:\/\/(?:[^@/\s]*@)?(\[[^\]]+\]|[^/\s:'",;]+)/i,
]

function hostIn(text: string): string | undefined {
  for (const pattern of HOST_PATTERNS) {
    const found = pattern.exec(text)?.[1]
    if (found) return found
  }
  return undefined
}

/** What happened, read from an engine's failure text. */
export function describeFailure(raw: string): Failure {
  const details = raw.trim()
  for (const [reason, pattern] of RULES) {
    const match = pattern.exec(details)
    if (!match) continue
    const failure: Failure = { reason, details }
    const host = hostIn(details)
    if (host) failure.host = host
    if (reason === 'httpStatus') failure.status = match.slice(1).find((g) => g !== undefined)
    return failure
  }
  const host = hostIn(details)
  return host ? { reason: 'unknown', host, details } : { reason: 'unknown', details }
}

type Translate = (key: string, values?: Record<string, unknown>) => string

/**
 * The writer's sentence for a failure text: what happened and what to do. `what` names the
 * thing being installed ("LanguageTool"); without it the sentence says "This download".
 */
export function failureSentence(raw: string, t: Translate, what?: string): string {
  const failure = describeFailure(raw)
  return t(`failure.${failure.reason}`, {
    host: failure.host ?? t('failure.someServer'),
    status: failure.status ?? '',
    what: what || t('failure.thisDownload'),
  })
}
