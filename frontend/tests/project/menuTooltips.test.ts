import { afterEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import ContextMenu from '../../src/components/project/ContextMenu.vue'

// While a menu is open no tooltip covers it: the page's own tooltips are hidden and the titles
// the window would show are held back, then given back when the last menu closes.

const apps: App[] = []

function openMenu(x = 10, y = 10): App {
  const host = document.createElement('div')
  document.body.appendChild(host)
  const app = createApp({ render: () => h(ContextMenu, { items: [{ id: 'one', label: 'One' }], x, y }) })
  app.mount(host)
  apps.push(app)
  return app
}

function closeMenu(app: App) {
  app.unmount()
  apps.splice(apps.indexOf(app), 1)
}

afterEach(() => {
  for (const app of apps.splice(0)) app.unmount()
  document.body.innerHTML = ''
})

describe('tooltips and open menus', () => {
  it('holds back the titles the pointer reaches and hides the page tooltips until the last menu closes', async () => {
    document.body.insertAdjacentHTML(
      'beforeend',
      `<div id="tab" title="Chapters/One.md"><button id="close" title="Close"><span id="x">x</span></button></div>`,
    )
    const tab = document.getElementById('tab')!
    const close = document.getElementById('close')!
    const first = openMenu()
    await nextTick()
    expect(document.documentElement.classList.contains('context-menu-open')).toBe(true)

    // The pointer leaves the menu for the tab's close button: neither title may show.
    document.getElementById('x')!.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }))
    expect(tab.hasAttribute('title')).toBe(false)
    expect(close.hasAttribute('title')).toBe(false)

    // A second menu replacing the first: the quiet goes on until both are gone.
    const second = openMenu()
    closeMenu(first)
    expect(close.hasAttribute('title')).toBe(false)
    expect(document.documentElement.classList.contains('context-menu-open')).toBe(true)
    // The view changes a title meanwhile: the new one stays.
    close.setAttribute('title', 'Unsaved changes')
    closeMenu(second)

    expect(document.documentElement.classList.contains('context-menu-open')).toBe(false)
    expect(tab.getAttribute('title')).toBe('Chapters/One.md')
    expect(close.getAttribute('title')).toBe('Unsaved changes')
    expect(document.querySelector('[data-held-title]')).toBeNull()

    // With no menu open, hovering takes nothing away.
    close.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }))
    expect(tab.getAttribute('title')).toBe('Chapters/One.md')
  })
})
