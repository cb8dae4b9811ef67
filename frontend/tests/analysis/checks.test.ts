// The writing-analysis checks over small texts: tokens and sentences, repetition, rhyme, the
// part-of-speech marks, the structure rules, runs of spaces and typographic typing.
import { describe, expect, it } from 'vitest'
import { buildTextModel, isProperNoun, type ModelBlock } from '../../src/editor/analysis/textModel'
import { repetitionMarks } from '../../src/editor/analysis/repetition'
import { ignoredPairKey, rhymeMarks, type RhymeKeys, type RhymeMode } from '../../src/editor/analysis/rhyme'
import { stopwordSet } from '../../src/editor/analysis/stopwords'
import { alignTags, posMarks, type TaggedWord } from '../../src/editor/analysis/partOfSpeech'
import { structureMarks } from '../../src/editor/analysis/structure'
import { multipleSpaceMarks } from '../../src/editor/analysis/spaces'
import { smartReplacement } from '../../src/editor/analysis/typography'
import type { StructureKind } from '../../src/editor/analysis/marks'

const para = (...texts: string[]): ModelBlock[] => texts.map((text) => ({ text, skipped: false }))
const joined = (blocks: ModelBlock[]) => blocks.map((b) => b.text).join('\n')
const marked = (blocks: ModelBlock[], marks: { from: number; to: number }[]) =>
  marks.map((m) => joined(blocks).slice(m.from, m.to))

describe('text model', () => {
  it('cuts tokens and sentences as a reader would', () => {
    const cases: [string, string[], string[]][] = [
      ['He walked. He walked again.', ['He', 'walked', 'He', 'walked', 'again'], ['He', 'He']],
      ["Don't stop-start now!Then go.", ["Don't", 'stop-start', 'now', 'Then', 'go'], ["Don't", 'Then']],
      ['"Go," she said. "Now."', ['Go', 'she', 'said', 'Now'], ['Go', 'Now']],
      ['In 1984 it rained. 1985. Then snow.', ['In', 'it', 'rained', 'Then', 'snow'], ['In', 'Then']],
      ['1984 was a year (a good one.) Yes', ['was', 'a', 'year', 'a', 'good', 'one', 'Yes'], ['was', 'Yes']],
      ['¿Vienes? ¡Claro! Ñandú-rojo', ['Vienes', 'Claro', 'Ñandú-rojo'], ['Vienes', 'Claro', 'Ñandú-rojo']],
    ]
    for (const [text, tokens, initials] of cases) {
      const model = buildTextModel(para(text))
      expect(model.tokens.map((t) => t.surface), text).toEqual(tokens)
      expect(model.tokens.filter((t) => t.sentenceInitial).map((t) => t.surface), text).toEqual(initials)
      expect(model.sentences.map((s) => model.tokens[s.start].surface), text).toEqual(initials)
    }
  })

  it('skips headings and code but keeps their length in the offsets', () => {
    const blocks: ModelBlock[] = [
      { text: 'Chapter One', skipped: true },
      { text: 'Dawn came.', skipped: false },
    ]
    const model = buildTextModel(blocks)
    expect(model.tokens.map((t) => t.surface)).toEqual(['Dawn', 'came'])
    expect(model.tokens[0].offset).toBe('Chapter One\n'.length)
    expect(model.tokens[0].sentenceInitial).toBe(true)
  })

  it('calls a capitalised word a proper noun only inside a sentence', () => {
    const model = buildTextModel(para('Maria saw Maria. Élodie met élodie and Élodie.'))
    expect(model.tokens.map((t) => isProperNoun(t))).toEqual([false, false, true, false, false, false, false, true])
  })
})

