// One plugin shape for the marks a checker draws over the text (spelling, grammar, the writing
// analysis): the marks live in the plugin's state as decorations mapped through every edit; a
// change records the range it touched and each of the checker's lanes runs after its own pause,
// off the keystroke, and replaces its marks in the span it examined. Only the marks in and near
// what the view shows are drawn; what reads marks reads them all from the state. Nothing is
// written into the document.
import { Extension, type AnyExtension } from '@tiptap/core'
import type { Node as ProseMirrorNode } from '@tiptap/pm/model'
import { Plugin, PluginKey, type EditorState } from '@tiptap/pm/state'
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view'
import { CheckScheduler, type Request } from './analysis/scheduler'
import { watchNear, type Stretch } from './nearView'

export interface CheckerState {
  /** Every mark the checker found, mapped through each edit. */
  decorations: DecorationSet
  /** The marks drawn: those of `decorations` over `near` (the same set when that holds them all). */
  drawn: DecorationSet
  /** The stretch of the document in and near the view, mapped through each edit; null before the view is measured. */
  near: Stretch | null
}

/**
 * What a transaction tells the plugin: the checker's new marks, or the stretch to draw them over.
 * New marks may say which marks left and came in, so that the drawn part changes by those alone.
 */
type CheckerMeta = { decorations: DecorationSet; removed?: Decoration[]; added?: Decoration[] } | { near: Stretch }

// Before the view is measured (not laid out yet, or never, as in a page without layout), marks
// are drawn this many positions either side of the selection.
const UNMEASURED_REACH = 20000

/** The stretch drawn over: `near`, or around `head` while `near` is null; null when that is the whole document. */
function drawnStretch(near: Stretch | null, doc: ProseMirrorNode, head: number): Stretch | null {
  const size = doc.content.size
  const from = Math.max(0, near ? near.from : head - UNMEASURED_REACH)
  const to = Math.min(size, near ? near.to : head + UNMEASURED_REACH)
  return from <= 0 && to >= size ? null : { from, to }
}

/** The part of `all` drawn over `near` (around `head` while `near` is null). */
function drawnPart(all: DecorationSet, near: Stretch | null, doc: ProseMirrorNode, head: number): DecorationSet {
  const stretch = drawnStretch(near, doc, head)
  return stretch ? DecorationSet.create(doc, all.find(stretch.from, stretch.to)) : all
}

/**
 * The drawn part after `removed` left the marks and `added` came in, made from the part drawn so
 * far over the same stretch: the blocks whose marks stayed keep the same sets, so the view passes
 * over them without comparing their marks one by one, and draws again only where marks changed.
 */
function drawnAfter(drawn: DecorationSet, stretch: Stretch, doc: ProseMirrorNode, removed: Decoration[], added: Decoration[]): DecorationSet {
  // The marks find() would give for the stretch: those that reach into it or touch it.
  const inside = added.filter((d) => d.from <= stretch.to && d.to >= stretch.from)
  return drawn.remove(removed).add(doc, inside)
}

const checkerPlugins = new WeakSet<Plugin>()

/** Every mark of `plugin` when it is a checker's, drawn or not; undefined for any other plugin. */
export function checkerMarksOf(plugin: Plugin, state: EditorState): DecorationSet | undefined {
  return checkerPlugins.has(plugin) ? (plugin.getState(state) as CheckerState | undefined)?.decorations : undefined
}

/** A lane's answer: its marks and the span (document positions) they replace, null for all. */
export interface CheckerDraw {
  decorations: Decoration[]
  span: { from: number; to: number } | null
  /** What of the request is still to be done (a long text is checked a stretch at a time). */
  rest?: Request
}

export interface CheckerRun {
  view: EditorView
  lane: string
  request: Request
  /** True once the text changed after the run started. */
  stale(): boolean
}

