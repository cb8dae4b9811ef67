import { invoke } from '../invoke'

// File access within the scope the native side allows (the opened project and the
// application's own media folders); anything outside it is refused natively.

export interface DirEntry {
  name: string
  isDirectory: boolean
  isFile: boolean
}

export const readTextFile = (path: string) => invoke<string>('plugin:fs|read_text_file', { path })
export const writeTextFile = (path: string, contents: string) =>
  invoke<void>('plugin:fs|write_text_file', { path, contents })
export const readFile = async (path: string) =>
  Uint8Array.from(await invoke<number[]>('plugin:fs|read_file', { path }))
export const exists = (path: string) => invoke<boolean>('plugin:fs|exists', { path })
export const mkdir = (path: string, recursive = false) => invoke<void>('plugin:fs|mkdir', { path, recursive })
export const readDir = (path: string) => invoke<DirEntry[]>('plugin:fs|read_dir', { path })
export const remove = (path: string, recursive = false) => invoke<void>('plugin:fs|remove', { path, recursive })
