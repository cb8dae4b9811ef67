// A jsdom page for benchmarks that run the editor in node: its globals put in place before the
// editor loads, and the layout answers jsdom cannot give (ProseMirror asks for rectangles when it
// scrolls the selection).
import { createRequire } from 'node:module'
import { join } from 'node:path'

export function installPage(frontendDir: string): void {
  const requireFromFrontend = createRequire(join(frontendDir, 'package.json'))
  const { JSDOM } = requireFromFrontend('jsdom') as typeof import('jsdom')
  const dom = new JSDOM('<!doctype html><html><body></body></html>', { pretendToBeVisual: true })
  const g = globalThis as Record<string, unknown>
  for (const key of ['window', 'document', 'navigator', 'Node', 'Element', 'HTMLElement', 'Text', 'DocumentFragment',
    'MutationObserver', 'getComputedStyle', 'requestAnimationFrame', 'cancelAnimationFrame', 'DOMParser', 'Range',
    'Selection', 'ClipboardEvent', 'DragEvent', 'KeyboardEvent', 'MouseEvent', 'InputEvent', 'Event', 'CustomEvent', 'CSS']) {
    if (!(key in g) || g[key] === undefined) g[key] = (dom.window as unknown as Record<string, unknown>)[key]
  }
  const w = dom.window as unknown as { Range: { prototype: Record<string, unknown> }; Element: { prototype: Record<string, unknown> } }
  const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON() {} })
  w.Range.prototype.getBoundingClientRect = rect
  w.Range.prototype.getClientRects = () => []
  w.Element.prototype.scrollIntoView = () => {}
}