export interface Checker {
  key: PluginKey<CheckerState>
  /** The checks that run apart from each other, each after its own pause (milliseconds). */
  lanes: readonly { name: string; delay: number }[]
  /** Runs one lane: its marks, or 'stale' when what it read changed meanwhile (it runs again). */
  run(run: CheckerRun): Promise<CheckerDraw | 'stale'>
  /**
   * Wires the checker to what makes it run afresh over the whole text: `again` runs the lanes
   * named (every lane when none), after the pause `delay` gives for a lane (its own when undefined).
   */
  subscribe?(again: (lanes?: readonly string[], delay?: (lane: string) => number | undefined) => void): (() => void) | null
  /** More behaviour of the view (tooltips); `changed` is called after each change of the text. */
  attach?(view: EditorView): { changed?(): void; destroy(): void }
}

/** Where two documents differ: from `start` to `endA` in the one before, to `endB` in the one after. */
interface ChangedRange {
  start: number
  endA: number
  endB: number
}

// The checkers of one editor each ask where the same edit changed the text, one after another:
// the last answer is kept (each search walks the document's top-level blocks), and only it, so
// no older document stays held.
let lastChange: { before: ProseMirrorNode; after: ProseMirrorNode; change: ChangedRange | null } | null = null

/** Where `after` differs from `before`, or null when they hold the same content. */
function changedRange(before: ProseMirrorNode, after: ProseMirrorNode): ChangedRange | null {
  if (lastChange && lastChange.before === before && lastChange.after === after) return lastChange.change
  let change: ChangedRange | null = null
  const start = before.content.findDiffStart(after.content)
  const end = start === null ? null : before.content.findDiffEnd(after.content)
  // findDiffEnd can overlap the start when the same text repeats around the change.
  if (start !== null && end) change = { start, endA: Math.max(end.a, start), endB: Math.max(end.b, start) }
  lastChange = { before, after, change }
  return change
}

class CheckerView {
  private readonly lanes = new Map<string, CheckScheduler>()
  private version = 0
  private destroyed = false
  private readonly unsubscribe: (() => void) | null
  private readonly extra: { changed?(): void; destroy(): void } | null
  private readonly unwatch: () => void

  constructor(
    private readonly view: EditorView,
    private readonly checker: Checker,
  ) {
    for (const { name, delay } of checker.lanes) {
      this.lanes.set(name, new CheckScheduler(delay, (r) => this.run(name, r), () => this.view.composing))
    }
    this.unsubscribe =
      checker.subscribe?.((names, delay) => {
        for (const name of names ?? [...this.lanes.keys()]) this.lanes.get(name)?.request({ full: true }, delay?.(name))
      }) ?? null
    for (const s of this.lanes.values()) s.request({ full: true })
    this.extra = checker.attach?.(view) ?? null
    this.unwatch = watchNear(view, {
      drawn: () => this.checker.key.getState(this.view.state)?.near ?? null,
      draw: (tr, near) => tr.setMeta(this.checker.key, { near } satisfies CheckerMeta),
    })
  }

  update(view: EditorView, previous: EditorState) {
    const before = previous.doc
    const after = view.state.doc
    if (before === after) return
    const change = changedRange(before, after)
    if (!change) {
      // Only the document node's own markup changed: the text did not, but a run under way is stale.
      if (!before.eq(after)) this.version++
      return
    }
    this.version++
    const { start, endA, endB } = change
    const mapPos = (pos: number, assoc: -1 | 1) =>
      pos <= start ? pos : pos >= endA ? pos + (endB - endA) : assoc < 0 ? start : endB
    for (const s of this.lanes.values()) {
      s.map(mapPos)
      s.request({ full: false, from: start, to: endB })
    }
    this.extra?.changed?.()
  }

  destroy() {
    this.destroyed = true
    // The kept answer may hold this editor's documents; it is only a shortcut.
    lastChange = null
    this.unwatch()
    for (const s of this.lanes.values()) s.stop()
    this.unsubscribe?.()
    this.extra?.destroy()
  }

