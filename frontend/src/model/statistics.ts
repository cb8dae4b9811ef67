// The statistics dialog's scope and figures as plain functions.

export interface StatsNode {
  ulid: string
  kind: string
  trashed?: boolean
}

export type StatsScope = { kind: 'whole' } | { kind: 'documents'; ulids: string[] }

/**
 * The binder selection as a statistics scope: the selected nodes in binder order, each folder
 * replaced by the documents below it, trashed nodes skipped; no selection is the whole
 * manuscript.
 */
export function statisticsScope(
  selected: Iterable<string>,
  childrenOf: (parent: string | null) => StatsNode[],
): StatsScope {
  const chosen = new Set(selected)
  if (!chosen.size) return { kind: 'whole' }
  const ulids: string[] = []
  const seen = new Set<string>()
  const addDocuments = (parent: string) => {
    for (const child of childrenOf(parent)) {
      if (child.trashed) continue
      if (child.kind === 'document' && !seen.has(child.ulid)) {
        seen.add(child.ulid)
        ulids.push(child.ulid)
      } else if (child.kind === 'folder') addDocuments(child.ulid)
    }
  }
  const walk = (parent: string | null) => {
    for (const node of childrenOf(parent)) {
      if (node.trashed) continue
      if (chosen.has(node.ulid)) {
        if (node.kind === 'document' && !seen.has(node.ulid)) {
          seen.add(node.ulid)
          ulids.push(node.ulid)
        } else if (node.kind === 'folder') addDocuments(node.ulid)
      } else if (node.kind === 'folder') walk(node.ulid)
    }
  }
  walk(null)
  return { kind: 'documents', ulids }
}

/** Seconds as "HH:MM:SS", each part two digits at least. */
export function readingTime(seconds: number): string {
  const s = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0))
  const two = (v: number) => String(v).padStart(2, '0')
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`
}

export interface ProjectStatistics {
  wordCount: number
  charCount: number
  charCountNoSpaces: number
  paragraphCount: number
  sentenceCount: number
  avgParagraphWords: number
  avgSentenceWords: number
  documentCount: number
  avgDocumentWords: number
  longestDocumentWords: number
  shortestDocumentWords: number
  paperbackPages: number
  printedPages: number
  readingTimeSeconds: number
  posCounts: { adjectiveCount: number; adverbCount: number; gerundCount: number } | null
  wordFrequency: { word: string; count: number }[]
  wordFrequencyTruncated: boolean
  scopeIsSelection: boolean
}

/** The first 50 entries of the word frequency are shown. */
export const FREQUENCY_SHOWN = 50
