// The timer behind every autosave: an edit (re)starts a short pause, and a save comes once the
// writer stops typing for that long. A writer who never pauses would never be saved that way,
// so the first edit not yet saved also starts a longer deadline that the following edits do not
// move: whichever comes first saves.

/** The longest an edited text waits for its save while the writer keeps typing. */
export const AUTOSAVE_MAX_WAIT_MS = 5000

export class AutosaveTimer {
  private pauseTimer: ReturnType<typeof setTimeout> | null = null
  private deadlineTimer: ReturnType<typeof setTimeout> | null = null

  constructor(
    private readonly fire: () => void,
    private readonly pauseMs: number,
    private readonly maxWaitMs = AUTOSAVE_MAX_WAIT_MS,
  ) {}

  /** An edit: the pause starts over; the deadline keeps running from the first unsaved edit. */
  schedule(): void {
    if (this.pauseTimer !== null) clearTimeout(this.pauseTimer)
    this.pauseTimer = setTimeout(() => this.run(), this.pauseMs)
    if (this.deadlineTimer === null) this.deadlineTimer = setTimeout(() => this.run(), this.maxWaitMs)
  }

  /** Stops both the pause and the deadline. */
  cancel(): void {
    if (this.pauseTimer !== null) clearTimeout(this.pauseTimer)
    if (this.deadlineTimer !== null) clearTimeout(this.deadlineTimer)
    this.pauseTimer = null
    this.deadlineTimer = null
  }

  /** Whether a save is waiting to fire. */
  get pending(): boolean {
    return this.pauseTimer !== null || this.deadlineTimer !== null
  }

  private run(): void {
    this.cancel()
    this.fire()
  }
}
