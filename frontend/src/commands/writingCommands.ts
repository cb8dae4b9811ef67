// The commands of the writing surface: the editor's text size, focus mode and typewriter
// scrolling. Each changes the open project's writing settings, which are saved with the project
// and followed by every editor of it; with no project open there is nothing to change.
import { translate } from '../i18n'
import { useProjectMetaStore, type FocusUnit } from '../stores/projectMeta'
import type { AppCommand, CommandRegistry } from './registry'

const FOCUS_COMMANDS: [string, FocusUnit][] = [
  ['view.setFocusOff', 'off'],
  ['view.setFocusSentence', 'sentence'],
  ['view.setFocusParagraph', 'paragraph'],
]

export function registerWritingCommands(registry: CommandRegistry): void {
  const meta = useProjectMetaStore()
  const add = (command: Omit<AppCommand, 'title'>) =>
    registry.register({ ...command, title: () => translate(`cmd.${command.id}`) })

  add({
    id: 'view.cycleFocus',
    category: 'view',
    keybinding: 'Mod+Shift+F',
    isActive: () => meta.meta.writing_mode.focus_unit !== 'off',
    run: async () => {
      await meta.cycleFocusUnit()
    },
  })
  for (const [id, unit] of FOCUS_COMMANDS) {
    add({
      id,
      category: 'view',
      isActive: () => meta.meta.writing_mode.focus_unit === unit,
      run: async () => {
        await meta.setFocusUnit(unit)
      },
    })
  }
  add({
    id: 'view.toggleTypewriter',
    category: 'view',
    keybinding: 'Mod+Shift+T',
    isActive: () => meta.meta.writing_mode.typewriter,
    run: async () => {
      await meta.toggleTypewriter()
    },
  })
  add({
    id: 'editor.fontSizeIncrease',
    category: 'editor',
    keybinding: 'Mod+=',
    run: async () => {
      await meta.increaseFontScale()
    },
  })
  add({
    id: 'editor.fontSizeDecrease',
    category: 'editor',
    keybinding: 'Mod+-',
    run: async () => {
      await meta.decreaseFontScale()
    },
  })
  add({
    id: 'editor.fontSizeReset',
    category: 'editor',
    keybinding: 'Mod+0',
    run: async () => {
      await meta.resetFontScale()
    },
  })
}
