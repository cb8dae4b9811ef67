export { invoke, IpcError, BridgeUnavailableError, errorSummary, errorMessage } from './invoke'
export type { ErrorSummary } from './invoke'
export { inDesktopHost, windowLabel, nativeBridge } from './bridge'

/**
 * The address under which the native side serves a file of the asset scope (an opened
 * project, the backgrounds and sounds folders): `asset://localhost/` followed by the
 * percent-encoded absolute path.
 */
export function convertFileSrc(filePath: string): string {
  return `asset://localhost/${encodeURIComponent(filePath)}`
}
