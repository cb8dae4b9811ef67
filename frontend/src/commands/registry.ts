// The command registry: the one list of user-level commands that the native menu, the
// keyboard, the command palette, the toolbar and outside agents all drive.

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

export class CommandRegistry {
  private readonly commands = new Map<string, AppCommand>()

  /** Adds a command; an id registered again replaces the earlier entry in its place. */
  register(command: AppCommand): void {
    this.commands.set(command.id, command)
  }

  get(id: string): AppCommand | undefined {
    return this.commands.get(id)
  }

  has(id: string): boolean {
    return this.commands.has(id)
  }

  /** Every command, in registration order. */
  list(): AppCommand[] {
    return [...this.commands.values()]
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
