// Names a new project and the built-in compile formats start with are stored in English (other
// tools read project.json too). While the writer keeps such a name as it came, the interface shows
// it in its own language; a name the writer has changed is shown as written.
import { translate } from './index'

interface Named {
  id: string
  name: string
}

// Id, stored English name and translation key of each name the project starts with.
const DEFAULT_STATUSES: Record<string, [string, string]> = {
  outline: ['Outline', 'project.defaultStatus.outline'],
  draft: ['Draft', 'project.defaultStatus.draft'],
  revised: ['Revised', 'project.defaultStatus.revised'],
  done: ['Done', 'project.defaultStatus.done'],
}

const DEFAULT_LABELS: Record<string, [string, string]> = {
  red: ['Red', 'project.defaultLabel.red'],
  orange: ['Orange', 'project.defaultLabel.orange'],
  yellow: ['Yellow', 'project.defaultLabel.yellow'],
  green: ['Green', 'project.defaultLabel.green'],
  blue: ['Blue', 'project.defaultLabel.blue'],
  purple: ['Purple', 'project.defaultLabel.purple'],
}

const BUILTIN_FORMATS: Record<string, [string, string]> = {
  'builtin:plain-flow': ['Plain Flow', 'compile.builtinName.plainFlow'],
  'builtin:document-titles': ['Document Titles', 'compile.builtinName.documentTitles'],
  'builtin:novel-manuscript': ['Novel Manuscript', 'compile.builtinName.novelManuscript'],
}

// The section layouts of the built-in formats (a format copied from one keeps them).
const BUILTIN_LAYOUTS: Record<string, [string, string]> = {
  'plain-scene': ['Scene', 'compile.sectionType.scene'],
  'dt-scene': ['Scene', 'compile.sectionType.scene'],
  'nm-scene': ['Scene', 'compile.sectionType.scene'],
  'plain-chapter': ['Chapter', 'compile.sectionType.chapter'],
  'dt-chapter': ['Chapter', 'compile.sectionType.chapter'],
  'nm-chapter': ['Chapter', 'compile.sectionType.chapter'],
}

function shown(table: Record<string, [string, string]>, item: Named): string {
  const known = Object.prototype.hasOwnProperty.call(table, item.id) ? table[item.id] : undefined
  return known && known[0] === item.name ? translate(known[1]) : item.name
}

/** The name of a document status as the interface shows it. */
export const statusName = (status: Named): string => shown(DEFAULT_STATUSES, status)

/** The name of a document label as the interface shows it. */
export const labelName = (label: Named): string => shown(DEFAULT_LABELS, label)

/** The name of a compile format as the interface shows it. */
export const formatName = (format: Named): string => shown(BUILTIN_FORMATS, format)

/** The name of a section layout as the interface shows it. */
export const layoutName = (layout: Named): string => shown(BUILTIN_LAYOUTS, layout)
