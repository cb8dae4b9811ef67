import { Editor } from '@tiptap/core'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Playing } from '../../src/audio/output'
import { bodyExtensions, parseBody } from '../../src/editor'
import type { SystemVoice } from '../../src/ipc/plugins/speech'
import type { VoiceChoice } from '../../src/audio/voices'
import {
  exportFileName,
  setReadAloudBackend,
  setReadAloudSource,
  useReadAloudStore,
  type ReadAloudBackend,
} from '../../src/stores/readAloud'
import { useSettingsStore } from '../../src/stores/settings'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

const VOICES: SystemVoice[] = [
  { name: 'English (Great Britain)', lang: 'en-gb' },
  { name: 'English (America)', lang: 'en-us' },
  { name: 'Spanish (Spain)', lang: 'es' },
]

// The outside world of a reading, under the test's control: each sentence plays until the test
// ends it.
class FakeSpeech implements ReadAloudBackend {
  voiceList: SystemVoice[] | Error = VOICES
  natural = false
  synthesized: { choice: VoiceChoice; text: string; lang: string; rate: number }[] = []
  failOn: string | null = null
  playingNow: { text: string; end: () => void } | null = null
  played: string[] = []
  lit: [number, number][] = []
  cleared = 0
  paused = 0
  resumed = 0
  file: string | null = '/tmp/out.wav'
  asked: string[] = []

  async voices() {
    if (this.voiceList instanceof Error) throw this.voiceList
    return this.voiceList
  }
  async naturalReady() {
    return this.natural
  }
  async synthesize(choice: VoiceChoice, text: string, lang: string, rate: number) {
    this.synthesized.push({ choice, text, lang, rate })
    if (text === this.failOn) throw 'speech engine: broken'
    return new TextEncoder().encode(text).buffer as ArrayBuffer
  }
  async play(bytes: ArrayBuffer): Promise<Playing> {
    const text = new TextDecoder().decode(bytes)
    this.played.push(text)
    let end!: (how: 'ended' | 'stopped') => void
    const done = new Promise<'ended' | 'stopped'>((r) => (end = r))
    this.playingNow = { text, end: () => end('ended') }
    return { done, stop: () => end('stopped') }
  }
  async pause() {
    this.paused++
  }
  async resume() {
    this.resumed++
  }
  highlight(_e: Editor, from: number, to: number) {
    this.lit.push([from, to])
  }
  clearHighlight() {
    this.cleared++
  }
  async chooseFile(name: string) {
    this.asked.push(name)
    return this.file
  }
  /** Ends the sentence playing now. */
  async finishSentence() {
    this.playingNow!.end()
    await settle()
  }
}

let bridge: FakeBridge
let speech: FakeSpeech
let editor: Editor
let lang = 'en'

function editorWith(body: string): Editor {
  const ed = new Editor({ element: document.createElement('div'), extensions: bodyExtensions() })
  const doc = parseBody(body, ed.schema)
  ed.view.dispatch(ed.state.tr.replaceWith(0, ed.state.doc.content.size, doc.content))
  ed.commands.setTextSelection(0)
  setReadAloudSource(ed, { language: () => lang, title: () => 'Chapter 3' })
  return ed
}

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  speech = new FakeSpeech()
  setReadAloudBackend(speech)
  lang = 'en'
  editor = editorWith('First one. Second one.\n\nThird one.')
})

afterEach(() => {
  editor.destroy()
  setReadAloudBackend(null)
  removeBridge()
})

