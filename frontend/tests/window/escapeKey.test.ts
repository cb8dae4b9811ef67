import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { installEscapeKey } from '../../src/app/escapeKey'
import { useUiStore } from '../../src/stores/ui'

beforeEach(() => {
  setActivePinia(createPinia())
  document.body.innerHTML = ''
})

const escape = (target: EventTarget = document.body) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))

describe('Escape', () => {
  it('closes the dialog in front, one per press, wherever the focus is', () => {
    const stop = installEscapeKey()
    const ui = useUiStore()
    ui.openSettings()
    ui.statisticsOpen = true
    ui.searchOpen = true
    escape()
    expect([ui.searchOpen, ui.statisticsOpen, ui.settingsOpen]).toEqual([false, true, true])
    escape()
    expect([ui.statisticsOpen, ui.settingsOpen]).toEqual([false, true])
    escape()
    expect(ui.settingsOpen).toBe(false)
    stop()
  })

  it('a dialog that closes itself on the key leaves the one behind it open', () => {
    const stop = installEscapeKey()
    const ui = useUiStore()
    ui.openSettings()
    ui.compileOpen = true
    const dialog = document.createElement('div')
    document.body.appendChild(dialog)
    // As the compile dialog's own handler does: closes itself, cancels nothing.
    dialog.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') ui.compileOpen = false
    })
    escape(dialog)
    expect([ui.compileOpen, ui.settingsOpen]).toEqual([false, true])
    stop()
  })
})
