// The command registry: the one list of user-level commands that the native menu, the
// keyboard, the command palette, the toolbar and outside agents all drive. A command is
// registered once its feature works; the native menu greys every item whose command is not
// registered, so nothing on offer does nothing.
import { COMMAND_IDS } from './ids'

export type CommandCategory = 'app' | 'view' | 'editor' | 'binder'
export type CommandSource = 'key' | 'menu' | 'clipboard' | 'palette' | 'toolbar' | 'agent'

export interface AppCommand {
  /** Dotted id, also the native menu item id. */
  id: string
  /** The translated title. */
  title: () => string
  category: CommandCategory
  /** Keys joined with "+", the last part being the key; "Mod" is Ctrl or Meta. */
  keybinding?: string
  icon?: string
  /** Whether the command may run now; absent means always. */
  enabled?: () => boolean
  /** Whether a toggle is on. */
  isActive?: () => boolean
  run: (source: CommandSource) => void | Promise<void>
}

// Where each application command stands in the fixed order; others follow, as registered.
const RANK = new Map<string, number>(COMMAND_IDS.map((id, i) => [id, i]))
const rank = (id: string) => RANK.get(id) ?? COMMAND_IDS.length

export class CommandRegistry {
  private readonly commands = new Map<string, AppCommand>()
  private readonly listeners = new Set<() => void>()

  /** Adds a command; an id registered again replaces the earlier entry in its place. */
  register(command: AppCommand): void {
    this.commands.set(command.id, command)
    for (const listener of [...this.listeners]) listener()
  }

  /** Calls `listener` after every registration; returns the undo. */
  onChange(listener: () => void): () => void {
    this.listeners.add(listener)
    return () => void this.listeners.delete(listener)
  }

  get(id: string): AppCommand | undefined {
    return this.commands.get(id)
  }

  has(id: string): boolean {
    return this.commands.has(id)
  }

  /**
   * Every command in the application's fixed order (which decides, for one key, which
   * command it runs), whichever part of the page registered it first; commands outside that
   * order follow in registration order.
   */
  list(): AppCommand[] {
    return [...this.commands.values()].sort((a, b) => rank(a.id) - rank(b.id))
  }

  /** The ids of every registered command, in the order of `list`. */
  ids(): string[] {
    return this.list().map((c) => c.id)
  }

  isEnabled(command: AppCommand): boolean {
    return command.enabled ? command.enabled() : true
  }
}

function isSubsequence(query: string, text: string): boolean {
  const wanted = [...query]
  let i = 0
  for (const ch of text) {
    if (i < wanted.length && ch === wanted[i]) i += 1
  }
  return i === wanted.length
}

/**
 * Palette search. An empty query lists every command in registration order. Otherwise a
 * lower-cased title scores 2 when it starts with the query, 1 when it contains it, 0 when
 * the query's characters occur in it in order, and is left out otherwise; results go by
 * score, highest first, then by title in the interface locale's order.
 */
export function searchCommands(commands: AppCommand[], query: string, locale?: string): AppCommand[] {
  if (query === '') return [...commands]
  const q = query.toLowerCase()
  const scored: { command: AppCommand; title: string; score: number }[] = []
  for (const command of commands) {
    const title = command.title()
    const lower = title.toLowerCase()
    let score: number
    if (lower.startsWith(q)) score = 2
    else if (lower.includes(q)) score = 1
    else if (isSubsequence(q, lower)) score = 0
    else continue
    scored.push({ command, title, score })
  }
  const collator = new Intl.Collator(locale)
  scored.sort((a, b) => b.score - a.score || collator.compare(a.title, b.title))
  return scored.map((s) => s.command)
}
