// The writing-analysis marks as editor decorations: a checker with one lane per check, each run
// replacing its marks in the span it examined (a long text a stretch at a time); hovering a mark
// lights up its group and shows a tooltip. Nothing is written into the document.
import type { AnyExtension } from '@tiptap/core'
import type { Node as ProseMirrorNode } from '@tiptap/pm/model'
import { Plugin, PluginKey, type EditorState } from '@tiptap/pm/state'
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view'
import { checkerExtension, checkerMark, checkerMarksOf, checkerPlugin, type Checker, type CheckerDraw, type CheckerState } from '../checker'
import { blockUnits, forEachTextBlock } from '../textBlocks'
import { CHECK_NAMES, StaleRun, checkEnabled, runCheck, type AnalysisSettings, type CheckName } from './analyze'
import type { EngineCaches } from './caches'
import type { AnalysisMark, MarkKind } from './marks'
import { CHECK_DELAYS, type Request } from './scheduler'
import { cutBlocks, lazyTextModel, type ModelBlock, type TextModel } from './textModel'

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
  /** The length of the stretch of text one run checks (tests shorten it). */
  stretchUnits?: number
}

export const analysisKey = new PluginKey<CheckerState>('writingAnalysis')

/** A document's text blocks, each with its position and the offset of each UTF-16 unit from it. */
interface DocText {
  model: TextModel
  /** The position of each block node. */
  blockPos: number[]
  /** Per block, the offset from its position of each unit, with one more for the end. */
  local: number[][]
}

const blockCache = new WeakMap<ProseMirrorNode, ModelBlock>()

function blockOf(node: ProseMirrorNode): ModelBlock {
  let hit = blockCache.get(node)
  if (hit) return hit
  const skipped = node.type.name === 'heading' || node.type.spec.code === true
  hit = { text: blockUnits(node).text, skipped }
  blockCache.set(node, hit)
  return hit
}

const docCache = new WeakMap<ProseMirrorNode, DocText>()

/** The text model of `doc` (blocks read again only where they changed). */
export function docText(doc: ProseMirrorNode): DocText {
  let hit = docCache.get(doc)
  if (hit) return hit
  const blocks: ModelBlock[] = []
  const blockPos: number[] = []
  const local: number[][] = []
  forEachTextBlock(doc, (node, pos, units) => {
    blocks.push(blockOf(node))
    blockPos.push(pos)
    local.push(units.local)
  })
  hit = { model: lazyTextModel(blocks), blockPos, local }
  docCache.set(doc, hit)
  return hit
}

/** The document position of unit `i` of block `block`. */
export function unitPosition(text: DocText, block: number, i: number): number | undefined {
  const at = text.local[block]?.[i]
  return at === undefined ? undefined : at + text.blockPos[block]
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
  const local = text.local[lo]
  const i = offset - starts[lo]
  if (i >= local.length) return lo + 1 < starts.length ? text.local[lo + 1][0] + text.blockPos[lo + 1] : docSize
  return local[Math.max(0, i)] + text.blockPos[lo]
}

/** The joined-text offset of a document position (the nearest unit at or after it). */
function offsetOf(text: DocText, pos: number): number {
  const { local: blocks, blockPos } = text
  let lo = 0
  let hi = blocks.length - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (blocks[mid][0] + blockPos[mid] <= pos) lo = mid
    else hi = mid - 1
  }
  const local = blocks[lo]
  if (!local) return 0
  const target = pos - blockPos[lo]
  let i = 0
  while (i < local.length - 1 && local[i] < target) i++
  return text.model.blockStarts[lo] + i
}

