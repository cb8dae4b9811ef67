// Matching key presses against command keybindings such as "Mod+Shift+E".

export interface KeyPress {
  key: string
  ctrlKey: boolean
  metaKey: boolean
  shiftKey: boolean
  altKey: boolean
}

export interface ParsedBinding {
  key: string
  mod: boolean
  ctrl: boolean
  meta: boolean
  shift: boolean
  alt: boolean
}

export function parseKeybinding(binding: string): ParsedBinding {
  const parts = binding.split('+')
  const key = parts.pop() ?? ''
  const named = new Set(parts.map((p) => p.toLowerCase()))
  return {
    key: key.toLowerCase(),
    mod: named.has('mod'),
    ctrl: named.has('ctrl'),
    meta: named.has('meta'),
    shift: named.has('shift'),
    alt: named.has('alt'),
  }
}

const LETTER = /^\p{L}$/u

/**
 * True when the key press fits the binding. Every modifier named must be down ("Mod" is
 * satisfied by Ctrl or Meta) and the key, lower-cased, must equal the binding's key.
 * Ctrl and Meta not named are ignored. Alt not named must be up, and so must Shift when
 * the key is a letter: otherwise Mod+M would swallow Mod+Shift+M. For other keys Shift is
 * part of typing the character on many layouts and is ignored.
 */
export function matchesKeybinding(binding: string | ParsedBinding, press: KeyPress): boolean {
  const b = typeof binding === 'string' ? parseKeybinding(binding) : binding
  if (press.key.toLowerCase() !== b.key) return false
  if (b.mod && !(press.ctrlKey || press.metaKey)) return false
  if (b.ctrl && !press.ctrlKey) return false
  if (b.meta && !press.metaKey) return false
  if (b.shift && !press.shiftKey) return false
  if (b.alt && !press.altKey) return false
  if (!b.alt && press.altKey) return false
  if (!b.shift && press.shiftKey && LETTER.test(b.key)) return false
  return true
}
