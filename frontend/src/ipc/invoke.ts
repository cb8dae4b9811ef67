import { nativeBridge } from './bridge'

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

/** Raised when a command is invoked while the page runs outside the desktop host. */
export class BridgeUnavailableError extends Error {
  override readonly name = 'BridgeUnavailableError'
  readonly command: string
  constructor(command: string) {
    super(`the Vantrel desktop host is not available: cannot run command ${command}`)
    this.command = command
  }
}

function isErrorRecord(value: unknown): value is { kind: unknown; message: unknown; details?: unknown } {
  return typeof value === 'object' && value !== null && 'kind' in value && 'message' in value
}

/**
 * Runs a native command. Resolves with its value; a failure that carries `kind` and
 * `message` becomes an `IpcError`, any other failure (a plain text answer) is passed on unchanged.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = nativeBridge()
  if (!bridge) throw new BridgeUnavailableError(cmd)
  try {
    return (await bridge.invoke(cmd, args)) as T
  } catch (err) {
    if (err instanceof IpcError) throw err
    if (isErrorRecord(err)) {
      throw new IpcError(cmd, String(err.kind), String(err.message), err.details, 'details' in err)
    }
    throw err
  }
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
