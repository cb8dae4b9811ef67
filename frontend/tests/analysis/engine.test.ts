// The engine caches, the scheduler, and the marks drawn in a headless editor as the text
// changes: incremental runs, stale answers, switches and the typographic typing.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { Editor } from '@tiptap/core'
import { bodyExtensions, parseBody } from '../../src/editor'
import { EngineCaches, LruCache, type AnalysisEngines } from '../../src/editor/analysis/caches'
import { CheckScheduler, type Request } from '../../src/editor/analysis/scheduler'
import { analysisExtension, analysisKey, smartTypographyExtension, type AnalysisSettings } from '../../src/editor/analysis'
import type { StructureKind } from '../../src/editor/analysis/marks'

describe('caches', () => {
  it('drops the least recently used entry', () => {
    const lru = new LruCache<number>(2)
    lru.set('a', 1)
    lru.set('b', 2)
    lru.get('a')
    lru.set('c', 3)
    expect([lru.has('a'), lru.has('b'), lru.has('c')]).toEqual([true, false, true])
  })

  it('asks the engines only about new words, and takes a failure as no answer', async () => {
    const calls: string[][] = []
    let fail = false
    const engines: AnalysisEngines = {
      lemmatize: async (_lang, tokens) => {
        calls.push(tokens)
        if (fail) throw new Error('Command lemmatize_batch not found')
        return tokens.map((t) => (t === 'walked' ? 'walk' : t))
      },
      rhymeKeys: async () => {
        throw new Error('down')
      },
      posTag: async () => [[{ word: 'x', upos: 'NOUN', is_adverb_heuristic: false, is_gerund: false }]],
    }
    const caches = new EngineCaches(engines)
    const first = await caches.lemmas('en', ['walked', 'walked', 'sky'])
    expect([first('walked'), first('sky')]).toEqual(['walk', 'sky'])
    await caches.lemmas('en', ['walked', 'sea'])
    expect(calls).toEqual([['walked', 'sky'], ['sea']])
    fail = true
    const failed = await caches.lemmas('es', ['andaba'])
    expect(failed('andaba')).toBe('andaba')
    // A new install forgets the language's answers.
    fail = false
    caches.clear('lemmatization', 'en')
    await caches.lemmas('en', ['walked'])
    expect(calls.at(-1)).toEqual(['walked'])
    const keys = await caches.rhymeKeys('en', ['Light'])
    expect(keys('light')).toEqual({ consonant: null, assonant: null })
    const tags = await caches.sentenceTags('en', [['x']])
    expect(tags?.(['x'])?.[0].upos).toBe('NOUN')
  })

  it('keeps at most 20,000 lemmas per language', async () => {
    const engines: AnalysisEngines = {
      lemmatize: async (_l, tokens) => tokens,
      rhymeKeys: async () => [],
      posTag: async () => [],
    }
    const spy = vi.spyOn(engines, 'lemmatize')
    const caches = new EngineCaches(engines)
    const words = Array.from({ length: 20001 }, (_, i) => `w${i}`)
    await caches.lemmas('en', words)
    await caches.lemmas('en', ['w20000'])
    expect(spy).toHaveBeenCalledTimes(1)
    await caches.lemmas('en', ['w0'])
    expect(spy).toHaveBeenCalledTimes(2)
  })
})

describe('scheduler', () => {
  it('waits for the pause, merges requests, runs one at a time and retries a stale run', async () => {
    vi.useFakeTimers()
    try {
      const seen: Request[] = []
      let answer = false
      let release: (() => void) | null = null
      const s = new CheckScheduler(400, (r) => {
        seen.push(r)
        return new Promise<boolean>((resolve) => {
          release = () => resolve(answer)
        })
      })
      s.request({ full: false, from: 5, to: 6 })
      await vi.advanceTimersByTimeAsync(300)
      s.request({ full: false, from: 10, to: 12 })
      await vi.advanceTimersByTimeAsync(300)
      expect(seen).toEqual([])
      await vi.advanceTimersByTimeAsync(100)
      expect(seen).toEqual([{ full: false, from: 5, to: 12 }])
      // A change during the run: it waits for the run, which is then stale and asked again.
      s.request({ full: false, from: 20, to: 21 })
      await vi.advanceTimersByTimeAsync(500)
      expect(seen).toHaveLength(1)
      s.map((pos) => (pos >= 8 ? pos + 2 : pos))
      release!()
      answer = true
      await vi.advanceTimersByTimeAsync(400)
      expect(seen[1]).toEqual({ full: false, from: 5, to: 23 })
      release!()
      await vi.advanceTimersByTimeAsync(1000)
      expect(seen).toHaveLength(2)
      s.request({ full: false, from: 1, to: 2 })
      s.request({ full: true })
      await vi.advanceTimersByTimeAsync(400)
      expect(seen[2]).toEqual({ full: true })
      release!()
    } finally {
      vi.useRealTimers()
    }
  })
})

