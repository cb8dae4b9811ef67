// The system's own dialogs the components ask for: the file and folder chooser and the message
// boxes with their answer. Components call these and never the dialog plugin itself.
import { confirm, ask, message, open, singlePath, type DialogFilter, type MessageOptions } from '../ipc/plugins/dialog'

export type { DialogFilter, MessageOptions }

/** One folder the writer chooses, starting in `startIn` when given; null when they cancel. */
export async function chooseFolder(title: string, startIn?: string | null): Promise<string | null> {
  return singlePath(await open({ directory: true, multiple: false, title, ...(startIn ? { defaultPath: startIn } : {}) }))
}

/** One file the writer chooses among those `filters` show; null when they cancel. */
export async function chooseFile(title: string, filters: DialogFilter[]): Promise<string | null> {
  return singlePath(await open({ title, multiple: false, directory: false, filters }))
}

/** A question with OK and Cancel; true for OK. */
export function askOkCancel(text: string, options: MessageOptions = {}): Promise<boolean> {
  return confirm(text, options)
}

/** A question with Yes and No; true for yes. */
export function askYesNo(text: string, options: MessageOptions = {}): Promise<boolean> {
  return ask(text, options)
}

/** A message box; resolves once it is closed. */
export function showMessage(text: string, options: MessageOptions = {}): Promise<void> {
  return message(text, options)
}
