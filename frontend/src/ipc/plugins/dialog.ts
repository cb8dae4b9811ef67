import { invoke } from '../invoke'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  filters?: DialogFilter[]
  defaultPath?: string
  directory?: boolean
  multiple?: boolean
}

export interface SaveDialogOptions {
  title?: string
  filters?: DialogFilter[]
  defaultPath?: string
}

export type MessageKind = 'info' | 'warning' | 'error'

export interface MessageOptions {
  title?: string
  kind?: MessageKind
}

/** Asks for one or more files or folders; null when the writer cancels. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options })
}

/** Asks for a target file; null when the writer cancels. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { options })
}

/** Shows a message box and waits until it is closed. */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await invoke('plugin:dialog|message', { message: text, options })
}

/** Yes / no question (a message box with Yes and No); true for yes. */
export function ask(text: string, options: MessageOptions = {}): Promise<boolean> {
  return invoke('plugin:dialog|message', { message: text, options: { ...options, buttons: 'YesNo' } })
}

/** Ok / cancel question (a message box with OK and Cancel); true for ok. */
export function confirm(text: string, options: MessageOptions = {}): Promise<boolean> {
  return invoke('plugin:dialog|message', { message: text, options: { ...options, buttons: 'OkCancel' } })
}

/** A single chosen path of an open dialog, or null. */
export function singlePath(chosen: string | string[] | null): string | null {
  if (Array.isArray(chosen)) return chosen.length > 0 ? chosen[0] : null
  return chosen
}
