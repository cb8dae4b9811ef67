// What the import dialog does: choose a source and have it recognised, name the new project,
// choose where it goes, run the import and open the result. The dialog renders this state and
// forwards the writer's clicks.
import { computed, reactive } from 'vue'
import type { Router } from 'vue-router'
import { checkProjectName, detectImport, importProject, joinPath, type ImportDetection, type OpenedProject } from '../../app/projects'
import { errorMessage } from '../../ipc/errors'
import { log } from '../../ipc/log'
import * as nativeDialogs from '../../stores/nativeDialogs'
import { projectRoute } from '../../app/routes'
import { useRecentProjectsStore } from '../../stores/recentProjects'
import { useSettingsStore } from '../../stores/settings'

/**
 * The file types the source chooser offers. A bundle of the other writing tool is a folder on
 * this system; the writer reaches it through the `.scrivx` file inside it.
 */
export const IMPORT_EXTENSIONS = ['docx', 'epub', 'html', 'htm', 'scriv', 'scrivx']

/** The formats the native side recognises, each with its label under "import.format.". */
export const IMPORT_FORMATS = ['scrivener', 'epub', 'html', 'docx'] as const

/**
 * The path to import from, given the file the writer chose. A `.scrivx` file stands for the
 * bundle folder that holds it (the folder is what is read); any other path is itself.
 */
export function importSource(chosen: string): string {
  if (!/\.scrivx$/i.test(chosen)) return chosen
  const cut = chosen.replace(/[\\/]+$/, '').replace(/[\\/][^\\/]*$/, '')
  return cut === '' ? '/' : cut
}

export type ImportTarget =
  | { ok: true; path: string; name: string }
  | { ok: false; reason: 'blank' | 'empty' | 'tooLong' | 'noDestination' }

/**
 * The folder the new project gets: inside `destination`, named after the trimmed `name` with
 * ".vantrel" appended (made safe the way a new project's folder is).
 */
export function importTarget(destination: string, name: string): ImportTarget {
  const check = checkProjectName(name)
  if (!check.ok) return check
  if (destination === '') return { ok: false, reason: 'noDestination' }
  return { ok: true, path: joinPath(destination, check.folder), name: check.name }
}

export interface ImportFlowTexts {
  chooseFileTitle: string
  fileFilter: string
  chooseDestinationTitle: string
}

export interface ImportState {
  /** The path sent to detection and import ('' until one is chosen). */
  source: string
  detection: ImportDetection | null
  /** Detection failed for the chosen source; `detectError` holds the native side's reason. */
  unsupported: boolean
  detectError: string
  name: string
  destination: string
  detecting: boolean
  importing: boolean
  /** The import's failure, shown in the dialog. */
  error: string
}

const blank = (): ImportState => ({
  source: '',
  detection: null,
  unsupported: false,
  detectError: '',
  name: '',
  destination: '',
  detecting: false,
  importing: false,
  error: '',
})

/** One import dialog's state and actions. `close` is called once the dialog may close. */
export function createImportFlow(router: Router, close: () => void) {
  const state = reactive(blank())
  // The name the last detection put into the field; a later detection may replace it as long
  // as the writer has not typed a name of their own.
  let suggested = ''
  // A detection started before the fields were reset or another source was chosen is stale.
  let generation = 0

  const busy = computed(() => state.detecting || state.importing)
  const target = computed(() => importTarget(state.destination, state.name))
  const canImport = computed(() => state.detection !== null && target.value.ok && !busy.value)

  function reset() {
    generation++
    suggested = ''
    Object.assign(state, blank())
  }

  /** Asks for the source file and has it recognised. */
  async function chooseFile(texts: ImportFlowTexts): Promise<void> {
    if (busy.value) return
    const chosen = await nativeDialogs.chooseFile(texts.chooseFileTitle, [{ name: texts.fileFilter, extensions: IMPORT_EXTENSIONS }])
    if (!chosen || busy.value) return
    await detect(importSource(chosen))
  }

  /** Has `source` recognised: its format, its suggested name and how many items it brings. */
  async function detect(source: string): Promise<void> {
    const seq = ++generation
    state.source = source
    state.detection = null
    state.unsupported = false
    state.detectError = ''
    state.error = ''
    state.detecting = true
    try {
      const answer = await detectImport(source)
      if (seq !== generation) return
      state.detection = answer
      if (state.name.trim() === '' || state.name === suggested) {
        state.name = answer.suggestedName
        suggested = answer.suggestedName
      }
    } catch (err) {
      if (seq !== generation) return
      state.unsupported = true
      state.detectError = errorMessage(err)
    } finally {
      if (seq === generation) state.detecting = false
    }
  }

  /** Asks for the folder the new project is made in. */
  async function chooseDestination(texts: ImportFlowTexts): Promise<void> {
    if (busy.value) return
    const settings = useSettingsStore()
    await settings.load().catch(() => undefined)
    const startIn = settings.prefs['projects.defaultParentDir']
    const chosen = await nativeDialogs.chooseFolder(texts.chooseDestinationTitle, startIn)
    if (!chosen || busy.value) return
    state.destination = chosen
    state.error = ''
  }

  /** Imports into the new project folder; on success the dialog closes and the project opens. */
  async function runImport(): Promise<OpenedProject | null> {
    const at = target.value
    if (!canImport.value || !at.ok) return null
    const seq = generation
    state.importing = true
    state.error = ''
    try {
      const opened = await importProject(state.source, at.path, at.name, useSettingsStore().resolvedLocale)
      // The project is made and open by now; a recent list that cannot be written loses only
      // its entry.
      await useRecentProjectsStore()
        .add(opened.root, opened.name)
        .catch((err) => log.warn('import', `recent projects not updated: ${errorMessage(err)}`))
      if (seq === generation) {
        state.importing = false
        reset()
        close()
      }
      await router.push(projectRoute(opened.root))
      return opened
    } catch (err) {
      if (seq === generation) state.error = errorMessage(err)
      return null
    } finally {
      if (seq === generation) state.importing = false
    }
  }

  /** Closes and clears the dialog, unless detection or the import is still running. */
  function requestClose(): boolean {
    if (busy.value) return false
    reset()
    close()
    return true
  }

  return { state, busy, target, canImport, reset, chooseFile, detect, chooseDestination, runImport, requestClose }
}

export type ImportFlow = ReturnType<typeof createImportFlow>
