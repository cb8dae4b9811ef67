// The focus of a modal dialog: it takes the focus when it opens (unless one of its own fields
// already has it), Escape pressed anywhere inside it closes it, and the focus goes back where it
// was when the dialog closes. The dialog element needs tabindex="-1" to take the focus itself.
import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'

export interface DialogFocus {
  /** Whether the dialog shows. */
  open: () => boolean
  /** The dialog's element (the one with role="dialog"). */
  dialog: Ref<HTMLElement | null>
  /** Closes the dialog; it may refuse (while a long task runs, say). */
  close: () => void
  /**
   * Escape pressed anywhere in the window closes the dialog before any other handler sees the
   * key (a screen that fills the window, whose fields never answer Escape themselves).
   */
  escapeFirst?: boolean
  /**
   * Where the focus goes on close: back to where it was when the dialog opened only if the dialog
   * held it ("held"), back there whatever holds it then ("always"), or nowhere ("none": a panel
   * whose choices move the focus on themselves).
   */
  returnFocus?: 'held' | 'always' | 'none'
}

export function useDialogFocus({ open, dialog, close, escapeFirst = false, returnFocus = 'held' }: DialogFocus): void {
  let returnTo: HTMLElement | null = null

  // A field of the dialog that answers Escape itself (a list, an inline prompt) cancels the key.
  const onKeydown = (event: KeyboardEvent) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return
    event.preventDefault()
    close()
  }

  const onWindowKeydown = (event: KeyboardEvent) => {
    if (event.key !== 'Escape') return
    event.preventDefault()
    event.stopPropagation()
    close()
  }

  if (!escapeFirst) {
    watch(
      dialog,
      (el, old) => {
        old?.removeEventListener('keydown', onKeydown)
        el?.addEventListener('keydown', onKeydown)
      },
      { flush: 'post' },
    )
  }

  watch(
    open,
    async (isOpen) => {
      if (escapeFirst) {
        if (isOpen) window.addEventListener('keydown', onWindowKeydown, true)
        else window.removeEventListener('keydown', onWindowKeydown, true)
      }
      if (isOpen) {
        const active = document.activeElement
        returnTo = active instanceof HTMLElement && active !== document.body ? active : null
        await nextTick()
        const el = dialog.value
        if (!el || !open() || el.contains(document.activeElement)) return
        ;(el.querySelector<HTMLElement>('[autofocus]') ?? el).focus()
      } else {
        const back = returnTo
        returnTo = null
        const el = dialog.value
        const active = document.activeElement
        // Only a focus the dialog held (or lost with it) goes back; one that moved on stays.
        const held = !active || active === document.body || (el !== null && el.contains(active))
        if (back && back.isConnected && returnFocus !== 'none' && (held || returnFocus === 'always')) back.focus()
      }
    },
    { immediate: true },
  )

  onBeforeUnmount(() => {
    dialog.value?.removeEventListener('keydown', onKeydown)
    window.removeEventListener('keydown', onWindowKeydown, true)
  })
}
