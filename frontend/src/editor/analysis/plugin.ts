// The writing-analysis marks as editor decorations: one scheduler per check, each run replacing
// its marks in the span it examined; hovering a mark lights up its group and shows a tooltip.
// Nothing is written into the document.
import { Extension, type AnyExtension } from '@tiptap/core'
import type { Node as ProseMirrorNode } from '@tiptap/pm/model'
import { Plugin, PluginKey, type EditorState } from '@tiptap/pm/state'
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view'
import { CHECK_NAMES, checkEnabled, runCheck, type AnalysisSettings, type CheckName } from './analyze'
import type { EngineCaches } from './caches'
import type { AnalysisMark, MarkKind } from './marks'
import { CHECK_DELAYS, CheckScheduler, type Request } from './scheduler'
import { buildTextModel, type ModelBlock, type TextModel } from './textModel'

export interface AnalysisOptions {
  settings(): AnalysisSettings
  language(): string
  engines: EngineCaches
  ignoredLemmas: ReadonlySet<string>
  ignoredRhymePairs: ReadonlySet<string>
  /** Calls `listener` when every check must run afresh (a setting, the language, engine data). */
  subscribe?(listener: (checks?: readonly CheckName[]) => void): () => void
  /** The tooltip's title and text for a mark. */
  tooltip(kind: MarkKind, params: Record<string, string | number>): { title: string; text: string }
  /** Delays per check in milliseconds (tests shorten them). */
  delays?: Partial<Record<CheckName, number>>
}

interface PluginState {
  decorations: DecorationSet
}

export const analysisKey = new PluginKey<PluginState>('writingAnalysis')

/** A document's text blocks with the document position of every UTF-16 unit. */
interface DocText {
  model: TextModel
  positions: number[][]
}

const blockCache = new WeakMap<ProseMirrorNode, { block: ModelBlock; local: number[] }>()

function blockOf(node: ProseMirrorNode): { block: ModelBlock; local: number[] } {
  let hit = blockCache.get(node)
  if (hit) return hit
  let text = ''
  const local: number[] = []
  let cursor = 1
  node.forEach((child) => {
    if (child.isText) {
      const t = child.text ?? ''
      for (let i = 0; i < t.length; i++) local.push(cursor + i)
      text += t
      cursor += t.length
    } else {
      local.push(cursor)
      text += child.type.name === 'hardBreak' ? '\n' : '\uFFFC'
      cursor += child.nodeSize
    }
  })
  local.push(cursor)
  const skipped = node.type.name === 'heading' || node.type.spec.code === true
  hit = { block: { text, skipped }, local }
  blockCache.set(node, hit)
  return hit
}

const docCache = new WeakMap<ProseMirrorNode, DocText>()

/** The text model of `doc` (blocks read again only where they changed). */
export function docText(doc: ProseMirrorNode): DocText {
  let hit = docCache.get(doc)
  if (hit) return hit
  const blocks: ModelBlock[] = []
  const positions: number[][] = []
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true
    const { block, local } = blockOf(node)
    blocks.push(block)
    positions.push(pos === 0 ? local : local.map((p) => p + pos))
    return false
  })
  hit = { model: buildTextModel(blocks), positions }
  docCache.set(doc, hit)
  return hit
}

/** The document position of a joined-text offset. */
function positionOf(text: DocText, offset: number, docSize: number): number {
  const starts = text.model.blockStarts
  if (starts.length === 0) return 0
  let lo = 0
  let hi = starts.length - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (starts[mid] <= offset) lo = mid
    else hi = mid - 1
  }
  const local = text.positions[lo]
  const i = offset - starts[lo]
  if (i >= local.length) return lo + 1 < starts.length ? text.positions[lo + 1][0] : docSize
  return local[Math.max(0, i)]
}

