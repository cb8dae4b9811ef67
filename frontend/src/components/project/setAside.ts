import { reactive } from 'vue'

/** A damaged project file the native open kept aside (a copy beside it) and went on without. */
export interface SetAsideFile {
  /** binder: project.json, the binder rebuilt from the files; settings: settings.json, default
   * settings; snapshots: a snapshot list, rebuilt from the snapshot files. */
  what: 'binder' | 'settings' | 'snapshots'
  /** The kept copy's path. */
  kept: string
}

/** What the last open of the project at `root` kept aside, until the writer dismisses it. */
export const setAsideNotice = reactive<{ root: string; files: SetAsideFile[] }>({ root: '', files: [] })

/** Records what an open's answer says it kept aside (nothing clears an earlier notice of the same project). */
export function tellSetAside(opened: { root: string; set_aside?: SetAsideFile[] } | null | undefined): void {
  const files = opened?.set_aside ?? []
  if (!opened || files.length === 0) return
  setAsideNotice.root = opened.root
  setAsideNotice.files = [...files]
}

/** The notice's files for the project shown at `root`. */
export function setAsideFor(root: string): SetAsideFile[] {
  return setAsideNotice.root === root ? setAsideNotice.files : []
}

export function dismissSetAside(): void {
  setAsideNotice.root = ''
  setAsideNotice.files = []
}
