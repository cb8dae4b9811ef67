// The formatting commands of the text editor. Each acts on the focused editor and is enabled
// only while there is one; the toolbar runs the same actions on its own editor.
import type { Editor } from '@tiptap/core'
import { focusedEditor } from '../components/editor/focusedEditor'
import { translate } from '../i18n'
import type { CommandRegistry } from './registry'

export interface EditorAction {
  id: string
  icon: string
  keybinding?: string
  run: (editor: Editor) => void
  isActive?: (editor: Editor) => boolean
}

const chain = (editor: Editor) => editor.chain().focus()

/** Removes the link under the cursor, or asks for an address and links the selection. */
function editLink(editor: Editor) {
  if (editor.isActive('link')) {
    chain(editor).extendMarkRange('link').unsetLink().run()
    return
  }
  const answer = window.prompt(translate('toolbar.linkPrompt'), '')
  if (answer === null) return
  const href = answer.trim()
  if (href === '') chain(editor).extendMarkRange('link').unsetLink().run()
  else chain(editor).extendMarkRange('link').setLink({ href }).run()
}

const heading = (level: 1 | 2 | 3): EditorAction => ({
  id: `editor.heading${level}`,
  icon: `H${level}`,
  run: (e) => void chain(e).toggleHeading({ level }).run(),
  isActive: (e) => e.isActive('heading', { level }),
})

const align = (id: string, alignment: 'left' | 'center' | 'right' | 'justify', keybinding: string): EditorAction => ({
  id,
  icon: alignment,
  keybinding,
  run: (e) => void chain(e).setTextAlign(alignment).run(),
  isActive: (e) => e.isActive({ textAlign: alignment }),
})

/** The editor commands that work today, in registration order. */
export const EDITOR_ACTIONS: readonly EditorAction[] = [
  { id: 'editor.undo', icon: '↶', run: (e) => void chain(e).undo().run() },
  { id: 'editor.redo', icon: '↷', run: (e) => void chain(e).redo().run() },
  {
    id: 'editor.paragraph',
    icon: '¶',
    run: (e) => void chain(e).setParagraph().run(),
    isActive: (e) => e.isActive('paragraph'),
  },
  heading(1),
  heading(2),
  heading(3),
  { id: 'editor.bold', icon: 'B', run: (e) => void chain(e).toggleBold().run(), isActive: (e) => e.isActive('bold') },
  {
    id: 'editor.italic',
    icon: 'I',
    run: (e) => void chain(e).toggleItalic().run(),
    isActive: (e) => e.isActive('italic'),
  },
  {
    id: 'editor.strike',
    icon: 'S',
    run: (e) => void chain(e).toggleStrike().run(),
    isActive: (e) => e.isActive('strike'),
  },
  { id: 'editor.code', icon: '`', run: (e) => void chain(e).toggleCode().run(), isActive: (e) => e.isActive('code') },
  {
    id: 'editor.bulletList',
    icon: '•',
    run: (e) => void chain(e).toggleBulletList().run(),
    isActive: (e) => e.isActive('bulletList'),
  },
  {
    id: 'editor.orderedList',
    icon: '1.',
    run: (e) => void chain(e).toggleOrderedList().run(),
    isActive: (e) => e.isActive('orderedList'),
  },
  {
    id: 'editor.blockquote',
    icon: '❝',
    run: (e) => void chain(e).toggleBlockquote().run(),
    isActive: (e) => e.isActive('blockquote'),
  },
  {
    id: 'editor.codeBlock',
    icon: '{}',
    run: (e) => void chain(e).toggleCodeBlock().run(),
    isActive: (e) => e.isActive('codeBlock'),
  },
  { id: 'editor.link', icon: 'link', run: editLink, isActive: (e) => e.isActive('link') },
  { id: 'editor.horizontalRule', icon: '―', run: (e) => void chain(e).setHorizontalRule().run() },
  align('editor.alignLeft', 'left', 'Mod+Shift+L'),
  align('editor.alignCenter', 'center', 'Mod+Shift+E'),
  align('editor.alignRight', 'right', 'Mod+Shift+R'),
  align('editor.alignJustify', 'justify', 'Mod+Shift+J'),
]

const BY_ID = new Map(EDITOR_ACTIONS.map((a) => [a.id, a]))

/** Adds a toolbar action of a command that a window registers on its own (reading aloud). */
export function addToolbarAction(action: EditorAction): void {
  BY_ID.set(action.id, action)
}

export function editorAction(id: string): EditorAction | undefined {
  return BY_ID.get(id)
}

/** Registers the editor commands; each acts on the focused editor. */
export function registerEditorCommands(registry: CommandRegistry): void {
  for (const action of EDITOR_ACTIONS) {
    registry.register({
      id: action.id,
      title: () => translate(`cmd.${action.id}`),
      category: 'editor',
      keybinding: action.keybinding,
      icon: action.icon,
      enabled: () => focusedEditor() !== null,
      isActive: action.isActive
        ? () => {
            const editor = focusedEditor()
            return editor !== null && action.isActive!(editor)
          }
        : undefined,
      run: () => {
        const editor = focusedEditor()
        if (editor) action.run(editor)
      },
    })
  }
}
