// The window a page runs in, as the views ask for it: its title, and the drag of a window
// without a frame.
import { inDesktopHost } from '../ipc/bridge'
import { appWindow } from '../ipc/plugins/window'

/** Names this page's window `title`; outside the desktop host there is no window to name. */
export function setWindowTitle(title: string): void {
  if (!inDesktopHost()) return
  // A title that cannot be set leaves the one the window has: nothing the writer could act on.
  void appWindow.setTitle(title).catch(() => {})
}

/** Lets the pointer that is down move this page's window. */
export function dragWindow(): void {
  // A window that cannot be dragged stays where it is, which the writer sees at once.
  void appWindow.startDragging().catch(() => {})
}
