// The stretch of a document in and near what its view shows: the top-level blocks on screen and
// those within a few screen heights above and below them. Blocks stand one under the other, so a
// few box reads (a binary search) find them however long the text is. Marks are drawn only over
// this stretch: a long chapter keeps every mark in its editor state, but the page holds only the
// elements the writer can see or soon will.
import type { Transaction } from '@tiptap/pm/state'
import type { EditorView } from '@tiptap/pm/view'

export interface Stretch {
  from: number
  to: number
}

/** The band of the window (client coordinates) through which the view is seen, or null when none of it is. */
export function shownBand(view: EditorView): { top: number; bottom: number } | null {
  const dom = view.dom as HTMLElement
  if (!dom.isConnected || dom.getClientRects().length === 0) return null
  let top = 0
  let bottom = window.innerHeight
  // Every box that clips what it holds narrows the band: the scroller, the panes around it.
  for (let el = dom.parentElement; el && el !== document.documentElement; el = el.parentElement) {
    if (getComputedStyle(el).overflowY === 'visible') continue
    const r = el.getBoundingClientRect()
    top = Math.max(top, r.top)
    bottom = Math.min(bottom, r.bottom)
  }
  return bottom > top ? { top, bottom } : null
}

/** The first index in [0, n) for which `past` holds (it holds for every later one), or n. */
function firstPast(n: number, past: (i: number) => boolean): number {
  let lo = 0
  let hi = n
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (past(mid)) hi = mid
    else lo = mid + 1
  }
  return lo
}

/** Where the top-level node drawn as `el` starts and ends, or null when `el` draws none. */
function blockStretch(view: EditorView, el: Element): Stretch | null {
  let inside: number
  try {
    inside = view.posAtDOM(el, 0)
  } catch {
    // Only an element outside the editor's own drawing has no position; such an element bounds
    // nothing, and the stretch is found again at the next scroll or resize.
    return null
  }
  const doc = view.state.doc
  if (inside < 0 || inside > doc.content.size) return null
  const $p = doc.resolve(inside)
  if ($p.depth >= 1) return { from: $p.before(1), to: $p.after(1) }
  return { from: inside, to: inside + ($p.nodeAfter?.nodeSize ?? 0) }
}

/**
 * The blocks that are on screen or within `reach` screen heights of it, as document positions;
 * null when the view is not laid out or not seen (a hidden tab, a page not shown yet).
 */
export function nearStretch(view: EditorView, reach: number): Stretch | null {
  const band = shownBand(view)
  if (!band) return null
  const blocks = view.dom.children
  const n = blocks.length
  if (n === 0) return null
  const height = band.bottom - band.top
  const top = band.top - reach * height
  const bottom = band.bottom + reach * height
  const rect = (i: number) => blocks[i].getBoundingClientRect()
  const first = Math.min(n - 1, firstPast(n, (i) => rect(i).bottom > top))
  const last = Math.max(first, firstPast(n, (i) => rect(i).top >= bottom) - 1)
  const a = blockStretch(view, blocks[first])
  const b = blockStretch(view, blocks[last])
  if (!a || !b) return null
  return { from: a.from, to: Math.max(a.to, b.to) }
}

export function covers(outer: Stretch, inner: Stretch): boolean {
  return outer.from <= inner.from && outer.to >= inner.to
}

// What is drawn reaches this many screen heights beyond the view; it is drawn again once the view
// comes within NEEDED_REACH of its edge, or once it holds over SHRINK_FACTOR times what it would.
export const DRAWN_REACH = 2
const NEEDED_REACH = 1
const SHRINK_FACTOR = 3
// While the view is composing text, what is drawn waits this long and tries again.
const COMPOSING_RETRY_MS = 200

/** A plugin drawing over the stretch near the view: what it draws over now, and how a transaction tells it a new one. */
export interface NearClient {
  /** The stretch drawn now, null before the first. */
  drawn(): Stretch | null
  /** Sets on `tr` what makes the plugin draw over `near`. */
  draw(tr: Transaction, near: Stretch): void
}

/**
 * Follows the view's scrolling and size (on a frame at most) for every plugin that draws near the
 * view, and gives a plugin a new stretch whenever the one it draws over no longer reaches far
 * enough past what the view shows, or reaches much too far. Plugins that need one at the same
 * time get it in one transaction, so the view is drawn again once.
 */
class NearWatch {
  private frame = 0
  private retry: ReturnType<typeof setTimeout> | null = null
  private readonly resize: ResizeObserver | null
  readonly clients = new Set<NearClient>()

  constructor(private readonly view: EditorView) {
    window.addEventListener('scroll', this.schedule, true)
    window.addEventListener('resize', this.schedule)
    // The view's own size changes as text comes and goes, as its pane narrows, as its tab is shown.
    this.resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(this.schedule)
    this.resize?.observe(view.dom)
  }

  destroy() {
    window.removeEventListener('scroll', this.schedule, true)
    window.removeEventListener('resize', this.schedule)
    this.resize?.disconnect()
    if (this.frame) cancelAnimationFrame(this.frame)
    if (this.retry) clearTimeout(this.retry)
    this.frame = 0
    this.retry = null
  }

  readonly schedule = () => {
    if (this.frame || this.clients.size === 0 || typeof requestAnimationFrame === 'undefined') return
    this.frame = requestAnimationFrame(() => {
      this.frame = 0
      this.check()
    })
  }

  private check() {
    if (this.clients.size === 0 || this.view.isDestroyed) return
    if (this.view.composing) {
      if (!this.retry) {
        this.retry = setTimeout(() => {
          this.retry = null
          this.schedule()
        }, COMPOSING_RETRY_MS)
      }
      return
    }
    const needed = nearStretch(this.view, NEEDED_REACH)
    if (!needed) return
    let wanted: Stretch | null | undefined
    const wantedNow = () => (wanted === undefined ? (wanted = nearStretch(this.view, DRAWN_REACH)) : wanted)
    const tr = this.view.state.tr
    let drawn = false
    for (const client of this.clients) {
      const current = client.drawn()
      const reaches = current !== null && covers(current, needed)
      const want = wantedNow()
      if (!want) return
      if (reaches && current.to - current.from <= SHRINK_FACTOR * (want.to - want.from)) continue
      client.draw(tr, want)
      drawn = true
    }
    if (drawn) this.view.dispatch(tr.setMeta('addToHistory', false))
  }
}

const watches = new WeakMap<EditorView, NearWatch>()

/** Draws `client` over the stretch near `view` from now on; answers what stops it. */
export function watchNear(view: EditorView, client: NearClient): () => void {
  let watch = watches.get(view)
  if (!watch) {
    watch = new NearWatch(view)
    watches.set(view, watch)
  }
  watch.clients.add(client)
  watch.schedule()
  const owner = watch
  return () => {
    owner.clients.delete(client)
    if (owner.clients.size > 0) return
    owner.destroy()
    if (watches.get(view) === owner) watches.delete(view)
  }
}
