// Escape closes the dialog in front, wherever the focus is: a dialog whose own fields have the
// focus answers the key itself; when the focus is elsewhere (on the page behind, after a click
// on an empty part of the dialog) the key still closes the topmost one, and only that one.
import { useUiStore } from '../stores/ui'

/** Closes the topmost open dialog of the window; answers whether one was open. */
export function closeTopDialog(): boolean {
  const ui = useUiStore()
  // From the front to the back, as they are stacked.
  if (ui.paletteOpen) ui.paletteOpen = false
  else if (ui.searchOpen) ui.searchOpen = false
  else if (ui.statisticsOpen) ui.statisticsOpen = false
  else if (ui.compileOpen) ui.compileOpen = false
  else if (ui.importOpen) ui.importOpen = false
  else if (ui.settingsOpen) ui.closeSettings()
  else return false
  return true
}

export function installEscapeKey(target: Window = window): () => void {
  let handledAt = 0
  // A dialog's own handler runs first (on its element) and closes it; the same key must not
  // close the dialog behind it as well.
  const early = (event: KeyboardEvent) => {
    if (event.key === 'Escape') handledAt = dialogsOpen()
  }
  const late = (event: KeyboardEvent) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return
    if (dialogsOpen() < handledAt) return
    if (closeTopDialog()) event.preventDefault()
  }
  target.addEventListener('keydown', early, true)
  target.addEventListener('keydown', late)
  return () => {
    target.removeEventListener('keydown', early, true)
    target.removeEventListener('keydown', late)
  }
}

function dialogsOpen(): number {
  const ui = useUiStore()
  return [ui.paletteOpen, ui.searchOpen, ui.statisticsOpen, ui.compileOpen, ui.importOpen, ui.settingsOpen].filter(Boolean)
    .length
}
