import type { Editor } from '@tiptap/core'
import { closeHistory } from '@tiptap/pm/history'
import type { Node as PmNode } from '@tiptap/pm/model'
import { parseBody, serializeBody } from '../editor'

// An agent's text edit reaches this window as the whole text it computed from an earlier read.
// The writer may have typed since: the agent's change is taken as the range of the read text it
// replaces, carried over to the text as it is now, and put into the editor as a change of that
// range alone, so every keystroke stays and the agent's words stay whole.

/** A change of a text: `[from, to)` of the old text replaced by `text`. */
export interface TextChange {
  from: number
  to: number
  text: string
}

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff
const isLowSurrogate = (c: number) => c >= 0xdc00 && c <= 0xdfff

/** The one range in which `before` and `after` differ (their common start and end stay). */
export function textChange(before: string, after: string): TextChange {
  const most = Math.min(before.length, after.length)
  let start = 0
  while (start < most && before.charCodeAt(start) === after.charCodeAt(start)) start++
  // A change never starts or ends between the two halves of a character.
  if (start > 0 && isHighSurrogate(before.charCodeAt(start - 1))) start--
  let end = 0
  while (end < most - start && before.charCodeAt(before.length - 1 - end) === after.charCodeAt(after.length - 1 - end)) end++
  if (end > 0 && isLowSurrogate(before.charCodeAt(before.length - end))) end--
  return { from: start, to: before.length - end, text: after.slice(start, after.length - end) }
}

const isSpace = (c: string | undefined) => c !== undefined && /\s/u.test(c)

// The range widened to the whole words it touches in `text`.
function wordsAround(change: TextChange, text: string): { from: number; to: number } {
  let { from, to } = change
  while (from > 0 && !isSpace(text[from - 1])) from--
  while (to < text.length && !isSpace(text[to])) to++
  return { from, to }
}

/**
 * The text once an agent's change of `base` (the text it read) into `next` is made to `current`
 * (the text now: `base` with what the writer did since). Null when the writer's changes and the
 * agent's touch the same word, or meet there: the agent read text that is no longer there, and
 * its change would break into the writer's words.
 */
export function mergeAgentEdit(base: string, next: string, current: string): string | null {
  if (current === base) return next
  const agent = textChange(base, next)
  if (agent.from === agent.to && agent.text === '') return current
  const writer = textChange(base, current)
  const a = wordsAround(agent, base)
  const w = wordsAround(writer, base)
  if (w.from <= a.to && a.from <= w.to) return null
  if (writer.to <= agent.from) {
    const shift = current.length - base.length
    return current.slice(0, agent.from + shift) + agent.text + current.slice(agent.to + shift)
  }
  return current.slice(0, agent.from) + agent.text + current.slice(agent.to)
}

// The one range in which two documents differ: `[from, toA)` of `a` against `[from, toB)` of `b`.
function docChange(a: PmNode, b: PmNode): { from: number; toA: number; toB: number } | null {
  const from = a.content.findDiffStart(b.content)
  if (from === null) return null
  let { a: toA, b: toB } = a.content.findDiffEnd(b.content) ?? { a: a.content.size, b: b.content.size }
  // Where the start and the end overlap (repeated content), the end moves on past the start.
  const overlap = from - Math.min(toA, toB)
  if (overlap > 0) {
    toA += overlap
    toB += overlap
  }
  return { from, toA, toB }
}

/**
 * Makes the editor show `body` by replacing only the part of its document that differs, as one
 * step the writer can undo on its own (marked "agentEdit"). The writer's cursor and everything
 * outside the changed part stay as they are, also what the body format does not keep (a space
 * just typed at the end of a paragraph). Answers false when nothing differed.
 */
export function applyBodyAsChange(editor: Editor, body: string): boolean {
  const doc = editor.state.doc
  const wanted = parseBody(body, editor.schema)
  // The change is found between the editor's text as the body format reads it back and the
  // wanted body, so that only the change itself differs; its place in the editor's own document
  // is then taken from the side where the two agree.
  const shown = parseBody(serializeBody(doc), editor.schema)
  const change = docChange(shown, wanted)
  if (!change) return false
  let from = change.from
  let to = change.toA
  let slice = wanted.slice(change.from, change.toB)
  const unlike = docChange(doc, shown)
  if (unlike && change.toA > unlike.from) {
    if (change.from >= unlike.toB) {
      from += unlike.toA - unlike.toB
      to += unlike.toA - unlike.toB
    } else {
      // Both overlap: the difference from the editor's own document is replaced.
      const whole = docChange(doc, wanted)
      if (!whole) return false
      from = whole.from
      to = whole.toA
      slice = wanted.slice(whole.from, whole.toB)
    }
  }
  const tr = editor.state.tr.replace(from, to, slice)
  editor.view.dispatch(closeHistory(tr).setMeta('agentEdit', true))
  return true
}
