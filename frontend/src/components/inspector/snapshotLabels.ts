// Labels of the snapshots the application takes for itself (before a restore, an automatic merge,
// a tag rename, an agent's edit) are stored in English with times in their stored form; the
// inspector says them in the interface's words with the writer's date and time. A label the
// writer typed is shown as it is: only the application's own safety snapshots are read this way.
import { formatStoredTime } from './times'

type Translate = (key: string, values?: Record<string, unknown>) => string

const KEY = 'inspector.snapshots.own'

/** The label of a snapshot as the writer reads it. */
export function snapshotLabelText(label: string, kind: string, t: Translate, locale: string): string {
  if (kind !== 'pre-rollback' && kind !== 'pre_rollback') return label
  let m = /^Before rollback to (.+)$/.exec(label)
  if (m) return t(`${KEY}.beforeRollback`, { time: formatStoredTime(m[1], locale) })
  if (label === 'Before automatic merge (your edit)') return t(`${KEY}.mergeYours`)
  if (label === 'Before automatic merge (incoming)') return t(`${KEY}.mergeIncoming`)
  m = /^Before renaming tag "(.*)" to "(.*)"$/.exec(label)
  if (m) return t(`${KEY}.renameTag`, { from: m[1], to: m[2] })
  m = /^Before (.+) edit$/.exec(label)
  if (m) return t(`${KEY}.agentEdit`, { client: m[1] })
  return label
}