const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) })
Range.prototype.getBoundingClientRect = rect as unknown as Range['getBoundingClientRect']
Range.prototype.getClientRects = (() => []) as unknown as Range['getClientRects']
Element.prototype.scrollIntoView = () => {}

function settings(over: Partial<AnalysisSettings> = {}): AnalysisSettings {
  return {
    repetition: false,
    rhyme: false,
    adjective: false,
    adverb: false,
    gerund: false,
    multipleSpaces: false,
    structure: new Set(),
    repetitionDistance: 10,
    includeProperNouns: false,
    posAwareRepetition: false,
    stopwordsEn: [],
    stopwordsEs: [],
    rhymeDistance: 10,
    rhymeMinTail: 1,
    rhymeMode: 'consonante',
    ...over,
  }
}

let editor: Editor | null = null
afterEach(() => {
  editor?.destroy()
  editor = null
  document.body.innerHTML = ''
})

describe('marks in the editor', () => {
  function setup(body: string, prefs: AnalysisSettings, lang = 'en', lemmatize?: AnalysisEngines['lemmatize']) {
    const listeners = new Set<() => void>()
    const current = { prefs, lang }
    const lemmaCalls: string[][] = []
    const engines: AnalysisEngines = {
      lemmatize:
        lemmatize ??
        (async (_l, tokens) => {
          lemmaCalls.push(tokens)
          return tokens.map((t) => t.replace(/ed$/, ''))
        }),
      rhymeKeys: async () => {
        throw new Error('Command rhyme_keys_batch not found')
      },
      posTag: async () => {
        throw new Error('Command pos_tag_batch not found')
      },
    }
    const element = document.createElement('div')
    document.body.appendChild(element)
    editor = new Editor({
      element,
      extensions: [
        ...bodyExtensions(),
        analysisExtension({
          settings: () => current.prefs,
          language: () => current.lang,
          engines: new EngineCaches(engines),
          ignoredLemmas: new Set(),
          ignoredRhymePairs: new Set(),
          subscribe: (l) => {
            listeners.add(l)
            return () => listeners.delete(l)
          },
          tooltip: (kind, params) => ({ title: kind, text: JSON.stringify(params) }),
          delays: { repetition: 5, rhyme: 5, pos: 5, structure: 5, spaces: 0 },
        }),
        smartTypographyExtension({ enabled: () => true, language: () => current.lang }),
      ],
    })
    const doc = parseBody(body, editor.schema)
    editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, doc.content))
    const ed = editor
    const marks = () =>
      (analysisKey.getState(ed.state)?.decorations.find() ?? [])
        .sort((a, b) => a.from - b.from)
        .map((d) => `${ed.state.doc.textBetween(d.from, d.to)}:${(d as unknown as { type: { attrs: { class: string } } }).type.attrs.class}`)
    const force = () => listeners.forEach((l) => l())
    return { ed, marks, current, force, lemmaCalls }
  }
  const settle = () => new Promise((r) => setTimeout(r, 40))

  it('draws repetition and space marks, follows edits and drops marks when switched off', async () => {
    const t = setup('# Walk\n\nHe walked.  He walk home.\n', settings({ repetition: true, multipleSpaces: true }))
    await settle()
    expect(t.marks()).toEqual(['walked:repetition-mark', '  :multispace-mark', 'walk:repetition-mark'])
    // Typing far away keeps the marks; changing one of the words moves them.
    const end = t.ed.state.doc.content.size - 1
    t.ed.view.dispatch(t.ed.state.tr.insertText(' Then he jumped.', end))
    await settle()
    expect(t.marks()).toEqual(['walked:repetition-mark', '  :multispace-mark', 'walk:repetition-mark'])
    let walkAt = -1
    t.ed.state.doc.descendants((n, pos) => {
      if (n.isText && walkAt < 0 && n.text!.includes('walk home')) walkAt = pos + n.text!.indexOf('walk home')
    })
    t.ed.view.dispatch(t.ed.state.tr.insertText('talk', walkAt, walkAt + 4))
    await settle()
    expect(t.marks()).toEqual(['  :multispace-mark'])
    // The second run asked only about the words it had not seen.
    expect(t.lemmaCalls.at(-1)).toEqual(['talk'])
    t.current.prefs = settings({ repetition: true })
    t.force()
    await settle()
    expect(t.marks()).toEqual([])
  })

  it('drops an answer that arrives after a further change', async () => {
    let release: (() => void) | null = null
    // The first answer is held back until the text has changed; later ones come at once.
    const slow: AnalysisEngines['lemmatize'] = (_l, tokens) =>
      release
        ? Promise.resolve(tokens)
        : new Promise((resolve) => {
            release = () => resolve(tokens)
          })
    const t = setup('stone stone\n', settings({ repetition: true }), 'en', slow)
    await settle()
    expect(release).not.toBeNull()
    t.ed.view.dispatch(t.ed.state.tr.insertText('Grey ', 1))
    release!()
    for (let i = 0; i < 10; i++) await Promise.resolve()
    // The held answer is not drawn (its marks would sit five places too early) ...
    expect(t.marks()).toEqual([])
    // ... the run after the change draws from the text as it is now.
    await settle()
    expect(t.marks()).toEqual(['stone:repetition-mark', 'stone:repetition-mark'])
  })

  it('names every mark under the pointer in the tooltip, the outer one first, and lights all their groups', async () => {
    const t = setup('She felt the cold. She felt it.\n', settings({ repetition: true, structure: new Set(['filterWords']) }))
    await settle()
    expect(t.marks()).toContain('felt:repetition-mark')
    expect(t.marks()).toContain('She felt the cold:structure-filter-word-mark')
    // The word inside the sentence mark: one stretch of text carrying both marks.
    const felt = [...t.ed.view.dom.querySelectorAll('[data-analysis-group]')].find((el) => el.textContent === 'felt')!
    expect(felt.className).toContain('repetition-mark')
    expect(felt.className).toContain('structure-filter-word-mark')
    felt.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }))
    const items = [...document.querySelectorAll('[data-testid="analysis-tooltip"] [data-testid="analysis-tooltip-item"]')]
    expect(items.map((el) => el.getAttribute('data-analysis-kind'))).toEqual(['filterWords', 'repetition'])
    expect(items[1]!.textContent).toContain('"count":2')
    const lit = [...t.ed.view.dom.querySelectorAll('.analysis-cohighlight')].map((el) => el.textContent)
    expect(lit).toEqual(expect.arrayContaining(['felt', 'felt']))
    expect(lit.join('')).toContain('the cold')
    // Only the sentence mark under the pointer: the tooltip names that one alone.
    const cold = [...t.ed.view.dom.querySelectorAll('[data-analysis-group]')].find((el) => el.textContent?.includes('cold'))!
    cold.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }))
    expect([...document.querySelectorAll('[data-testid="analysis-tooltip-item"]')].map((el) => el.getAttribute('data-analysis-kind'))).toEqual([
      'filterWords',
    ])
  })

  it('types Spanish quotes in a Spanish document', () => {
    const t = setup('Dijo\n', settings(), 'es')
    const view = t.ed.view
    const type = (text: string) => {
      const { from, to } = view.state.selection
      const handled = view.someProp('handleTextInput', (f) => f(view, from, to, text, () => view.state.tr.insertText(text, from, to)))
      if (!handled) view.dispatch(view.state.tr.insertText(text, from, to))
    }
    t.ed.commands.setTextSelection(t.ed.state.doc.content.size - 1)
    for (const ch of ' "hola" -- ok...') type(ch)
    expect(t.ed.state.doc.textContent).toBe('Dijo «hola» — ok…')
  })
})

