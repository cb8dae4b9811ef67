import { readFileSync } from 'node:fs'

/** A stand-in for the operating system's colour scheme, as `matchMedia` reports it. */
export class FakeColourScheme {
  dark = false
  private listeners = new Set<() => void>()

  install() {
    const self = this
    window.matchMedia = ((query: string) => ({
      media: query,
      get matches() {
        return query.includes('dark') ? self.dark : false
      },
      addEventListener: (_: string, cb: () => void) => self.listeners.add(cb),
      removeEventListener: (_: string, cb: () => void) => self.listeners.delete(cb),
    })) as unknown as typeof window.matchMedia
    return this
  }

  /** The operating system switches to `dark`. */
  set(dark: boolean) {
    this.dark = dark
    for (const cb of [...this.listeners]) cb()
  }

  get listenerCount() {
    return this.listeners.size
  }
}

/** Loads the page's token style sheet, so the `system` theme has its colours as in the app. */
export function installTokenStyleSheet(): HTMLStyleElement {
  const style = document.createElement('style')
  const here = decodeURIComponent(new URL(import.meta.url).pathname)
  const path = here.replace(/tests\/appearance\/support\.ts$/, 'src/styles/tokens.css')
  style.textContent = readFileSync(path, 'utf8')
  document.head.appendChild(style)
  return style
}

/** Clears what the appearance stores put on the root element. */
export function resetRoot() {
  const root = document.documentElement
  root.removeAttribute('style')
  root.className = ''
  for (const key of Object.keys(root.dataset)) delete root.dataset[key]
}
