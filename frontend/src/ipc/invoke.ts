import { nativeBridge } from './bridge'
import { IpcError, isErrorRecord } from './errors'

export { IpcError, errorMessage, errorSummary, type ErrorSummary } from './errors'

/** Raised when a command is invoked while the page runs outside the desktop host. */
export class BridgeUnavailableError extends Error {
  override readonly name = 'BridgeUnavailableError'
  readonly command: string
  constructor(command: string) {
    super(`the Vantrel desktop host is not available: cannot run command ${command}`)
    this.command = command
  }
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
