import type { CommandRegistry, CommandSource } from './registry'
import { matchesKeybinding } from './keybinding'

/** A native accelerator delivers both a key press and a menu click; one run is enough. */
export const CROSS_SOURCE_WINDOW_MS = 300

export interface DispatcherOptions {
  now?: () => number
  onError?: (id: string, err: unknown) => void
}

/**
 * Runs registry commands from the keyboard, the clipboard and the native menu. A run is
 * skipped when the same command was attempted from another source less than 300 ms
 * earlier; every attempt is recorded, skipped or not.
 */
export class CommandDispatcher {
  private readonly attempts = new Map<string, Map<CommandSource, number>>()
  private readonly now: () => number
  private readonly onError: (id: string, err: unknown) => void

  constructor(
    private readonly registry: CommandRegistry,
    options: DispatcherOptions = {},
  ) {
    this.now = options.now ?? (() => Date.now())
    this.onError = options.onError ?? (() => {})
  }

  /** Records the attempt and runs the command unless another source just ran it. True when it ran. */
  runDeduplicated(id: string, source: CommandSource): boolean {
    const command = this.registry.get(id)
    if (!command) return false
    const t = this.now()
    let bySource = this.attempts.get(id)
    if (!bySource) {
      bySource = new Map()
      this.attempts.set(id, bySource)
    }
    let skip = false
    for (const [other, at] of bySource) {
      if (other !== source && t - at < CROSS_SOURCE_WINDOW_MS) skip = true
    }
    bySource.set(source, t)
    if (skip) return false
    try {
      Promise.resolve(command.run(source)).catch((err) => this.onError(id, err))
    } catch (err) {
      this.onError(id, err)
    }
    return true
  }

  /** The first enabled command, in registration order, whose keybinding fits the key press. */
  commandForKey(press: KeyboardEvent | Parameters<typeof matchesKeybinding>[1]): string | undefined {
    for (const command of this.registry.list()) {
      if (!command.keybinding) continue
      if (!matchesKeybinding(command.keybinding, press)) continue
      if (!this.registry.isEnabled(command)) continue
      return command.id
    }
    return undefined
  }

  handleKeydown = (event: KeyboardEvent): void => {
    if (event.isComposing) return
    const id = this.commandForKey(event)
    if (!id) return
    event.preventDefault()
    this.runDeduplicated(id, 'key')
  }

  private handleClipboard(event: Event, id: string) {
    const command = this.registry.get(id)
    if (!command || !this.registry.isEnabled(command)) return
    event.preventDefault()
    this.runDeduplicated(id, 'clipboard')
  }

  handleCopy = (event: Event): void => this.handleClipboard(event, 'binder.copy')
  handlePaste = (event: Event): void => this.handleClipboard(event, 'binder.paste')

  /** A "menu-invoke" from the native menu: an enabled command with that id runs. */
  handleMenuInvoke = (id: unknown): void => {
    if (typeof id !== 'string') return
    const command = this.registry.get(id)
    if (!command || !this.registry.isEnabled(command)) return
    this.runDeduplicated(id, 'menu')
  }

  /** Starts listening to the keyboard and the clipboard on `target`; returns the undo. */
  install(target: Window = window): () => void {
    target.addEventListener('keydown', this.handleKeydown)
    target.addEventListener('copy', this.handleCopy, true)
    target.addEventListener('paste', this.handlePaste, true)
    return () => {
      target.removeEventListener('keydown', this.handleKeydown)
      target.removeEventListener('copy', this.handleCopy, true)
      target.removeEventListener('paste', this.handlePaste, true)
    }
  }
}
