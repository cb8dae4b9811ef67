import { defineStore } from 'pinia'
import { computed, watch } from 'vue'
import { invoke } from '../ipc/invoke'
import { useSettingsStore } from './settings'

export const CHROME_TOKENS = [
  '--chrome-bg',
  '--chrome-surface',
  '--chrome-fg',
  '--chrome-fg-muted',
  '--chrome-border',
  '--chrome-accent',
  '--chrome-selection',
  '--chrome-hover',
] as const

export const CANVAS_TOKENS = [
  '--canvas-bg',
  '--canvas-fg',
  '--canvas-fg-muted',
  '--canvas-selection',
  '--canvas-error',
  '--canvas-grammar',
] as const

export interface ChromeTheme {
  id: string
  nameKey: string
  /** Dark or light; null for `system`, which follows the operating system. */
  isDark: boolean | null
  tokens: Record<(typeof CHROME_TOKENS)[number], string>
}

export interface CanvasTheme {
  id: string
  nameKey: string
  isDark: boolean
  tokens: Record<(typeof CANVAS_TOKENS)[number], string>
}

const camel = (id: string) => id.replace(/-([a-z])/g, (_m, c: string) => c.toUpperCase())

function chrome(id: string, isDark: boolean | null, values: string): ChromeTheme {
  const parts = values.split(' ')
  const tokens = Object.fromEntries(CHROME_TOKENS.map((name, i) => [name, parts[i]])) as ChromeTheme['tokens']
  return { id, nameKey: `theme.chrome.${camel(id)}`, isDark, tokens }
}

function canvas(id: string, isDark: boolean, values: string): CanvasTheme {
  const parts = values.split(' ')
  const tokens = Object.fromEntries(CANVAS_TOKENS.map((name, i) => [name, parts[i]])) as CanvasTheme['tokens']
  return { id, nameKey: `theme.canvas.${camel(id)}`, isDark, tokens }
}

// Token values in the order of CHROME_TOKENS: background, surface, text, muted text, border,
// accent, selection, hover.
export const CHROME_THEMES: readonly ChromeTheme[] = [
  chrome('system', null, '#f5f5f5 #ffffff #1a1a1a #6b6b6b #d4d4d4 #2E6A4A #BFE0CC #e8e8e8'),
  chrome('system-light', false, '#f5f5f5 #ffffff #1a1a1a #6b6b6b #d4d4d4 #2E6A4A #BFE0CC #e8e8e8'),
  chrome('system-dark', true, '#1c1c1e #2c2c2e #f2f2f7 #8e8e93 #3a3a3c #6FBF8F #2E5A43 #3a3a3c'),
  chrome('solarized-light', false, '#fdf6e3 #eee8d5 #657b83 #93a1a1 #d4cdb8 #268bd2 #eee8d5 #e5dfc8'),
  chrome('solarized-dark', true, '#002b36 #073642 #839496 #586e75 #0a3d4a #268bd2 #073642 #0a3d4a'),
  chrome('nord', true, '#2e3440 #3b4252 #d8dee9 #4c566a #434c5e #88c0d0 #434c5e #434c5e'),
  chrome('gruvbox-dark', true, '#282828 #3c3836 #ebdbb2 #a89984 #504945 #fabd2f #504945 #504945'),
  chrome('catppuccin-mocha', true, '#1e1e2e #313244 #cdd6f4 #a6adc8 #45475a #89b4fa #45475a #45475a'),
  chrome('catppuccin-latte', false, '#eff1f5 #ccd0da #4c4f69 #6c6f85 #bcc0cc #1e66f5 #bcc0cc #dce0e8'),
  chrome('rose-pine', true, '#191724 #1f1d2e #e0def4 #6e6a86 #26233a #31748f #26233a #26233a'),
  chrome('rose-pine-dawn', false, '#faf4ed #fffaf3 #575279 #9893a5 #f2e9e1 #286983 #f2e9e1 #ede8e1'),
  chrome('tokyo-night', true, '#1a1b26 #1f2335 #c0caf5 #565f89 #3b4261 #7aa2f7 #283457 #283457'),
  chrome('dracula', true, '#282a36 #44475a #f8f8f2 #6272a4 #44475a #bd93f9 #44475a #44475a'),
  chrome('high-contrast-dark', true, '#000000 #0a0a0a #ffffff #d0d0d0 #4a4a4a #ffff00 #1a5fb4 #1a1a1a'),
  chrome('high-contrast-light', false, '#ffffff #f0f0f0 #000000 #404040 #767676 #0000ee #ffff00 #e0e0e0'),
]

