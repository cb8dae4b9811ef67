// Grammar marks in a headless editor (each block checked on its own, only changed blocks again,
// failures logged per block) and what the language-module cards offer.
import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { bodyExtensions, parseBody } from '../../src/editor'
import { grammarExtension, grammarKey, type GrammarMatch } from '../../src/editor/analysis/grammar'
import { createPinia, setActivePinia } from 'pinia'
import { cardActions, downloadPercent, MODULE_CARDS, useModulesStore } from '../../src/stores/modules'
import { installFakeBridge, removeBridge, settle as settleAll } from '../support/fakeBridge'

let editor: Editor | null = null
afterEach(() => {
  editor?.destroy()
  editor = null
  document.body.innerHTML = ''
})

const settle = () => new Promise((r) => setTimeout(r, 30))

function setup(body: string, check: (text: string) => Promise<GrammarMatch[]>, enabled = { on: true }) {
  const warnings: string[] = []
  const asked: string[] = []
  const listeners = new Set<(recheck: boolean) => void>()
  const element = document.createElement('div')
  document.body.appendChild(element)
  editor = new Editor({
    element,
    extensions: [
      ...bodyExtensions(),
      grammarExtension({
        check: (text) => {
          asked.push(text)
          return check(text)
        },
        language: () => 'en',
        enabled: () => enabled.on,
        ignored: (original) => original === 'ignored',
        warn: (m) => warnings.push(m),
        subscribe: (listener) => {
          listeners.add(listener)
          return () => listeners.delete(listener)
        },
        delay: 5,
      }),
    ],
  })
  editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, parseBody(body, editor.schema).content))
  const ed = editor
  const marks = () =>
    (grammarKey.getState(ed.state)?.decorations.find() ?? []).map((d) => `${ed.state.doc.textBetween(d.from, d.to)}>${d.spec.suggestion}`)
  const tell = (recheck: boolean) => listeners.forEach((l) => l(recheck))
  return { ed, marks, warnings, asked, tell }
}

// A checker that flags "teh" and "ignored", counting in code points as the server does.
async function checker(text: string): Promise<GrammarMatch[]> {
  if (text.includes('boom')) throw { kind: 'internal', message: 'server gone' }
  const cps = Array.from(text)
  const out: GrammarMatch[] = []
  for (const word of ['teh', 'ignored']) {
    const at = text.indexOf(word)
    if (at < 0) continue
    const start = Array.from(text.slice(0, at)).length
    out.push({ start, end: start + Array.from(word).length, original: cps.slice(start, start + word.length).join(''), suggestion: 'the' })
  }
  return out
}

describe('grammar marks', () => {
  it('marks each block from its own answer, past characters outside the basic plane', async () => {
    const t = setup('😀😀 teh cat.\n\nNo problem here, ignored.\n', checker)
    await settle()
    expect(t.marks()).toEqual(['teh>the'])
    expect(t.asked).toEqual(['😀😀 teh cat.', 'No problem here, ignored.'])
    // Typing in the second block asks about that block only.
    const end = t.ed.state.doc.content.size - 1
    t.ed.view.dispatch(t.ed.state.tr.insertText(' Yes', end))
    await settle()
    expect(t.asked.slice(2)).toEqual(['No problem here, ignored. Yes'])
    expect(t.marks()).toEqual(['teh>the'])
  })

  it('logs a failing block with its index, kind and first 80 characters, and marks the others', async () => {
    const long = `boom ${'x'.repeat(100)}`
    const t = setup(`teh one\n\n${long}\n`, checker)
    await settle()
    expect(t.marks()).toEqual(['teh>the'])
    expect(t.warnings).toEqual([`block check error (idx=1, kind=internal, text="${long.slice(0, 80)}"): server gone`])
  })

  it('redraws from the kept answers when told to, and asks about every block again once told to check afresh', async () => {
    const t = setup('teh one\n\nteh two\n', checker)
    await settle()
    expect(t.asked).toEqual(['teh one', 'teh two'])
    t.tell(false)
    await settle()
    expect(t.asked).toHaveLength(2)
    expect(t.marks()).toEqual(['teh>the', 'teh>the'])
    t.tell(true)
    await settle()
    expect(t.asked.slice(2)).toEqual(['teh one', 'teh two'])
    expect(t.marks()).toEqual(['teh>the', 'teh>the'])
    // A destroyed editor no longer listens.
    t.ed.destroy()
    editor = null
    t.tell(true)
    await settle()
    expect(t.asked).toHaveLength(4)
  })

  it('draws nothing while switched off', async () => {
    const t = setup('teh\n', checker, { on: false })
    await settle()
    expect([t.marks(), t.asked]).toEqual([[], []])
  })
})

