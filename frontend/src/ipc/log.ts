import { invoke } from './invoke'

export type LogLevel = 'error' | 'warn' | 'info'

const LINES_PER_SECOND = 10
const WINDOW_MS = 1000

/**
 * Decides which front-end log lines reach the native log: at most ten per second, and a
 * message equal to the one before it only once. Dropped lines are not counted.
 */
export class LogThrottle {
  private windowStart = Number.NEGATIVE_INFINITY
  private sentInWindow = 0
  private lastMessage: string | null = null

  constructor(private readonly now: () => number = () => Date.now()) {}

  /** True when the line with this message is to be sent. */
  admit(message: string): boolean {
    const repeated = message === this.lastMessage
    this.lastMessage = message
    if (repeated) return false
    const t = this.now()
    if (t - this.windowStart >= WINDOW_MS) {
      this.windowStart = t
      this.sentInWindow = 0
    }
    if (this.sentInWindow >= LINES_PER_SECOND) return false
    this.sentInWindow += 1
    return true
  }
}

let throttle = new LogThrottle()

/** Starts a fresh throttle (tests, and nothing else). */
export function resetLogThrottle(now?: () => number): void {
  throttle = new LogThrottle(now)
}

function send(level: LogLevel, target: string, message: string): void {
  if (!throttle.admit(message)) return
  // A failing log call is ignored: logging must never raise.
  invoke('log_event', { level, target, message }).catch(() => {})
}

export const log = {
  error: (target: string, message: string) => send('error', target, message),
  warn: (target: string, message: string) => send('warn', target, message),
  info: (target: string, message: string) => send('info', target, message),
}
