// The figures of the counts line above the editor.

export interface CountsInput {
  words: number
  chars: number
  /** The word count when the session began; below 0 while not yet taken. */
  baseline: number
  target: number | null | undefined
  deadline: string | null | undefined
  today?: Date
}

export interface Counts {
  words: number
  chars: number
  /** Percentage of the target reached, rounded; null without a target. */
  percent: number | null
  /** Width of the progress bar, at most 100; null without a target. */
  bar: number | null
  /** "+N" or "N"; null before the session's starting count exists. */
  session: string | null
  /** Words a day still needed to meet the deadline; null without target and deadline. */
  pace: number | null
}

const DAY_MS = 86_400_000

function localMidnight(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate())
}

/** A deadline as a local date: "YYYY-MM-DD" (anything after the date is ignored), or any date text. */
export function parseDeadline(deadline: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(deadline.trim())
  if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))
  const t = Date.parse(deadline)
  return Number.isNaN(t) ? null : localMidnight(new Date(t))
}

/** Whole days from today's midnight to the deadline's, at least 1. */
export function daysLeft(deadline: Date, today: Date): number {
  const days = Math.round((localMidnight(deadline).getTime() - localMidnight(today).getTime()) / DAY_MS)
  return Math.max(1, days)
}

export function computeCounts(input: CountsInput): Counts {
  const { words, chars, baseline } = input
  const target = typeof input.target === 'number' && Number.isFinite(input.target) ? input.target : null
  let percent: number | null = null
  let bar: number | null = null
  if (target !== null) {
    percent = target > 0 ? Math.round((words / target) * 100) : 0
    bar = Math.min(100, percent)
  }
  let session: string | null = null
  if (baseline >= 0) {
    const change = words - baseline
    session = change > 0 ? `+${change}` : String(change)
  }
  let pace: number | null = null
  if (target !== null && input.deadline) {
    const due = parseDeadline(input.deadline)
    if (due) {
      const remaining = Math.max(0, target - words)
      pace = remaining === 0 ? 0 : Math.ceil(remaining / daysLeft(due, input.today ?? new Date()))
    }
  }
  return { words, chars, percent, bar, session, pace }
}