describe('repetition', () => {
  const lemmas: Record<string, string> = { walked: 'walk', walks: 'walk', ran: 'run' }
  const lemmaOf = (w: string) => lemmas[w.toLowerCase()] ?? w
  const run = (blocks: ModelBlock[], opts: Partial<Parameters<typeof repetitionMarks>[2]> = {}, lemma = lemmaOf) =>
    repetitionMarks(buildTextModel(blocks).tokens, lemma, {
      distance: 10,
      stopwords: stopwordSet('en', [], false),
      includeProperNouns: false,
      ignored: new Set(),
      ...opts,
    })

  it('marks both forms of one lemma, never a stopword', () => {
    const blocks = para('He walked. He walks again.')
    const marks = run(blocks)
    expect(marked(blocks, marks)).toEqual(['walked', 'walks'])
    expect(marks.map((m) => m.params.count)).toEqual([2, 2])
    expect(new Set(marks.map((m) => m.group)).size).toBe(1)
  })

  it('follows the distance, proper nouns, numbers, short words, headings and ignored lemmas', () => {
    const cases: [string, ModelBlock[], Partial<Parameters<typeof repetitionMarks>[2]>, string[]][] = [
      ['beyond the distance', para('stone one two three stone'), { distance: 3 }, []],
      ['at the distance', para('stone one two three stone'), { distance: 4 }, ['stone', 'stone']],
      ['a name mid-sentence', para('I met Anna and then Anna left.'), {}, []],
      ['names when included', para('I met Anna and then Anna left.'), { includeProperNouns: true }, ['Anna', 'Anna']],
      ['a name at a sentence start counts', para('Anna left. Anna wept.'), {}, ['Anna', 'Anna']],
      ['numbers never', para('In 1984 and 1984 again.'), {}, []],
      ['one-letter words never', para('x y x y'), {}, []],
      ['heading words never', [{ text: 'Storm', skipped: true }, ...para('The storm came.')], {}, []],
      ['ignored lemma', para('He walked and walked.'), { ignored: new Set(['walk']) }, []],
      ['writer stopword', para('ship ship'), { stopwords: stopwordSet('en', ['Ship'], false) }, []],
      ['pos-aware list', para('really really'), { stopwords: stopwordSet('en', [], true) }, []],
      ['without the pos-aware list', para('really really'), {}, ['really', 'really']],
      ['Spanish stopwords', para('según dijo según'), { stopwords: stopwordSet('es', [], false) }, []],
    ]
    for (const [name, blocks, opts, expected] of cases) expect(marked(blocks, run(blocks, opts)), name).toEqual(expected)
  })

  it('counts every partner in the tooltip count', () => {
    const marks = run(para('rain rain rain'))
    expect(marks.map((m) => m.params.count)).toEqual([3, 3, 3])
  })
})

describe('rhyme', () => {
  const keys: Record<string, RhymeKeys> = {
    light: { consonant: 'AY1 T', assonant: 'AY' },
    night: { consonant: 'AY1 T', assonant: 'AY' },
    bright: { consonant: 'AY1 T', assonant: 'AY' },
    ride: { consonant: 'AY1 D', assonant: 'AY' },
    casa: { consonant: 'asa', assonant: 'aa' },
    masa: { consonant: 'asa', assonant: 'aa' },
    cara: { consonant: 'ara', assonant: 'aa' },
    sol: { consonant: 'ol', assonant: 'o' },
    gol: { consonant: 'ol', assonant: 'o' },
  }
  const keysOf = (w: string) => keys[w.toLowerCase()] ?? { consonant: null, assonant: null }
  const run = (text: string, mode: RhymeMode, extra: { minTail?: number; distance?: number; ignored?: string[] } = {}) => {
    const blocks = para(text)
    const marks = rhymeMarks(buildTextModel(blocks).tokens, keysOf, {
      distance: extra.distance ?? 10,
      minTail: extra.minTail ?? 1,
      mode,
      ignoredPairs: new Set(extra.ignored ?? []),
    })
    return marks.map((m) => `${joined(blocks).slice(m.from, m.to)}:${m.cls}`)
  }

  it('pairs by the mode, the minimum tail, the distance and the ignored pairs', () => {
    const cases: [string, string, RhymeMode, Parameters<typeof run>[2], string[]][] = [
      ['consonant', 'light ride night', 'consonante', {}, ['light:rhyme-mark', 'night:rhyme-mark']],
      ['assonant', 'light ride', 'asonante', {}, ['light:rhyme-mark', 'ride:rhyme-mark']],
      ['phones as the tail length', 'light night', 'consonante', { minTail: 3 }, []],
      ['phones within the tail length', 'light night', 'consonante', { minTail: 2 }, ['light:rhyme-mark', 'night:rhyme-mark']],
      ['short assonant keys ignored', 'casa cara sol gol', 'asonante', { minTail: 3 }, []],
      ['long enough assonant keys', 'casa cara', 'asonante', { minTail: 2 }, ['casa:rhyme-mark', 'cara:rhyme-mark']],
      ['a minimum of 0 takes every key', 'sol gol', 'asonante', { minTail: 0 }, ['sol:rhyme-mark', 'gol:rhyme-mark']],
      ['same word never rhymes', 'light Light', 'consonante', {}, []],
      ['ignored pair', 'light night', 'consonante', { ignored: [ignoredPairKey('Night', 'light')] }, []],
      ['beyond the distance', 'light ride night', 'consonante', { distance: 1 }, []],
      [
        'both: perfect and assonant',
        'casa masa cara',
        'ambos',
        {},
        ['casa:rhyme-mark', 'masa:rhyme-mark', 'cara:rhyme-mark-assonant'],
      ],
    ]
    for (const [name, text, mode, extra, expected] of cases) expect(run(text, mode, extra), name).toEqual(expected)
  })

  it('names the first partner and the count', () => {
    const marks = rhymeMarks(buildTextModel(para('light night bright')).tokens, keysOf, {
      distance: 10,
      minTail: 1,
      mode: 'consonante',
      ignoredPairs: new Set(),
    })
    expect(marks.map((m) => [m.params.partner, m.params.count, m.params.group])).toEqual([
      ['night', 2, 'AY1 T'],
      ['light', 2, 'AY1 T'],
      ['light', 2, 'AY1 T'],
    ])
  })
})

