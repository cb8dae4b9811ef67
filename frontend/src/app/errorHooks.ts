import { log } from '../ipc/log'

function withStack(message: string, stack: unknown): string {
  return typeof stack === 'string' && stack !== '' ? `${message}\n${stack}` : message
}

/** Sends uncaught errors and unhandled promise rejections to the native log. */
export function installErrorHooks(target: Window = window): void {
  target.addEventListener('error', (event: ErrorEvent) => {
    log.error('window.onerror', withStack(event.message, event.error?.stack))
  })
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    const reason = event.reason as { message?: unknown; stack?: unknown } | undefined
    if (reason instanceof Error || (typeof reason === 'object' && reason !== null && 'message' in reason)) {
      log.error('unhandledrejection', withStack(String(reason.message), reason.stack))
    } else {
      log.error('unhandledrejection', String(event.reason))
    }
  })
}