describe('language module cards', () => {
  it('offer what each state allows', () => {
    const card = (id: string) => MODULE_CARDS.find((c) => c.id === id)!
    const cases: [string, string | undefined, string[]][] = [
      ['languagetool', 'not_installed', ['install']],
      ['languagetool', 'stopped', ['start']],
      ['languagetool', 'ready', ['stop']],
      ['languagetool', 'error', ['install']],
      ['languagetool', 'downloading', []],
      ['languagetool', 'unavailable', []],
      ['thesaurus:en', 'ready', []],
      ['lemmatization:es', 'ready', ['remove']],
      ['rhyme:en', 'ready', ['remove']],
      ['rhyme:es', 'ready', []],
      ['pos:en', 'not_installed', ['install']],
      ['pos:en', undefined, []],
    ]
    for (const [id, kind, actions] of cases) {
      expect([id, kind, cardActions(card(id), kind ? { kind } : undefined)]).toEqual([id, kind, actions])
    }
  })

  it('shows the downloaded share, 0 without a total', () => {
    expect(downloadPercent({ kind: 'downloading', downloaded: 512, total: 2048 })).toBe(25)
    expect(downloadPercent({ kind: 'downloading', downloaded: 512, total: null })).toBe(0)
    expect(downloadPercent({ kind: 'ready' })).toBe(0)
  })
})

describe('the word under the pointer', () => {
  it('finds the whole word at either edge, never a number, and keeps a capital on replacement', async () => {
    const { wordAt, matchCase } = await import('../../src/editor/analysis/wordAt')
    const t = setup("Rock'n'roll at 1984 twenty-one\n", async () => [], { on: false })
    const doc = t.ed.state.doc
    const at = (needle: string, shift = 0) => {
      let found = -1
      doc.descendants((n, pos) => {
        if (found < 0 && n.isText && n.text!.includes(needle)) found = pos + n.text!.indexOf(needle)
      })
      return found + shift
    }
    expect(wordAt(t.ed.state, at("Rock'n'roll"))?.word).toBe("Rock'n'roll")
    expect(wordAt(t.ed.state, at("Rock'n'roll", 11))?.word).toBe("Rock'n'roll")
    expect(wordAt(t.ed.state, at('1984', 2))).toBeNull()
    expect(wordAt(t.ed.state, at('twenty', 8))?.word).toBe('twenty-one')
    expect([matchCase('Happy', 'glad'), matchCase('happy', 'glad'), matchCase('Ñu', 'ñandú')]).toEqual(['Glad', 'glad', 'Ñandú'])
  })

  it('after LanguageTool’s install, offer Start: the last event says ready for installed, the engine holds stopped', async () => {
    setActivePinia(createPinia())
    const bridge = installFakeBridge()
    let held: { kind: string; using_system_java?: boolean } = { kind: 'not_installed' }
    bridge.on('lt_get_status', () => held)
    bridge.on('lt_install', () => null)
    bridge.on('lt_start', () => null)
    for (const c of MODULE_CARDS) if (c.engine !== 'languagetool') bridge.on(`${c.engine}_get_status`, () => ({ kind: 'not_installed' }))
    try {
      const modules = useModulesStore()
      await modules.load()
      const lt = MODULE_CARDS.find((c) => c.id === 'languagetool')!
      await modules.act(lt, 'install')
      // The install's events, as the engine sends them; it holds stopped at the end.
      held = { kind: 'stopped' }
      bridge.deliver('lt_status', { kind: 'installing' })
      bridge.deliver('lt_status', { kind: 'ready', using_system_java: true })
      await settleAll()
      expect(modules.status.languagetool).toEqual({ kind: 'stopped' })
      expect(cardActions(lt, modules.status.languagetool)).toEqual(['start'])
      // A start's ready is the engine's own.
      held = { kind: 'ready', using_system_java: true }
      bridge.deliver('lt_status', { kind: 'ready', using_system_java: true })
      await settleAll()
      expect(cardActions(lt, modules.status.languagetool)).toEqual(['stop'])
    } finally {
      removeBridge()
    }
  })
})