const tag = (word: string, upos: string | null, flags: { adv?: boolean; ger?: boolean } = {}): TaggedWord => ({
  word,
  upos,
  is_adverb_heuristic: flags.adv ?? false,
  is_gerund: flags.ger ?? false,
})

describe('part of speech', () => {
  it('marks adjectives first, then adverbs, then gerunds, each under its switch', () => {
    const blocks = para('The red fox ran quickly, singing.')
    const model = buildTextModel(blocks)
    const tags = [
      tag('The', 'DET'),
      tag('red', 'ADJ', { adv: true }),
      tag('fox', 'NOUN'),
      tag('ran', 'VERB'),
      tag('quickly', 'ADV', { adv: true }),
      tag('singing', 'VERB', { ger: true }),
    ]
    const all = posMarks(model.tokens, model.sentences, () => tags, { adjective: true, adverb: true, gerund: true })
    expect(all.map((m) => `${joined(blocks).slice(m.from, m.to)}:${m.cls}`)).toEqual([
      'red:pos-adjective-mark',
      'quickly:pos-adverb-mark',
      'singing:pos-gerund-mark',
    ])
    const adverbsOnly = posMarks(model.tokens, model.sentences, () => tags, { adjective: false, adverb: true, gerund: false })
    expect(marked(blocks, adverbsOnly)).toEqual(['quickly'])
  })

  it('leaves words untagged where the answer does not line up', () => {
    expect(alignTags(['a', 'b'], [tag('a', 'DET'), tag('x', 'NOUN')])).toEqual([tag('a', 'DET'), null])
    expect(alignTags(['a'], undefined)).toEqual([null])
  })
})