/** The joined-text offset of a document position (the nearest unit at or after it). */
function offsetOf(text: DocText, pos: number): number {
  const { positions } = text
  let lo = 0
  let hi = positions.length - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (positions[mid][0] <= pos) lo = mid
    else hi = mid - 1
  }
  const local = positions[lo]
  if (!local) return 0
  let i = 0
  while (i < local.length - 1 && local[i] < pos) i++
  return text.model.blockStarts[lo] + i
}

function decorationOf(mark: AnalysisMark, text: DocText, docSize: number, check: CheckName): Decoration | null {
  const from = positionOf(text, mark.from, docSize)
  const to = positionOf(text, mark.to, docSize)
  if (to <= from) return null
  return Decoration.inline(
    from,
    to,
    {
      class: mark.cls,
      'data-analysis-kind': mark.kind,
      'data-analysis-group': mark.group,
      'data-analysis-params': JSON.stringify(mark.params),
    },
    { check, group: mark.group, tooltip: { kind: mark.kind, params: mark.params } satisfies MarkTooltip },
  )
}

/** What a decoration's spec carries for the tooltip (grammar marks carry it too). */
export interface MarkTooltip {
  kind: MarkKind
  params: Record<string, string | number>
}

/**
 * Every mark drawn over the character at `pos` that has a tooltip, by any plugin of the editor,
 * the outermost first (the one starting first, then the longest).
 */
export function tooltipMarksAt(state: EditorState, pos: number): { from: number; to: number; group: string | null; tooltip: MarkTooltip }[] {
  const found: { from: number; to: number; group: string | null; tooltip: MarkTooltip }[] = []
  for (const plugin of state.plugins) {
    const source = plugin.props.decorations?.call(plugin, state)
    if (!(source instanceof DecorationSet)) continue
    for (const d of source.find(pos, pos + 1)) {
      const tooltip = (d.spec as { tooltip?: MarkTooltip }).tooltip
      if (!tooltip || d.from > pos || d.to <= pos) continue
      const group = (d.spec as { group?: unknown }).group
      found.push({ from: d.from, to: d.to, group: typeof group === 'string' ? group : null, tooltip })
    }
  }
  return found.sort((a, b) => a.from - b.from || b.to - a.to)
}

class AnalysisView {
  private readonly schedulers = new Map<CheckName, CheckScheduler>()
  private version = 0
  private destroyed = false
  private readonly unsubscribe: (() => void) | null
  private tooltipEl: HTMLElement | null = null
  private litGroups: string[] | null = null
  private tipKey = ''

  constructor(
    private readonly view: EditorView,
    private readonly options: AnalysisOptions,
  ) {
    for (const check of CHECK_NAMES) {
      const delay = options.delays?.[check] ?? CHECK_DELAYS[check]
      this.schedulers.set(
        check,
        new CheckScheduler(delay, (r) => this.run(check, r), () => this.view.composing),
      )
    }
    this.unsubscribe =
      options.subscribe?.((checks) => {
        const settings = options.settings()
        // A check switched off loses its marks at once; the others wait their usual pause.
        for (const c of checks ?? CHECK_NAMES) {
          this.schedulers.get(c)?.request({ full: true }, checkEnabled(c, settings) ? undefined : 0)
        }
      }) ?? null
    for (const s of this.schedulers.values()) s.request({ full: true })
    view.dom.addEventListener('mouseover', this.onOver)
    view.dom.addEventListener('mouseleave', this.hideTooltip)
    // A click or a menu on the word takes the tooltip's place.
    view.dom.addEventListener('mousedown', this.hideTooltip)
    view.dom.addEventListener('contextmenu', this.hideTooltip)
    window.addEventListener('scroll', this.hideTooltip, true)
  }