// Token values in the order of CANVAS_TOKENS: background, text, muted text, selection,
// spelling error, grammar.
export const CANVAS_THEMES: readonly CanvasTheme[] = [
  canvas('white', false, '#ffffff #1a1a1a #6b6b6b #b3d4fb #e53e3e #d97706'),
  canvas('sepia', false, '#fbf0d9 #5f4b32 #8c7355 #e8d5a3 #c0392b #b7770d'),
  canvas('night', true, '#1a1a1a #e8e8e8 #8e8e93 #2c4a6e #fc8181 #f6ad55'),
  canvas('parchment', false, '#f4ecd8 #433422 #7a6048 #e4d5b7 #c0392b #b7770d'),
]

/** The chrome theme of `id`; `system` for an id not in the table. */
export function chromeThemeById(id: string): ChromeTheme {
  return CHROME_THEMES.find((t) => t.id === id) ?? CHROME_THEMES[0]
}

/** The canvas theme of `id`; `white` for an id not in the table. */
export function canvasThemeById(id: string): CanvasTheme {
  return CANVAS_THEMES.find((t) => t.id === id) ?? CANVAS_THEMES[0]
}

/** The three bytes of a `#rrggbb` colour, or null for any other text. */
export function hexToRgb(text: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text.trim())
  if (!m) return null
  return [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)]
}

const DARK_QUERY = '(prefers-color-scheme: dark)'

function setScheme(root: HTMLElement, dark: boolean) {
  root.classList.toggle('dark', dark)
  root.style.setProperty('color-scheme', dark ? 'dark' : 'light')
}

/**
 * Colours the interface and the writing surface from the `chromeTheme` and `canvasTheme`
 * preferences. `system` leaves the style sheet's own colours in place and follows the
 * operating system's light or dark scheme, also when it changes later.
 */
export const useThemingStore = defineStore('theming', () => {
  const settings = useSettingsStore()
  const chromeTheme = computed(() => chromeThemeById(settings.prefs.chromeTheme))
  const canvasTheme = computed(() => canvasThemeById(settings.prefs.canvasTheme))
  let stopFollowingSystem: (() => void) | null = null

  /** Tells the native window the page's background, so no other colour shows while it paints. */
  function sendWindowBackground(root: HTMLElement) {
    const rgb = hexToRgb(getComputedStyle(root).getPropertyValue('--chrome-bg'))
    if (!rgb) return
    invoke('set_webview_background_cmd', { rgb }).catch(() => {})
  }

  function followSystem(root: HTMLElement) {
    if (typeof window.matchMedia !== 'function') {
      setScheme(root, false)
      return
    }
    const query = window.matchMedia(DARK_QUERY)
    const onChange = () => {
      setScheme(root, query.matches)
      sendWindowBackground(root)
    }
    query.addEventListener('change', onChange)
    stopFollowingSystem = () => query.removeEventListener('change', onChange)
    setScheme(root, query.matches)
  }

  function applyChrome() {
    if (typeof document === 'undefined') return
    const root = document.documentElement
    stopFollowingSystem?.()
    stopFollowingSystem = null
    const theme = chromeTheme.value
    if (theme.isDark === null) {
      for (const name of CHROME_TOKENS) root.style.removeProperty(name)
      followSystem(root)
    } else {
      for (const name of CHROME_TOKENS) root.style.setProperty(name, theme.tokens[name])
      setScheme(root, theme.isDark)
    }
    sendWindowBackground(root)
  }

  function applyCanvas() {
    if (typeof document === 'undefined') return
    const root = document.documentElement
    const theme = canvasTheme.value
    for (const name of CANVAS_TOKENS) root.style.setProperty(name, theme.tokens[name])
    root.classList.toggle('canvas-dark', theme.isDark)
  }

  function setChromeTheme(id: string) {
    settings.prefs.chromeTheme = id
  }

  function setCanvasTheme(id: string) {
    settings.prefs.canvasTheme = id
  }

  let started = false
  /** Applies both themes now and again whenever their preference changes. */
  function start() {
    applyChrome()
    applyCanvas()
    if (started) return
    started = true
    watch(() => chromeTheme.value.id, applyChrome, { flush: 'sync' })
    watch(() => canvasTheme.value.id, applyCanvas, { flush: 'sync' })
  }

  return { chromeTheme, canvasTheme, applyChrome, applyCanvas, setChromeTheme, setCanvasTheme, start }
})
