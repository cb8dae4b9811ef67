// What the settings screen shows of the command registry: shortcuts as a writer reads them,
// and the changes to the toolbar's list of commands.
import { ALWAYS_ON_TOOLBAR, DEFAULT_TOOLBAR } from '../../commands/ids'
import type { AppCommand } from '../../commands/registry'

const KEY_NAMES: Record<string, string> = { ',': ',', '=': '=', '-': '−', ' ': 'Space' }

/** "Mod+Shift+E" as "Ctrl+Shift+E": Mod is the Ctrl key here, Meta the Super key. */
export function formatKeybinding(binding: string): string {
  const parts = binding.split('+')
  const key = parts.pop() ?? ''
  const mods = parts.map((p) => {
    const lower = p.toLowerCase()
    if (lower === 'mod' || lower === 'ctrl') return 'Ctrl'
    if (lower === 'meta') return 'Super'
    if (lower === 'shift') return 'Shift'
    if (lower === 'alt') return 'Alt'
    return p
  })
  const shown = KEY_NAMES[key] ?? (key.length === 1 ? key.toUpperCase() : key)
  return [...mods, shown].join('+')
}

export interface ShortcutRow {
  id: string
  title: string
  keys: string
}

/** The commands that have a keyboard shortcut, in registration order. */
export function shortcutRows(commands: AppCommand[]): ShortcutRow[] {
  return commands
    .filter((c) => c.keybinding)
    .map((c) => ({ id: c.id, title: c.title(), keys: formatKeybinding(c.keybinding!) }))
}

/** Commands every toolbar keeps: they cannot be taken off. */
export function isPinnedToolbarCommand(id: string): boolean {
  return (ALWAYS_ON_TOOLBAR as readonly string[]).includes(id)
}

/**
 * The list with command `id` moved one place earlier (-1) or later (1) among the commands
 * that are shown; commands not shown (not available in this version) keep their places.
 */
export function moveToolbarCommand(
  ids: readonly string[],
  id: string,
  direction: -1 | 1,
  shown: (id: string) => boolean = () => true,
): string[] {
  const out = [...ids]
  const visible = out.filter(shown)
  const at = visible.indexOf(id)
  const other = visible[at + direction]
  if (at < 0 || other === undefined) return out
  const i = out.indexOf(id)
  const j = out.indexOf(other)
  ;[out[i], out[j]] = [out[j], out[i]]
  return out
}

export function defaultToolbar(): string[] {
  return [...DEFAULT_TOOLBAR]
}
