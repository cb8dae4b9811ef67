// The rich-text editor core: the schema of a document body, the reader and writer of the
// body format (Markdown with alignment lines, wiki links and comment ranges), and the
// plain text used for live counts.
export { bodyExtensions, WikiLink, CommentMark, StoryImage, ALIGNMENTS } from './extensions'
export type { Alignment, BodyExtensionOptions } from './extensions'
export { parseBody, bodyCommentIds } from './parse'
export { serializeBody, serializeBlocks } from './serialize'
export { plainText } from './plainText'
export { sameText, normalizeBody, countWords } from './text'
export {
  WikiLinkCompletion,
  completionMatches,
  entryTitled,
  insertWikiLink,
  openOnSelection,
  typedQuery,
} from './wikiLinkCompletion'
export type { CompletionRange, LinkTarget } from './wikiLinkCompletion'
