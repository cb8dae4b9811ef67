// No tooltip covers an open menu. While a menu is open the page's own tooltips (role
// "tooltip") are hidden by the class set here, and the titles the window would show as
// tooltips are held back from the elements the pointer reaches, until the last menu closes.

export const MENU_OPEN_CLASS = 'context-menu-open'
const HELD_TITLE = 'data-held-title'

let openMenus = 0
const held = new Set<Element>()

/** Takes the titles off `el` and its ancestors (the nearest title is the one that would show). */
function holdTitles(el: Element | null) {
  for (let at = el; at; at = at.parentElement) {
    const title = at.getAttribute('title')
    if (title === null) continue
    at.setAttribute(HELD_TITLE, title)
    at.removeAttribute('title')
    held.add(at)
  }
}

function onPointerOver(event: Event) {
  if (event.target instanceof Element) holdTitles(event.target)
}

function giveTitlesBack() {
  for (const el of held) {
    const title = el.getAttribute(HELD_TITLE)
    el.removeAttribute(HELD_TITLE)
    // A title the view set meanwhile is the newer one.
    if (title !== null && !el.hasAttribute('title')) el.setAttribute('title', title)
  }
  held.clear()
}

/**
 * Starts the quiet for a menu opened with the pointer at (`x`, `y`), before the menu covers
 * that point; answers the end of it. Menus may overlap: the quiet lasts until the last ends.
 */
export function quietTooltipsForMenu(x: number, y: number): () => void {
  openMenus++
  if (openMenus === 1) {
    document.documentElement.classList.add(MENU_OPEN_CLASS)
    document.addEventListener('mouseover', onPointerOver, true)
  }
  if (Number.isFinite(x) && Number.isFinite(y)) holdTitles(document.elementFromPoint?.(x, y) ?? null)
  let ended = false
  return () => {
    if (ended) return
    ended = true
    openMenus--
    if (openMenus > 0) return
    document.documentElement.classList.remove(MENU_OPEN_CLASS)
    document.removeEventListener('mouseover', onPointerOver, true)
    giveTitlesBack()
  }
}