describe('incremental runs', () => {
  it('answer, within their span, exactly the marks a full run draws there', async () => {
    const { runCheck } = await import('../../src/editor/analysis/analyze')
    const { buildTextModel } = await import('../../src/editor/analysis/textModel')
    const text = Array.from({ length: 40 }, (_, i) => `Stone ${i % 3 ? 'quickly' : 'slowly'} fell near the river stone. Rain came.`).join(' ')
    const model = buildTextModel([{ text, skipped: false }])
    const caches = new EngineCaches({
      lemmatize: async (_l, tokens) => tokens.map((t) => t.toLowerCase()),
      rhymeKeys: async (items) => items.map(({ word }) => ({ consonant: word.slice(-1), assonant: null })),
      posTag: async (_l, sentences) =>
        sentences.map((s) => s.map((word) => ({ word, upos: /ly$/.test(word) ? 'ADV' : 'NOUN', is_adverb_heuristic: /ly$/.test(word), is_gerund: false }))),
    })
    const prefs = settings({ repetition: true, rhyme: true, adverb: true, repetitionDistance: 4, rhymeDistance: 3 })
    const run = (check: 'repetition' | 'rhyme' | 'pos', changed: { from: number; to: number } | null) =>
      runCheck(check, { model, lang: 'en', settings: prefs, engines: caches, ignoredLemmas: new Set(), ignoredRhymePairs: new Set(), changed })
    const at = text.indexOf('river', text.length / 2)
    for (const check of ['repetition', 'rhyme', 'pos'] as const) {
      const full = (await run(check, null)).marks
      const part = await run(check, { from: at, to: at + 5 })
      expect(part.span, check).not.toBeNull()
      const span = part.span!
      expect(span.from <= at && at < span.to, check).toBe(true)
      const within = full.filter((m) => m.from >= span.from && m.from < span.to)
      expect(part.marks, check).toEqual(within)
      expect(within.length, check).toBeGreaterThan(0)
    }
  })
})