describe('structure', () => {
  // A tiny tagger: a table of words, everything else NOUN.
  const TAGS: Record<string, TaggedWord['upos']> = {
    he: 'PRON', she: 'PRON', él: 'PRON', ella: 'PRON', walked: 'VERB', ran: 'VERB', sat: 'VERB', was: 'AUX',
    camina: 'VERB', corre: 'VERB', come: 'VERB', the: 'DET', la: 'DET', el: 'DET', roja: 'ADJ', alto: 'ADJ',
    verde: 'ADJ', in: 'ADP', of: 'ADP', on: 'ADP', home: 'NOUN', very: 'ADV', walking: 'VERB', running: 'VERB', being: 'AUX',
    quickly: 'ADV', slowly: 'ADV', softly: 'ADV', as: 'ADP', but: 'CCONJ', caminando: 'VERB',
  }
  const tagger = (words: string[]) =>
    words.map((w) => {
      const lower = w.toLowerCase()
      return tag(w, TAGS[lower] ?? 'NOUN', { ger: lower.endsWith('ando') || lower.endsWith('endo') })
    })
  const run = (text: string, kinds: StructureKind[], lang = 'en', tagged = true) => {
    const blocks = para(...text.split('\n'))
    const model = buildTextModel(blocks)
    const marks = structureMarks({
      tokens: model.tokens,
      sentences: model.sentences,
      tagsOf: tagged ? (s) => tagger(model.tokens.slice(s.start, s.end).map((t) => t.surface)) : null,
      lang,
      enabled: new Set(kinds),
    })
    return marks.map((m) => `${m.kind}:${joined(blocks).slice(m.from, m.to)}`)
  }

  it('finds each rule in a text made for it and not in one just short of it', () => {
    const cases: [StructureKind, string, string, string[]][] = [
      ['skeleton', 'en', 'He walked home. She ran home. He sat home. Rain.', ['skeleton:He walked home. She ran home. He sat home']],
      ['skeleton', 'en', 'He walked home. She ran home. Rain fell.', []],
      ['openings', 'en', 'He walked. He ran. He sat. She ran.', ['openings:He walked. He ran. He sat']],
      ['openings', 'en', 'He walked. She ran. He sat.', []],
      ['length', 'en', 'a b c. a b. a b c d. a b c. a b c.', ['length:a b c. a b. a b c d. a b c. a b c']],
      ['length', 'en', 'a b c. a. a b c d. a b c. a b c.', []],
      ['adverbPileup', 'en', 'He very quickly and softly ran. He ran slowly.', ['adverbPileup:He very quickly and softly ran']],
      ['nominal', 'en', 'Rain wind storm cloud was. Rain wind was.', ['nominal:Rain wind storm cloud was']],
      ['nominal', 'en', 'Rain wind storm.', []],
      ['stackedPrepositions', 'en', 'He sat in the house of the man on the hill.', ['stackedPrepositions:He sat in the house of the man on the hill']],
      ['filterWords', 'en', 'She felt the cold. It snowed.', ['filterWords:She felt the cold']],
      ['filterWords', 'es', 'Ella sintió frío. Nevaba.', ['filterWords:Ella sintió frío']],
      ['asClause', 'en', 'As he ran, as ever, he fell. As he sat.', ['asClause:As he ran, as ever, he fell']],
      ['but', 'en', 'He ran but fell. But he rose, but slowly.\nBut one.', ['but:He ran but fell. But he rose, but slowly']],
      ['ingOpener', 'en', 'Walking, he ran. Running, she sat. Being here, he sat.', ['ingOpener:Walking, he ran. Running, she sat. Being here, he sat']],
      ['ingOpener', 'es', 'Walking, he ran. Running, she sat. Being here, he sat.', []],
      ['gerundFreq', 'es', 'Él camina caminando. Él camina por la casa grande hoy mismo sin nada más que hacer.', ['gerundFreq:Él camina caminando']],
      ['gerundFreq', 'en', 'Él camina caminando.', []],
      ['adjPosition', 'es', 'La casa roja. El hombre alto. La hoja verde.', ['adjPosition:La casa roja. El hombre alto. La hoja verde']],
      ['proDrop', 'es', 'Él camina. Ella corre. Él come.', ['proDrop:Él camina. Ella corre. Él come']],
      ['proDrop', 'en', 'Él camina. Ella corre. Él come.', []],
    ]
    for (const [kind, lang, text, expected] of cases) expect(run(text, [kind], lang), `${kind} ${lang}: ${text}`).toEqual(expected)
  })

  it('keeps only the rules that read words when there are no tags', () => {
    const text = 'He walked. He ran. He sat. She felt it.'
    expect(run(text, ['openings', 'filterWords'], 'en', false)).toEqual(['filterWords:She felt it'])
  })
})

describe('multiple spaces', () => {
  it('marks each run of two or more spaces with its length', () => {
    const blocks = para('One  two three    four', 'a b', '  x')
    const marks = multipleSpaceMarks(blocks, buildTextModel(blocks).blockStarts)
    expect(marks.map((m) => [joined(blocks).slice(m.from, m.to), m.params.count])).toEqual([
      ['  ', 2],
      ['    ', 4],
      ['  ', 2],
    ])
  })
})

describe('smart typography', () => {
  it('replaces what the writer types', () => {
    const cases: [string, string, string, string, string | null][] = [
      // before, typed, after, language, text after the replacement (null: typed as is)
      ['well-', '-', '', 'en', 'well—'],
      ['wait..', '.', '', 'en', 'wait…'],
      ['(C', ')', '', 'en', '©'],
      ['x (r', ')', '', 'en', 'x ®'],
      ['(Tm', ')', '', 'en', '™'],
      ['a -', '>', '', 'en', 'a →'],
      ['', '"', '', 'en', '“'],
      ['said ', '"', '', 'en', 'said “'],
      ['word', '"', '', 'en', 'word”'],
      ['dijo ', '"', '', 'es', 'dijo «'],
      ['hola', '"', '', 'es', 'hola»'],
      ['¿', '"', '', 'es', '¿«'],
      ['—', '"', '', 'en', '—“'],
      ['don', "'", 't', 'en', 'don’'],
      ['rock ', "'", 'n', 'en', 'rock ‘'],
      ['(', "'", '', 'en', '(‘'],
      ['dogs', "'", '', 'en', 'dogs’'],
      ['wait.', ',', '', 'en', null],
      ['-', '>', '', 'es', '→'],
    ]
    for (const [before, typed, after, lang, expected] of cases) {
      const r = smartReplacement(before, typed, after, lang)
      const out = r ? before.slice(0, before.length - r.remove) + r.insert : null
      expect(out, `${before}|${typed}`).toBe(expected)
    }
  })
})