describe('reading a document aloud', () => {
  it('reads every sentence in order, lighting each up, and ends by itself', async () => {
    const reader = useReadAloudStore()
    await reader.start(editor)
    await settle()
    expect(reader.state).toBe('playing')
    expect(reader.sentences).toHaveLength(3)
    expect(speech.played).toEqual(['First one.'])
    // The next sentence is made while this one plays.
    expect(speech.synthesized.map((s) => s.text)).toEqual(['First one.', 'Second one.'])
    await speech.finishSentence()
    expect(reader.index).toBe(1)
    await speech.finishSentence()
    await speech.finishSentence()
    expect(speech.played).toEqual(['First one.', 'Second one.', 'Third one.'])
    expect(speech.synthesized).toHaveLength(3)
    expect(speech.lit.map(([f, t]) => editor.state.doc.textBetween(f, t))).toEqual(speech.played)
    expect(reader.state).toBe('idle')
    expect(speech.cleared).toBe(1)
    expect(reader.shown).toBe(false)
  })

  it('pauses and resumes in place; stop ends it and drops a sentence that arrives late', async () => {
    const reader = useReadAloudStore()
    await reader.toggle(editor)
    await settle()
    await reader.toggle(editor)
    expect(reader.state).toBe('paused')
    expect(speech.paused).toBe(1)
    await reader.toggle(editor)
    expect(reader.state).toBe('playing')
    expect(speech.resumed).toBe(1)
    reader.stop()
    await settle()
    expect(reader.state).toBe('idle')
    expect(reader.sentences).toEqual([])
    expect(speech.played).toEqual(['First one.'])
    // A stop while paused lets the sound out again for the next reading.
    await reader.start(editor)
    await settle()
    await reader.pause()
    reader.stop()
    expect(speech.resumed).toBe(2)
  })

  it('starts at the sentence holding the cursor', async () => {
    const second = editor.state.doc.textContent.indexOf('Second')
    editor.commands.setTextSelection(second + 3)
    const reader = useReadAloudStore()
    await reader.start(editor)
    await settle()
    expect(speech.played).toEqual(['Second one.'])
    expect(reader.index).toBe(1)
  })

  it('takes a new speed from the next sentence made', async () => {
    const reader = useReadAloudStore()
    await reader.start(editor)
    await settle()
    expect(speech.synthesized[1]!.rate).toBe(1)
    reader.setRate(1.5)
    await speech.finishSentence()
    // The sentence made ahead at the old speed is made again.
    expect(speech.synthesized.at(-2)!).toMatchObject({ text: 'Second one.', rate: 1.5 })
    expect(useSettingsStore().prefs['readAloud.rate']).toBe(1.5)
  })

  it('uses the saved voice of the language, and says so when it is gone', async () => {
    const settings = useSettingsStore()
    settings.prefs['readAloud.voices'] = { en: 'English (America)' }
    const reader = useReadAloudStore()
    await reader.start(editor)
    await settle()
    expect(speech.synthesized[0]!.choice).toEqual({ kind: 'system', name: 'English (America)', missing: false })
    expect(reader.voiceMissing).toBe(false)
    reader.stop()
    settings.prefs['readAloud.voices'] = { en: 'English (Scotland)' }
    await reader.start(editor)
    await settle()
    expect(speech.synthesized.at(-1)!.choice).toEqual({ kind: 'system', name: null, missing: true })
    expect(reader.voiceMissing).toBe(true)
  })

  it.each([
    ['an engine that cannot list voices', () => (speech.voiceList = new Error('no library')), 'en', { kind: 'noEngine' }],
    ['no voice at all', () => (speech.voiceList = []), 'en', { kind: 'unavailable' }],
    ['no voice of the language', () => undefined, 'ja', { kind: 'noVoice', lang: 'ja' }],
    [
      'a sentence the engine fails on',
      () => (speech.failOn = 'First one.'),
      'en',
      { kind: 'failed', message: 'speech engine: broken' },
    ],
  ])('shows its error line for %s', async (_name, arrange, language, expected) => {
    arrange()
    lang = language
    const reader = useReadAloudStore()
    await reader.start(editor)
    await settle()
    expect(reader.error).toEqual(expected)
    expect(reader.state).toBe('idle')
    expect(reader.shown).toBe(true)
    reader.dismiss()
    expect(reader.shown).toBe(false)
  })
})

describe('exporting a document as audio', () => {
  it('names the file after the tab, asks for it, and follows the progress to the end', async () => {
    let finish!: (v: boolean) => void
    bridge.on('read_aloud_export_wav', () => new Promise((r) => (finish = r)))
    const reader = useReadAloudStore()
    const running = reader.exportAudio(editor)
    await settle()
    expect(speech.asked).toEqual(['Chapter 3.wav'])
    expect(bridge.callsOf('read_aloud_export_wav')).toEqual([
      {
        sentences: ['First one.', 'Second one.', 'Third one.'],
        voiceName: null,
        // The document's language with the region of the system locale (the test page's is en-US).
        lang: 'en-US',
        rate: 1,
        destPath: '/tmp/out.wav',
      },
    ])
    expect(reader.exporting).toMatchObject({ running: true, done: 0, total: 3 })
    bridge.deliver('read_aloud_export_progress', { done: 2, total: 3 })
    expect(reader.exporting.done).toBe(2)
    finish(true)
    await running
    expect(reader.exporting).toMatchObject({ running: false, finished: true })
    expect(bridge.listenerCount('read_aloud_export_progress')).toBe(0)
  })

  it('a cancelled export shows no notice; a failed one shows its message; a cancelled dialog does nothing', async () => {
    const reader = useReadAloudStore()
    bridge.on('read_aloud_export_wav', () => false)
    await reader.exportAudio(editor)
    expect(reader.exporting.finished).toBe(false)
    expect(reader.shown).toBe(false)
    bridge.on('read_aloud_export_wav', () => {
      throw { kind: 'io', message: 'I/O error writing /tmp/out.wav: denied' }
    })
    await reader.exportAudio(editor)
    expect(reader.error).toEqual({ kind: 'failed', message: 'I/O error writing /tmp/out.wav: denied' })
    speech.file = null
    await reader.exportAudio(editor)
    expect(bridge.callsOf('read_aloud_export_wav')).toHaveLength(2)
  })

  it('exports with a natural voice through its own command', async () => {
    speech.natural = true
    useSettingsStore().prefs['readAloud.voices'] = { en: 'natural:M2' }
    bridge.on('read_aloud_export_supertonic', () => true)
    await useReadAloudStore().exportAudio(editor)
    expect(bridge.callsOf('read_aloud_export_supertonic')).toEqual([
      { sentences: ['First one.', 'Second one.', 'Third one.'], lang: 'en', voice: 'M2', rate: 1, destPath: '/tmp/out.wav' },
    ])
  })

  it.each([
    ['Chapter 3', 'Chapter 3.wav'],
    ['  ', 'Vantrel.wav'],
    ['', 'Vantrel.wav'],
  ])('suggests a file name for the title %j', (title, name) => {
    expect(exportFileName(title)).toBe(name)
  })
})
