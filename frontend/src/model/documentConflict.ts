// The merged body of a conflict, split into the text both versions agree on and the passages
// the writer has to decide, and joined again once the writer has chosen.

export type Side = 'mine' | 'theirs'

export type Passage = { kind: 'agreed'; lines: string[] } | { kind: 'contested'; mine: string[]; theirs: string[] }

const START = /^<{7}(?: .*)?$/
const MIDDLE = /^={7}$/
const END = /^>{7}(?: .*)?$/

// Marker lines are recognised whatever the line ending.
const bare = (line: string) => (line.endsWith('\r') ? line.slice(0, -1) : line)

/**
 * Splits a merged body at its marker lines: a line of exactly seven "<" (optionally followed
 * by a space and text) opens a passage, the lines up to a line of exactly seven "=" are
 * mine, the lines from there to a line of exactly seven ">" (optionally followed by a space
 * and text) are theirs. A start line without both later markers is ordinary text. Every
 * other line is agreed text; consecutive agreed lines form one passage.
 */
export function splitMergedBody(merged: string): Passage[] {
  const lines = merged.split('\n')
  const passages: Passage[] = []
  let agreed: string[] = []
  const flushAgreed = () => {
    if (agreed.length > 0) passages.push({ kind: 'agreed', lines: agreed })
    agreed = []
  }
  let i = 0
  while (i < lines.length) {
    const line = lines[i]!
    if (START.test(bare(line))) {
      let middle = -1
      for (let j = i + 1; j < lines.length; j++) {
        if (MIDDLE.test(bare(lines[j]!))) {
          middle = j
          break
        }
      }
      let end = -1
      if (middle >= 0) {
        for (let j = middle + 1; j < lines.length; j++) {
          if (END.test(bare(lines[j]!))) {
            end = j
            break
          }
        }
      }
      if (end >= 0) {
        flushAgreed()
        passages.push({ kind: 'contested', mine: lines.slice(i + 1, middle), theirs: lines.slice(middle + 1, end) })
        i = end + 1
        continue
      }
    }
    agreed.push(line)
    i++
  }
  flushAgreed()
  return passages
}

export function contestedCount(passages: readonly Passage[]): number {
  return passages.reduce((n, p) => n + (p.kind === 'contested' ? 1 : 0), 0)
}

/**
 * The body the writer settled: agreed text as it is, each contested passage by its choice
 * (the i-th choice for the i-th contested passage, "mine" when missing). A passage whose
 * chosen side is empty contributes no lines.
 */
export function joinPassages(passages: readonly Passage[], choices: readonly Side[] | Side): string {
  const out: string[] = []
  let contested = 0
  for (const p of passages) {
    if (p.kind === 'agreed') {
      out.push(...p.lines)
      continue
    }
    const side = typeof choices === 'string' ? choices : (choices[contested] ?? 'mine')
    contested++
    out.push(...(side === 'mine' ? p.mine : p.theirs))
  }
  return out.join('\n')
}
