// Reading aloud from the menu, the keyboard, the palette and the toolbar: start or pause, stop,
// and the export of the document as a WAV file. The main window only: the system voices are
// given to it alone.
import type { Editor } from '@tiptap/core'
import { focusedEditor } from '../components/editor/focusedEditor'
import { translate } from '../i18n'
import { useReadAloudStore } from '../stores/readAloud'
import type { EditorAction } from './editorCommands'
import type { CommandRegistry } from './registry'

/** The toolbar's read-aloud button: start, pause or resume on its editor. */
export const READ_ALOUD_ACTION: EditorAction = {
  id: 'editor.readAloud',
  icon: 'speak',
  keybinding: 'Mod+Shift+U',
  run: (editor: Editor) => void useReadAloudStore().toggle(editor),
  isActive: () => useReadAloudStore().state === 'playing',
}

export function registerReadAloudCommands(registry: CommandRegistry): void {
  const reader = useReadAloudStore()
  registry.register({
    id: 'editor.readAloud',
    title: () => translate('cmd.editor.readAloud'),
    category: 'editor',
    keybinding: READ_ALOUD_ACTION.keybinding,
    icon: READ_ALOUD_ACTION.icon,
    enabled: () => focusedEditor() !== null || reader.reading,
    isActive: () => reader.state === 'playing',
    run: () => void reader.toggle(focusedEditor()),
  })
  registry.register({
    id: 'editor.readAloudStop',
    title: () => translate('cmd.editor.readAloudStop'),
    category: 'editor',
    enabled: () => reader.reading,
    run: () => reader.stop(),
  })
  registry.register({
    id: 'editor.exportAudio',
    title: () => translate('cmd.editor.exportAudio'),
    category: 'editor',
    enabled: () => focusedEditor() !== null && !reader.exporting.running,
    run: () => {
      const editor = focusedEditor()
      if (editor) void reader.exportAudio(editor)
    },
  })
}
