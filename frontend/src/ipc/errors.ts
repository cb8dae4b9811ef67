// What a failed command looks like to the code that shows or tells apart failures; views take
// these from here, the calls themselves live in the stores.

/** A failed command that answered the command error record. */
export class IpcError extends Error {
  override readonly name = 'IpcError'
  readonly kind: string
  declare readonly details?: unknown
  readonly command: string

  constructor(command: string, kind: string, message: string, details?: unknown, hasDetails = false) {
    super(message)
    this.kind = kind
    this.command = command
    if (hasDetails) this.details = details
  }
}

export function isErrorRecord(value: unknown): value is { kind: unknown; message: unknown; details?: unknown } {
  return typeof value === 'object' && value !== null && 'kind' in value && 'message' in value
}

export interface ErrorSummary {
  kind?: string
  message: string
}

/**
 * What a view shows for any caught value: its `kind` and `message` when it carries both,
 * else only a message, the value turned into text.
 */
export function errorSummary(err: unknown): ErrorSummary {
  if (isErrorRecord(err) && typeof err.kind === 'string' && typeof err.message === 'string') {
    return { kind: err.kind, message: err.message }
  }
  if (err instanceof Error) return { message: err.message }
  if (typeof err === 'string') return { message: err }
  if (err === undefined) return { message: 'undefined' }
  try {
    const text = JSON.stringify(err)
    return { message: text === undefined ? String(err) : text }
  } catch {
    return { message: String(err) }
  }
}

/** The message of `errorSummary`. */
export function errorMessage(err: unknown): string {
  return errorSummary(err).message
}