function decorationOf(mark: AnalysisMark, text: DocText, docSize: number, check: CheckName): Decoration | null {
  const from = positionOf(text, mark.from, docSize)
  const to = positionOf(text, mark.to, docSize)
  if (to <= from) return null
  return checkerMark(
    check,
    from,
    to,
    {
      class: mark.cls,
      'data-analysis-kind': mark.kind,
      'data-analysis-group': mark.group,
      'data-analysis-params': JSON.stringify(mark.params),
    },
    { group: mark.group, tooltip: { kind: mark.kind, params: mark.params } satisfies MarkTooltip },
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
    // A checker draws only the marks near the view: its state holds them all.
    const source = checkerMarksOf(plugin, state) ?? plugin.props.decorations?.call(plugin, state)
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

// A text longer than this (UTF-16 units) is checked a stretch of about this length at a time, so
// that no run holds the page for long; a text's words are cut into tokens in turns of this many
// milliseconds at most.
export const STRETCH_UNITS = 16000
const CUT_BUDGET_MS = 12

/** The checker of the analysis marks: one lane per check. */
function analysisChecker(options: AnalysisOptions): Checker {
  return {
    key: analysisKey,
    lanes: CHECK_NAMES.map((name) => ({ name, delay: options.delays?.[name] ?? CHECK_DELAYS[name] })),
    subscribe: (again) =>
      options.subscribe?.((checks) => {
        const settings = options.settings()
        // A check switched off loses its marks at once; the others wait their usual pause.
        again(checks ?? CHECK_NAMES, (c) => (checkEnabled(c as CheckName, settings) ? undefined : 0))
      }) ?? null,
    attach: (view) => new MarkTooltips(view, options),
    run: (r) => runAnalysis(options, r.view, r.lane as CheckName, r.request, r.stale),
  }
}

async function runAnalysis(
  options: AnalysisOptions,
  view: EditorView,
  check: CheckName,
  request: Request,
  stale: () => boolean,
): Promise<CheckerDraw | 'stale'> {
  const settings = options.settings()
  if (!checkEnabled(check, settings)) return { decorations: [], span: null }
  const lang = options.language()
  const doc = view.state.doc
  const text = docText(doc)
  const size = doc.content.size
  const length = text.model.blockStarts.length === 0 ? 0 : text.model.blockStarts.at(-1)! + text.model.blocks.at(-1)!.text.length
  // A text not cut into words yet is cut first, a turn at a time; the request waits meanwhile.
  if (check !== 'spaces' && !cutBlocks(text.model.blocks, CUT_BUDGET_MS)) return { decorations: [], span: { from: 0, to: 0 }, rest: request }
  // The stretch of joined text this run reads as changed; the rest of the request waits.
  let changed: { from: number; to: number } | null = null
  let rest: Request | undefined
  if (check !== 'spaces') {
    const from = request.full ? 0 : offsetOf(text, request.from)
    const to = request.full ? length : Math.max(from, offsetOf(text, request.to))
    const stretch = options.stretchUnits ?? STRETCH_UNITS
    if (to - from > stretch) {
      const cut = from + stretch
      changed = { from, to: cut }
      rest = { full: false, from: positionOf(text, cut, size), to: request.full ? size + 1 : request.to }
    } else if (!request.full) changed = { from, to }
  } else if (!request.full) changed = { from: offsetOf(text, request.from), to: offsetOf(text, request.to) }
  let result: Awaited<ReturnType<typeof runCheck>>
  try {
    result = await runCheck(check, {
      model: text.model,
      lang,
      settings,
      engines: options.engines,
      ignoredLemmas: options.ignoredLemmas,
      ignoredRhymePairs: options.ignoredRhymePairs,
      changed,
      stale,
    })
  } catch (e) {
    // A key pressed while the engines answered: the marks of this text would be thrown away
    // unread, so they are not worked out; the run is asked for again.
    if (e instanceof StaleRun) return 'stale'
    throw e
  }
  // The language or a switch changed while the engines answered: the next run draws.
  if (lang !== options.language() || !checkEnabled(check, options.settings())) return 'stale'
  const decorations = result.marks
    .map((m) => decorationOf(m, text, size, check))
    .filter((d): d is Decoration => d !== null)
  const span = result.span
    ? { from: positionOf(text, result.span.from, size), to: result.span.to >= Number.MAX_SAFE_INTEGER ? size + 1 : positionOf(text, result.span.to, size) }
    : null
  return { decorations, span, rest }
}

/** The tooltip over the marks under the pointer, and the group they belong to lit up. */
class MarkTooltips {
  private tooltipEl: HTMLElement | null = null
  private litGroups: string[] | null = null
  private tipKey = ''
  private destroyed = false

  constructor(
    private readonly view: EditorView,
    private readonly options: AnalysisOptions,
  ) {
    view.dom.addEventListener('mouseover', this.onOver)
    view.dom.addEventListener('mouseleave', this.hideTooltip)
    // A click or a menu on the word takes the tooltip's place.
    view.dom.addEventListener('mousedown', this.hideTooltip)
    view.dom.addEventListener('contextmenu', this.hideTooltip)
    window.addEventListener('scroll', this.hideTooltip, true)
  }

  changed() {
    // Not from inside the view's update: hiding dispatches a transaction.
    if (this.tooltipEl || this.litGroups) queueMicrotask(this.hideTooltip)
  }

  destroy() {
    this.destroyed = true
    this.view.dom.removeEventListener('mouseover', this.onOver)
    this.view.dom.removeEventListener('mouseleave', this.hideTooltip)
    this.view.dom.removeEventListener('mousedown', this.hideTooltip)
    this.view.dom.removeEventListener('contextmenu', this.hideTooltip)
    window.removeEventListener('scroll', this.hideTooltip, true)
    this.hideTooltip()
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
        // Lit where the marks are drawn: in and near the view.
        const marks = analysisKey.getState(state)?.drawn
        if (!groups || !marks) return null
        const lit = marks
          .find(undefined, undefined, (spec) => groups.includes(spec.group as string))
          .map((d) => Decoration.inline(d.from, d.to, { class: 'analysis-cohighlight' }))
        return DecorationSet.create(state.doc, lit)
      },
    },
  })
}

export function analysisPlugin(options: AnalysisOptions): Plugin<CheckerState> {
  return checkerPlugin(analysisChecker(options))
}

export function analysisExtension(options: AnalysisOptions): AnyExtension {
  return checkerExtension('writingAnalysis', analysisChecker(options), () => [cohighlightPlugin()])
}
