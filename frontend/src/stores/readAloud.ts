// Reading a document aloud, sentence by sentence, with the chosen system or natural voice:
// the position, play and pause, stop, the highlight of the sentence being read, and the export
// of the document as one WAV file with its progress and cancel.
import { defineStore } from 'pinia'
import { computed, reactive, ref, shallowRef } from 'vue'
import type { Editor } from '@tiptap/core'
import { errorMessage, invoke } from '../ipc/core'
import { engineClient, type EngineStatus } from '../ipc/engines'
import { listen, type UnlistenFn } from '../ipc/event'
import { save as saveDialog } from '../ipc/plugins/dialog'
import { synthesizeSystem, systemVoices, type SystemVoice } from '../ipc/plugins/speech'
import { clearHighlight, highlightRange } from '../audio/highlight'
import { audioContext, decode, playOnce, type Playing } from '../audio/output'
import { documentSentences, startIndex, type Sentence } from '../audio/sentences'
import { chooseVoice, primarySubtag, voiceLanguage, voicesOf, type VoiceChoice } from '../audio/voices'
import { useSettingsStore } from './settings'

export type { EngineStatus }

/** What the reading needs of the outside world; tests hand in their own. */
export interface ReadAloudBackend {
  voices(): Promise<SystemVoice[]>
  naturalReady(): Promise<boolean>
  synthesize(choice: VoiceChoice, text: string, lang: string, rate: number): Promise<ArrayBuffer>
  play(bytes: ArrayBuffer): Promise<Playing>
  pause(): Promise<void>
  resume(): Promise<void>
  highlight(editor: Editor, from: number, to: number): void
  clearHighlight(): void
  chooseFile(defaultName: string): Promise<string | null>
}

const realBackend: ReadAloudBackend = {
  voices: systemVoices,
  naturalReady: async () => {
    try {
      return (await engineClient('supertonic').getStatus()).kind === 'ready'
    } catch {
      return false
    }
  },
  synthesize: (choice, text, lang, rate) =>
    choice.kind === 'natural'
      ? invoke<ArrayBuffer>('supertonic_synthesize', { text, lang, voice: choice.voice, rate })
      : synthesizeSystem({ text, voiceName: choice.name, lang: voiceLanguage(lang), rate }),
  play: async (bytes) => playOnce(await decode(bytes)),
  pause: () => audioContext().suspend(),
  resume: () => audioContext().resume(),
  highlight: highlightRange,
  clearHighlight,
  chooseFile: (defaultName) => saveDialog({ filters: [{ name: 'WAV', extensions: ['wav'] }], defaultPath: defaultName }),
}

let backend: ReadAloudBackend = realBackend

/** Replaces the outside world of the reading (tests). */
export function setReadAloudBackend(b: ReadAloudBackend | null): void {
  backend = b ?? realBackend
}

/** Where a document's reading gets its language and its name, set by the editor that shows it. */
export interface ReadAloudSource {
  language: () => string
  title: () => string
}

const sources = new WeakMap<Editor, ReadAloudSource>()

export function setReadAloudSource(editor: Editor, source: ReadAloudSource): void {
  sources.set(editor, source)
}

/** The player's error: one of the known kinds, or a failure with its message. */
export type ReadAloudError =
  | { kind: 'unavailable' }
  | { kind: 'noEngine' }
  | { kind: 'noVoice'; lang: string }
  | { kind: 'failed'; message: string }

/** The speeds on offer. */
export const RATES = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2] as const

/** The file name an export suggests: the tab's title, else "Vantrel", plus ".wav". */
export function exportFileName(title: string): string {
  const name = title.trim() === '' ? 'Vantrel' : title.trim()
  return `${name}.wav`
}