describe('incremental structure runs', () => {
  // Word classes enough for the tag rules; a sentence's words are its tokens (no punctuation).
  const uposOf = (w: string) =>
    /^(he|she|they|it)$/i.test(w) ? 'PRON'
    : /ly$/.test(w) ? 'ADV'
    : /^(ran|walked|saw|was|waited|sang)$/.test(w) ? 'VERB'
    : /ing$/.test(w) ? 'VERB'
    : /^(the|a)$/i.test(w) ? 'DET'
    : /^(in|on|under|over|by)$/.test(w) ? 'ADP'
    : 'NOUN'
  const tagger = async (_l: string, sentences: string[][]) =>
    sentences.map((s) => s.map((word) => ({ word, upos: uposOf(word), is_adverb_heuristic: /ly$/.test(word), is_gerund: /ing$/.test(word) })))

  // Paragraphs of sentences with long runs of equal openings, windows of even lengths, piles of
  // adverbs and prepositions, filter words and "but"s, so that every kind of mark is there and
  // some reach far from any one sentence.
  function chapter(): string[] {
    const paragraphs: string[] = []
    const even = ['Rain fell on old roofs.', 'She waited by the door.', 'A dog barked at nothing.', 'Quietly the lamps went out.', 'They sang in the dark.']
    for (let p = 0; p < 12; p++) {
      const sentences: string[] = []
      for (let i = 0; i < 10; i++) {
        const n = p * 10 + i
        if (p === 10) sentences.push(even[i % 5])
        else if (p % 3 === 0) sentences.push(`He walked by the ${['harbour', 'mill', 'gate', 'well'][i % 4]} slowly.`)
        else if (p % 3 === 1) sentences.push(`${['Rain', 'The wind', 'Singing', 'She'][n % 4]} ${'was '.repeat(1 + (n % 3))}there but quietly, really and truly.`)
        else sentences.push(`The boat ${i % 2 ? 'saw' : 'sang'} under the bridge over the water by the ${'old '.repeat(n % 5)}quay.`)
      }
      paragraphs.push(sentences.join(' '))
    }
    return paragraphs
  }

  const EVERY_RULE = ['skeleton', 'openings', 'length', 'adverbPileup', 'nominal', 'ingOpener', 'stackedPrepositions', 'filterWords', 'asClause', 'but'] as const
  // Without the paragraph rule a boundary may fall inside a paragraph.
  const RULE_SETS = [EVERY_RULE, EVERY_RULE.filter((r) => r !== 'but')]

  async function runs(
    paragraphs: string[],
    edited: string[],
    changedAt: (text: string) => { from: number; to: number },
    rules: readonly StructureKind[],
  ) {
    const { runCheck } = await import('../../src/editor/analysis/analyze')
    const { buildTextModel } = await import('../../src/editor/analysis/textModel')
    const prefs = settings({ structure: new Set(rules) })
    const run = async (blocks: string[], changed: { from: number; to: number } | null) => {
      const model = buildTextModel(blocks.map((text) => ({ text, skipped: false })))
      const caches = new EngineCaches({ lemmatize: async (_l, t) => t, rhymeKeys: async () => [], posTag: tagger })
      // Every sentence the run reads, as often as it reads it.
      const asked: string[] = []
      const ask = caches.sentenceTags.bind(caches)
      caches.sentenceTags = async (lang, sentences) => {
        asked.push(...sentences.map((s) => s.join(' ')))
        return ask(lang, sentences)
      }
      const result = await runCheck('structure', { model, lang: 'en', settings: prefs, engines: caches, ignoredLemmas: new Set(), ignoredRhymePairs: new Set(), changed })
      return { ...result, asked, sentences: model.sentences.length }
    }
    const before = await run(paragraphs, null)
    const after = await run(edited, null)
    const part = await run(edited, changedAt(edited.join('\n')))
    return { before, after, part }
  }

  const cases: [string, (p: string[]) => string[], (p: string[], text: string) => { from: number; to: number }][] = [
    [
      'a word changed in the middle of a long run of equal openings',
      (p) => p.map((x, i) => (i === 3 ? x.replace(/He walked by the gate slowly\./, 'Nobody walked by the gate slowly.') : x)),
      (_p, text) => {
        const at = text.indexOf('Nobody')
        return { from: at, to: at + 6 }
      },
    ],
    [
      'two sentences joined by deleting an end mark',
      (p) => p.map((x, i) => (i === 7 ? x.replace('really and truly. ', 'really and truly and ') : x)),
      (_p, text) => {
        const at = text.indexOf('truly and ') + 5
        return { from: at, to: at + 4 }
      },
    ],
    [
      'a sentence typed at the start of the text',
      (p) => ['He waited. ' + p[0], ...p.slice(1)],
      () => ({ from: 0, to: 11 }),
    ],
    [
      'a sentence shortened inside a run of sentences of even length',
      (p) => p.map((x, i) => (i === 10 ? x.replace('A dog barked at nothing. Quietly', 'Dogs barked. Quietly') : x)),
      (_p, text) => {
        const at = text.indexOf('Dogs barked. Quietly') + 11
        return { from: at, to: at }
      },
    ],
    [
      'a word deleted in the last sentence',
      (p) => [...p.slice(0, -1), p[p.length - 1].replace(/ quay\.$/, '.')],
      (_p, text) => ({ from: text.length - 1, to: text.length - 1 }),
    ],
  ]

  it.each(cases.flatMap(([name, edit, at]) => RULE_SETS.map((rules) => [name, rules.length, edit, at, rules] as const)))(
    '%s (%i rules): re-checks only around the change and leaves the marks a full run gives',
    async (_name, _count, edit, changedAt, rules) => {
    const paragraphs = chapter()
    const edited = edit(paragraphs)
    expect(edited).not.toEqual(paragraphs)
    const { before, after, part } = await runs(paragraphs, edited, (text) => changedAt(edited, text), rules)
    const span = part.span!
    expect(span).not.toBeNull()
    // Inside its span the partial run finds what a full run finds there...
    const inside = after.marks.filter((m) => m.from >= span.from && m.from < span.to)
    expect(part.marks).toEqual(inside)
    // ...and the marks it leaves standing outside are those of a full run of the new text.
    const oldText = paragraphs.join('\n')
    const newText = edited.join('\n')
    const shift = newText.length - oldText.length
    const standing = before.marks
      .filter((m) => m.from < span.from || m.from + shift >= span.to)
      .map((m) => (m.from < span.from ? m : { ...m, from: m.from + shift, to: m.to + shift }))
    const outside = after.marks.filter((m) => m.from < span.from || m.from >= span.to)
    expect(standing).toEqual(outside)
    // Only the sentences near the change were read, fewer than a full run reads, and the span
    // they stand for is a small part of the text.
    expect(after.asked.length).toBe(after.sentences)
    expect(part.asked.length).toBeLessThan(part.sentences / 2)
    expect(Math.min(span.to, newText.length) - span.from).toBeLessThan(newText.length / 3)
    expect(new Set(after.marks.map((m) => m.kind)).size).toBeGreaterThanOrEqual(6)
    },
  )

  it.each([
    ['one sentence', ['we walked walked along the pier.'], ['we walked along the pier.'], 'walked along'],
    ['two short paragraphs', ['He saw it.', 'But but but he ran.'], ['He saw it.', 'But but he ran.'], 'but he'],
    ['a few sentences of even length', ['He saw the sea. He saw the sky. He saw the land.'], ['He saw the sea. He saw. He saw the land.'], 'saw. He'],
  ])('a short text (%s) is checked whole after a change, as a full run checks it', async (_name, paragraphs, edited, near) => {
    const at = edited.join('\n').indexOf(near)
    expect(at).toBeGreaterThanOrEqual(0)
    const { after, part } = await runs(paragraphs, edited, () => ({ from: at, to: at + 3 }), EVERY_RULE)
    expect(part.marks).toEqual(after.marks)
    expect(part.span).toEqual({ from: 0, to: Number.MAX_SAFE_INTEGER })
  })
})
