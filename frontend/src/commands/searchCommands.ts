// The search commands: the project search panel, and find / find and replace in the editor the
// writer is in. They are registered by the main window, which shows the panel; until then the
// menu greys them.
import { translate } from '../i18n'
import { focusedEditor } from '../components/editor/focusedEditor'
import { openFind } from '../components/search/findBar'
import { OPEN_SEARCH_EVENT } from './appCommands'
import type { AppCommand, CommandRegistry } from './registry'

export function registerSearchCommands(registry: CommandRegistry): void {
  const add = (command: Omit<AppCommand, 'title'>) =>
    registry.register({ ...command, title: () => translate(`cmd.${command.id}`) })
  // No key of its own: the panel opens from the View menu and the palette.
  add({
    id: 'view.toggleSearch',
    category: 'view',
    run: () => {
      window.dispatchEvent(new Event(OPEN_SEARCH_EVENT))
    },
  })
  add({
    id: 'editor.find',
    category: 'editor',
    keybinding: 'Mod+F',
    enabled: () => focusedEditor() !== null,
    run: () => openFind(false),
  })
  add({
    id: 'editor.replace',
    category: 'editor',
    keybinding: 'Mod+H',
    enabled: () => focusedEditor() !== null,
    run: () => openFind(true),
  })
}