export const useReadAloudStore = defineStore('readAloud', () => {
  const settings = useSettingsStore()
  const state = ref<'idle' | 'loading' | 'playing' | 'paused'>('idle')
  const sentences = shallowRef<Sentence[]>([])
  const index = ref(0)
  const lang = ref('en')
  const error = ref<ReadAloudError | null>(null)
  const voiceMissing = ref(false)
  const voices = shallowRef<SystemVoice[] | null>(null)
  const voicesFailed = ref(false)
  const naturalReady = ref(false)
  const exporting = reactive({ running: false, done: 0, total: 0, finished: false })
  let editor: Editor | null = null
  let playing: Playing | null = null
  // Every start and stop opens a new run; a sentence of an older run that arrives late is dropped.
  let run = 0

  const reading = computed(() => state.value !== 'idle')
  const shown = computed(() => reading.value || exporting.running || exporting.finished || error.value !== null)
  const rate = computed(() => {
    const r = Number(settings.prefs['readAloud.rate'])
    return Number.isFinite(r) ? Math.min(2, Math.max(0.5, r)) : 1
  })
  /** The system voices of the language being read. */
  const languageVoices = computed(() => (voices.value ? voicesOf(voices.value, lang.value) : []))

  /** Loads the voice list once; a failure or an empty list is the player's error. */
  async function loadVoices(force = false): Promise<SystemVoice[] | null> {
    if (voices.value && !force) return voices.value
    try {
      const [list, natural] = await Promise.all([backend.voices(), backend.naturalReady()])
      voices.value = list
      naturalReady.value = natural
      voicesFailed.value = false
      return list
    } catch {
      voices.value = null
      voicesFailed.value = true
      return null
    }
  }

  /** The install status of the natural voices; fails when this build has none. */
  function naturalVoicesStatus(): Promise<EngineStatus> {
    return engineClient('supertonic').getStatus()
  }

  /** Follows the natural voices' status as their install goes on. */
  function followNaturalVoicesStatus(handler: (status: EngineStatus) => void): Promise<UnlistenFn> {
    return engineClient('supertonic').onStatus(handler)
  }

  /** Starts the install of the natural voices; their status tells how it goes. */
  async function installNaturalVoices(): Promise<void> {
    await engineClient('supertonic').install()
  }

  /** Removes the natural voices from this machine. */
  async function uninstallNaturalVoices(): Promise<void> {
    await invoke('supertonic_uninstall')
  }

  /** Forgets the voice list (the natural voices came or went). */
  function dropVoices() {
    voices.value = null
  }

  function savedVoices(): Record<string, unknown> {
    const v = settings.prefs['readAloud.voices']
    return typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {}
  }

  /** The voice for the language being read, with the notice when a saved one is missing. */
  function currentChoice(list: SystemVoice[]): VoiceChoice {
    return chooseVoice(savedVoices(), lang.value, list, naturalReady.value)
  }

  /** Checks that the language can be read; sets the error when not. */
  function usable(list: SystemVoice[], choice: VoiceChoice): boolean {
    if (list.length === 0 && choice.kind !== 'natural') {
      error.value = { kind: 'unavailable' }
      return false
    }
    if (choice.kind === 'system' && voicesOf(list, lang.value).length === 0) {
      error.value = { kind: 'noVoice', lang: lang.value }
      return false
    }
    return true
  }

  /** Starts reading the document of `ed` at the sentence holding its cursor. */
  async function start(ed: Editor): Promise<void> {
    stop()
    error.value = null
    exporting.finished = false
    const myRun = ++run
    state.value = 'loading'
    const source = sources.get(ed)
    lang.value = source?.language() ?? 'en'
    const list = await loadVoices()
    if (myRun !== run) return
    if (!list) {
      error.value = { kind: 'noEngine' }
      state.value = 'idle'
      return
    }
    const choice = currentChoice(list)
    voiceMissing.value = choice.missing
    if (!usable(list, choice)) {
      state.value = 'idle'
      return
    }
    const found = documentSentences(ed.state.doc, lang.value)
    if (found.length === 0) {
      state.value = 'idle'
      return
    }
    editor = ed
    sentences.value = found
    index.value = startIndex(found, ed.state.selection.from)
    state.value = 'playing'
    void readFrom(myRun)
  }

  // Sentences ahead of the one playing are synthesised while it plays; each remembers the voice
  // and the speed it was made with, so a change takes effect at the next sentence.
  const ahead = new Map<number, { key: string; bytes: Promise<ArrayBuffer> }>()

  function fetchSentence(i: number): Promise<ArrayBuffer> {
    const list = voices.value ?? []
    const choice = currentChoice(list)
    const key = `${JSON.stringify(choice)}|${rate.value}`
    const have = ahead.get(i)
    if (have && have.key === key) return have.bytes
    const bytes = backend.synthesize(choice, sentences.value[i]!.text, lang.value, rate.value)
    bytes.catch(() => {})
    ahead.set(i, { key, bytes })
    return bytes
  }

  async function readFrom(myRun: number): Promise<void> {
    try {
      while (myRun === run && index.value < sentences.value.length) {
        const i = index.value
        const bytes = await fetchSentence(i)
        if (myRun !== run) return
        ahead.delete(i)
        if (i + 1 < sentences.value.length) fetchSentence(i + 1)
        const s = sentences.value[i]!
        if (editor && settings.prefs['readAloud.highlight'] !== false) backend.highlight(editor, s.from, s.to)
        playing = await backend.play(bytes)
        if (myRun !== run) {
          playing.stop()
          return
        }
        const how = await playing.done
        if (myRun !== run || how === 'stopped') return
        index.value = i + 1
      }
      if (myRun === run) stop()
    } catch (err) {
      if (myRun !== run) return
      stop()
      error.value = { kind: 'failed', message: errorMessage(err) }
    }
  }

  async function pause(): Promise<void> {
    if (state.value !== 'playing') return
    state.value = 'paused'
    await backend.pause()
  }

  async function resume(): Promise<void> {
    if (state.value !== 'paused') return
    state.value = 'playing'
    await backend.resume()
  }

  /** Start, pause or resume: what `editor.readAloud` does. */
  async function toggle(ed: Editor | null): Promise<void> {
    if (state.value === 'playing') return pause()
    if (state.value === 'paused') return resume()
    if (state.value === 'idle' && ed) return start(ed)
  }

  /** Ends the reading and takes the highlight away. */
  function stop(): void {
    run++
    const wasPaused = state.value === 'paused'
    playing?.stop()
    playing = null
    ahead.clear()
    if (state.value !== 'idle') backend.clearHighlight()
    state.value = 'idle'
    sentences.value = []
    index.value = 0
    editor = null
    // A paused context would hold the next reading and the ambient sounds.
    if (wasPaused) void backend.resume()
  }

  /** Chooses the speed (kept as the preference). */
  function setRate(r: number) {
    settings.prefs['readAloud.rate'] = r
  }

  /** Chooses the voice of the language being read; '' goes back to the engine's choice. */
  function setVoice(language: string, value: string) {
    const next = { ...savedVoices() }
    const key = primarySubtag(language)
    if (value === '') delete next[key]
    else next[key] = value
    settings.prefs['readAloud.voices'] = next
    voiceMissing.value = false
  }

  /** Exports the document of `ed` as one WAV file chosen in a save dialog. */
  async function exportAudio(ed: Editor): Promise<void> {
    if (exporting.running) return
    error.value = null
    exporting.finished = false
    const source = sources.get(ed)
    lang.value = source?.language() ?? 'en'
    const list = await loadVoices()
    if (!list) {
      error.value = { kind: 'noEngine' }
      return
    }
    const choice = currentChoice(list)
    if (!usable(list, choice)) return
    const texts = documentSentences(ed.state.doc, lang.value).map((s) => s.text)
    const dest = await backend.chooseFile(exportFileName(source?.title() ?? ''))
    if (!dest) return
    exporting.running = true
    exporting.done = 0
    exporting.total = texts.length
    const unlisten = await listen<{ done: number; total: number }>('read_aloud_export_progress', (p) => {
      if (!exporting.running) return
      exporting.done = p.done
      exporting.total = p.total
    })
    try {
      const finished =
        choice.kind === 'natural'
          ? await invoke<boolean>('read_aloud_export_supertonic', {
              sentences: texts,
              lang: lang.value,
              voice: choice.voice,
              rate: rate.value,
              destPath: dest,
            })
          : await invoke<boolean>('read_aloud_export_wav', {
              sentences: texts,
              voiceName: choice.name,
              lang: voiceLanguage(lang.value),
              rate: rate.value,
              destPath: dest,
            })
      exporting.finished = finished !== false
    } catch (err) {
      error.value = { kind: 'failed', message: errorMessage(err) }
    } finally {
      exporting.running = false
      unlisten()
    }
  }

  async function cancelExport(): Promise<void> {
    if (!exporting.running) return
    await invoke('read_aloud_export_cancel')
  }

  /** Closes the error line or the export's notice. */
  function dismiss() {
    error.value = null
    exporting.finished = false
  }

  return {
    state,
    sentences,
    index,
    lang,
    error,
    voiceMissing,
    voices,
    voicesFailed,
    naturalReady,
    exporting,
    reading,
    shown,
    rate,
    languageVoices,
    loadVoices,
    dropVoices,
    naturalVoicesStatus,
    followNaturalVoicesStatus,
    installNaturalVoices,
    uninstallNaturalVoices,
    start,
    pause,
    resume,
    toggle,
    stop,
    setRate,
    setVoice,
    exportAudio,
    cancelExport,
    dismiss,
  }
})