  update(view: EditorView, previous: EditorState) {
    const before = previous.doc
    const after = view.state.doc
    if (before.eq(after)) return
    this.version++
    const start = before.content.findDiffStart(after.content)
    const end = before.content.findDiffEnd(after.content)
    if (start === null || !end) return
    // findDiffEnd can overlap the start when the same text repeats around the change.
    const endA = Math.max(end.a, start)
    const endB = Math.max(end.b, start)
    const mapPos = (pos: number, assoc: -1 | 1) =>
      pos <= start ? pos : pos >= endA ? pos + (endB - endA) : assoc < 0 ? start : endB
    for (const s of this.schedulers.values()) {
      s.map(mapPos)
      s.request({ full: false, from: start, to: endB })
    }
    // Not from inside this update: hiding dispatches a transaction.
    if (this.tooltipEl || this.litGroups) queueMicrotask(this.hideTooltip)
  }

  destroy() {
    this.destroyed = true
    for (const s of this.schedulers.values()) s.stop()
    this.unsubscribe?.()
    this.view.dom.removeEventListener('mouseover', this.onOver)
    this.view.dom.removeEventListener('mouseleave', this.hideTooltip)
    this.view.dom.removeEventListener('mousedown', this.hideTooltip)
    this.view.dom.removeEventListener('contextmenu', this.hideTooltip)
    window.removeEventListener('scroll', this.hideTooltip, true)
    this.hideTooltip()
  }

  private async run(check: CheckName, request: Request): Promise<boolean> {
    if (this.destroyed) return true
    const settings = this.options.settings()
    if (!checkEnabled(check, settings)) {
      this.replace(check, null, [])
      return true
    }
    const version = this.version
    const lang = this.options.language()
    const doc = this.view.state.doc
    const text = docText(doc)
    const changed = request.full
      ? null
      : { from: offsetOf(text, request.from), to: offsetOf(text, request.to) }
    const result = await runCheck(check, {
      model: text.model,
      lang,
      settings,
      engines: this.options.engines,
      ignoredLemmas: this.options.ignoredLemmas,
      ignoredRhymePairs: this.options.ignoredRhymePairs,
      changed,
    })
    if (this.destroyed) return true
    // The text, the language or a switch changed while the engines answered: the next run draws.
    if (version !== this.version || lang !== this.options.language() || !checkEnabled(check, this.options.settings())) {
      return false
    }
    const size = doc.content.size
    const decorations = result.marks
      .map((m) => decorationOf(m, text, size, check))
      .filter((d): d is Decoration => d !== null)
    const span = result.span
      ? { from: positionOf(text, result.span.from, size), to: result.span.to >= Number.MAX_SAFE_INTEGER ? size + 1 : positionOf(text, result.span.to, size) }
      : null
    this.replace(check, span, decorations)
    return true
  }

  private replace(check: CheckName, span: { from: number; to: number } | null, decorations: Decoration[]) {
    const current = analysisKey.getState(this.view.state)?.decorations ?? DecorationSet.empty
    const old = current.find(span?.from, span?.to, (spec) => spec.check === check)
    const gone = span ? old.filter((d) => d.from >= span.from && d.from < span.to) : old
    if (gone.length === 0 && decorations.length === 0) return
    const next = current.remove(gone).add(this.view.state.doc, decorations)
    this.view.dispatch(this.view.state.tr.setMeta(analysisKey, { decorations: next }).setMeta('addToHistory', false))
  }