  private async run(lane: string, request: Request): Promise<boolean | Request> {
    if (this.destroyed) return true
    const version = this.version
    const answer = await this.checker.run({ view: this.view, lane, request, stale: () => this.destroyed || version !== this.version })
    if (this.destroyed) return true
    if (answer === 'stale' || version !== this.version) return false
    this.replace(lane, answer.span, answer.decorations)
    return answer.rest ?? true
  }

  private replace(lane: string, span: { from: number; to: number } | null, decorations: Decoration[]) {
    const current = this.checker.key.getState(this.view.state)?.decorations ?? DecorationSet.empty
    const old = current.find(span?.from, span?.to, (spec) => spec.check === lane)
    const gone = span ? old.filter((d) => d.from >= span.from && d.from < span.to) : old
    // A mark the run finds again where it is drawn stays as it is: only what changed leaves and
    // comes in, and a run that finds every mark as drawn changes nothing. Each replaced set is
    // compared and drawn again by the view, and a mark drawn afresh rewrites its text's DOM.
    const drawn = new Map<string, Decoration[]>()
    for (const d of gone) {
      const key = markKey(d)
      const same = drawn.get(key)
      if (same) same.push(d)
      else drawn.set(key, [d])
    }
    const added: Decoration[] = []
    for (const d of decorations) {
      const same = drawn.get(markKey(d))
      if (same && same.length > 0) same.pop()
      else added.push(d)
    }
    const removed = [...drawn.values()].flat()
    if (removed.length === 0 && added.length === 0) return
    // The set's remove and add empty the arrays they are given: the drawn part gets copies.
    const meta: CheckerMeta = { removed: [...removed], added: [...added], decorations: current.remove(removed).add(this.view.state.doc, added) }
    this.view.dispatch(this.view.state.tr.setMeta(this.checker.key, meta).setMeta('addToHistory', false))
  }
}

/** How many block answers a checker keeps per editor: a long book has thousands of blocks, but not without bound. */
export const BLOCK_ANSWER_LIMIT = 20000

/**
 * The answers a checker keeps per language and block text, so a change re-checks only the
 * blocks it touched (and inserted or removed blocks move no answers). They belong to one editor.
 */
export class BlockAnswers<T> {
  private readonly kept = new Map<string, T>()
  private forgotten = 0

  constructor(private readonly limit = BLOCK_ANSWER_LIMIT) {}

  private static key(lang: string, text: string): string {
    return `${lang}\u0000${text}`
  }

  has(lang: string, text: string): boolean {
    return this.kept.has(BlockAnswers.key(lang, text))
  }

  get(lang: string, text: string): T | undefined {
    return this.kept.get(BlockAnswers.key(lang, text))
  }

  /** Keeps one answer per block text; when they would pass the limit, every older answer is forgotten first. */
  keep(lang: string, answers: readonly (readonly [text: string, answer: T])[]): void {
    if (this.kept.size + answers.length > this.limit) this.clear()
    for (const [text, answer] of answers) this.kept.set(BlockAnswers.key(lang, text), answer)
  }

  clear(): void {
    this.kept.clear()
    this.forgotten++
  }

  /**
   * Grows each time the answers are forgotten. An answer read while it stays the same is still
   * the one kept for its text: a text's answer is only ever replaced after it was forgotten.
   */
  get generation(): number {
    return this.forgotten
  }
}

/** A checker of one lane that keeps its answers per block (spelling, grammar). */
export interface BlockCheckerOptions<T> {
  key: PluginKey<CheckerState>
  lane: string
  /** The pause after the last change before the lane runs (milliseconds). */
  delay: number
  /**
   * Calls `listener` when the marks must be drawn again at once: from the kept answers, or
   * with `recheck` after forgetting them, so that every block is checked afresh.
   */
  subscribe?(listener: (recheck: boolean) => void): () => void
  /** Runs the lane over the text with the answers kept so far. */
  run(run: CheckerRun, answers: BlockAnswers<T>): Promise<CheckerDraw | 'stale'>
  /** How many answers are kept (default BLOCK_ANSWER_LIMIT). */
  limit?: number
}

