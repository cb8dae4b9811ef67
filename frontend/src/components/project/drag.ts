// Dragging a splitter: the moves and the release are followed on the whole window, so a
// fast pointer that leaves the thin splitter keeps dragging it.

/** Follows a drag that started with `event`; `onEnd` runs once when the pointer is released. */
export function followDrag(
  event: PointerEvent,
  onMove: (e: PointerEvent) => void,
  onEnd: () => void,
  cursor = 'col-resize',
): void {
  event.preventDefault()
  const root = document.documentElement
  const before = root.style.cursor
  root.style.cursor = cursor
  root.classList.add('splitter-dragging')
  let done = false
  const end = () => {
    if (done) return
    done = true
    window.removeEventListener('pointermove', onMove)
    window.removeEventListener('pointerup', end)
    window.removeEventListener('mouseup', end)
    window.removeEventListener('blur', end)
    root.style.cursor = before
    root.classList.remove('splitter-dragging')
    onEnd()
  }
  window.addEventListener('pointermove', onMove)
  window.addEventListener('pointerup', end)
  window.addEventListener('mouseup', end)
  window.addEventListener('blur', end)
}