  private readonly onOver = (event: Event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-analysis-group]') : null
    let marks: ReturnType<typeof tooltipMarksAt> = []
    if (target && this.view.dom.contains(target)) {
      try {
        marks = tooltipMarksAt(this.view.state, this.view.posAtDOM(target, 0))
      } catch {
        marks = []
      }
    }
    if (marks.length === 0) {
      this.hideTooltip()
      return
    }
    // Overlapping marks draw as one stretch of text: the tooltip names every one of them.
    const key = marks.map((m) => `${m.from}:${m.to}:${m.tooltip.kind}`).join(' ')
    if (key === this.tipKey && this.tooltipEl) return
    this.hideTooltip()
    this.light([...new Set(marks.map((m) => m.group).filter((g): g is string => g !== null))])
    const tip = document.createElement('div')
    tip.className = 'analysis-tooltip'
    tip.setAttribute('role', 'tooltip')
    tip.setAttribute('data-testid', 'analysis-tooltip')
    for (const mark of marks) {
      const { title, text } = this.options.tooltip(mark.tooltip.kind, mark.tooltip.params)
      const item = document.createElement('div')
      item.className = 'analysis-tooltip-item'
      item.setAttribute('data-testid', 'analysis-tooltip-item')
      item.setAttribute('data-analysis-kind', mark.tooltip.kind)
      const strong = document.createElement('strong')
      strong.textContent = title
      const body = document.createElement('div')
      body.textContent = text
      item.append(strong, body)
      tip.append(item)
    }
    document.body.appendChild(tip)
    const rect = target!.getBoundingClientRect()
    const height = tip.offsetHeight
    tip.style.left = `${Math.max(4, Math.min(rect.left, window.innerWidth - tip.offsetWidth - 4))}px`
    tip.style.top = `${Math.max(4, rect.top - height - 6)}px`
    this.tooltipEl = tip
    this.tipKey = key
  }

  /** Lights up every mark of `groups` (null: none), as decorations so the editor keeps them. */
  private light(groups: string[] | null) {
    if (this.destroyed) return
    const next = groups && groups.length > 0 ? groups : null
    if ((next?.join('\n') ?? null) === (this.litGroups?.join('\n') ?? null)) return
    this.litGroups = next
    this.view.dispatch(this.view.state.tr.setMeta(cohighlightKey, next).setMeta('addToHistory', false))
  }

  private readonly hideTooltip = () => {
    this.light(null)
    this.tooltipEl?.remove()
    this.tooltipEl = null
    this.tipKey = ''
  }
}

/** The marks drawn now, in document order (for the context menu and tests). */
export function analysisMarksAt(state: EditorState, pos: number): { from: number; to: number; check: CheckName; group: string }[] {
  const set = analysisKey.getState(state)?.decorations
  if (!set) return []
  return set
    .find(pos, pos)
    .filter((d) => d.from <= pos && pos <= d.to)
    .map((d) => ({ from: d.from, to: d.to, check: d.spec.check as CheckName, group: String(d.spec.group) }))
}

export const cohighlightKey = new PluginKey<string[] | null>('writingAnalysisHover')

/** Lights up the marks of the hovered groups. */
function cohighlightPlugin(): Plugin<string[] | null> {
  return new Plugin<string[] | null>({
    key: cohighlightKey,
    state: {
      init: () => null,
      apply: (tr, value) => {
        const next = tr.getMeta(cohighlightKey) as string[] | null | undefined
        return next !== undefined ? next : value
      },
    },
    props: {
      decorations(state) {
        const groups = cohighlightKey.getState(state)
        const marks = analysisKey.getState(state)?.decorations
        if (!groups || !marks) return null
        const lit = marks
          .find(undefined, undefined, (spec) => groups.includes(spec.group as string))
          .map((d) => Decoration.inline(d.from, d.to, { class: 'analysis-cohighlight' }))
        return DecorationSet.create(state.doc, lit)
      },
    },
  })
}

export function analysisPlugin(options: AnalysisOptions): Plugin<PluginState> {
  return new Plugin<PluginState>({
    key: analysisKey,
    state: {
      init: () => ({ decorations: DecorationSet.empty }),
      apply(tr, value) {
        const next = tr.getMeta(analysisKey) as PluginState | undefined
        if (next) return next
        return tr.docChanged ? { decorations: value.decorations.map(tr.mapping, tr.doc) } : value
      },
    },
    props: {
      decorations: (state) => analysisKey.getState(state)?.decorations,
    },
    view: (view) => new AnalysisView(view, options),
  })
}

export function analysisExtension(options: AnalysisOptions): AnyExtension {
  return Extension.create({
    name: 'writingAnalysis',
    addProseMirrorPlugins: () => [analysisPlugin(options), cohighlightPlugin()],
  })
}
