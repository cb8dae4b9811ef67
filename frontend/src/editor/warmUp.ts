// A first editor costs several times what the next one does: the engine's code is compiled as it
// first runs. The home view runs it once, on a page the writer never sees, while the writer
// chooses a project, so that the chapter's own editor opens at the cost of a later one.
import { Editor } from '@tiptap/core'
import { EditorState } from '@tiptap/pm/state'
import { bodyExtensions } from './extensions'
import { parseBody } from './parse'
import { serializeBody } from './serialize'
import { plainText } from './plainText'

// A short body with what chapters hold most: headings, paragraphs, emphasis, a list, a quote
// and a wiki link.
const SAMPLE = [
  '# One',
  '',
  'The lamps along the *quay* came on one by one, and the **harbour** settled into the dark.',
  '',
  '> A line from [[Somewhere]].',
  '',
  '- first',
  '- second',
  '',
  '## Two',
  '',
  'The last of the boats nosed in past the breakwater.',
  '',
].join('\n')

/**
 * Builds an editor with the body's schema on a page outside the document, shows a sample body
 * in it, writes it back, and takes it down. Nothing of it stays: no node in the document, no
 * store touched. Each step may be given its own task by `yieldTask`, so that a click that comes
 * meanwhile waits for one step at most.
 */
export async function warmEditorEngine(yieldTask: () => Promise<void> = () => Promise.resolve()): Promise<void> {
  const page = document.createElement('div')
  const editor = new Editor({ extensions: bodyExtensions(), element: page, injectCSS: false })
  try {
    await yieldTask()
    const parsed = parseBody(SAMPLE, editor.schema)
    editor.view.updateState(EditorState.create({ schema: editor.schema, doc: parsed, plugins: editor.state.plugins }))
    editor.view.dispatch(editor.state.tr.insertText(' Then the quay was quiet.', editor.state.doc.content.size - 1))
    await yieldTask()
    serializeBody(editor.state.doc)
    plainText(editor.state.doc)
  } finally {
    editor.destroy()
  }
}