/** The checker of `options`, with its own kept answers. */
export function blockChecker<T>(options: BlockCheckerOptions<T>): Checker {
  const answers = new BlockAnswers<T>(options.limit)
  return {
    key: options.key,
    lanes: [{ name: options.lane, delay: options.delay }],
    subscribe: (again) =>
      options.subscribe?.((recheck) => {
        if (recheck) answers.clear()
        again(undefined, () => 0)
      }) ?? null,
    run: (run) => options.run(run, answers),
  }
}

/**
 * An inline mark of lane `lane`: its decoration data names the lane so each run replaces its own, and
 * holds the attributes so that a mark found again is known for the one drawn.
 */
export function checkerMark(lane: string, from: number, to: number, attrs: Record<string, string>, spec: Record<string, unknown>): Decoration {
  return Decoration.inline(from, to, attrs, checkerMarkSpec(lane, attrs, spec))
}

/**
 * The decoration data of a mark of lane `lane` drawn with `attrs`: a checker that draws the same
 * mark again may hand the same data to `Decoration.inline` (with the same `attrs`), so that telling
 * it apart from the mark drawn reads its text only once.
 */
export function checkerMarkSpec(lane: string, attrs: Record<string, string>, spec: Record<string, unknown>): Record<string, unknown> {
  return { ...spec, check: lane, attrs }
}

// The text of each mark's data, read once per data object (the marks of a set and their copies share it).
const specTexts = new WeakMap<object, string>()

/** What tells two marks apart: where they lie, how they are drawn and what they carry. */
function markKey(d: Decoration): string {
  const spec = d.spec as object
  let text = specTexts.get(spec)
  if (text === undefined) specTexts.set(spec, (text = JSON.stringify(spec)))
  return `${d.from}:${d.to}:${text}`
}

/** The plugin drawing `checker`'s marks. */
export function checkerPlugin(checker: Checker): Plugin<CheckerState> {
  const plugin = new Plugin<CheckerState>({
    key: checker.key,
    state: {
      init: () => ({ decorations: DecorationSet.empty, drawn: DecorationSet.empty, near: null }),
      apply(tr, value, _before, state) {
        const meta = tr.getMeta(checker.key) as CheckerMeta | undefined
        if (!meta && !tr.docChanged) return value
        let { decorations, drawn, near } = value
        if (tr.docChanged) {
          const whole = drawn === decorations
          decorations = decorations.map(tr.mapping, tr.doc)
          drawn = whole ? decorations : drawn.map(tr.mapping, tr.doc)
          if (near) near = { from: tr.mapping.map(near.from, -1), to: tr.mapping.map(near.to, 1) }
        }
        if (meta) {
          if ('decorations' in meta) {
            const before = decorations
            decorations = meta.decorations
            const stretch = drawnStretch(near, tr.doc, state.selection.head)
            // Only a measured stretch stays where it was drawn: around the selection it follows the selection.
            if (stretch && near && drawn !== before && meta.removed && meta.added) {
              drawn = drawnAfter(drawn, stretch, tr.doc, meta.removed, meta.added)
            } else drawn = stretch ? DecorationSet.create(tr.doc, decorations.find(stretch.from, stretch.to)) : decorations
          } else {
            near = meta.near
            drawn = drawnPart(decorations, near, tr.doc, state.selection.head)
          }
        }
        return { decorations, drawn, near }
      },
    },
    props: {
      decorations: (state) => checker.key.getState(state)?.drawn,
    },
    view: (view) => new CheckerView(view, checker),
  })
  checkerPlugins.add(plugin)
  return plugin
}

/** The checker's marks as an editor extension, with any more plugins it needs. */
export function checkerExtension(name: string, checker: Checker, more: () => Plugin[] = () => []): AnyExtension {
  return Extension.create({
    name,
    addProseMirrorPlugins: () => [checkerPlugin(checker), ...more()],
  })
}
