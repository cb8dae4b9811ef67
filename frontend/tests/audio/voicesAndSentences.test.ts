import { getSchema } from '@tiptap/core'
import { describe, expect, it } from 'vitest'
import { documentSentences, startIndex } from '../../src/audio/sentences'
import { chooseVoice, engineVoice, voiceLabel, voiceLanguage, voicesOf } from '../../src/audio/voices'
import { bodyExtensions, parseBody } from '../../src/editor'

// A few voices in the speech engine's own order.
const VOICES = [
  { name: 'Afrikaans', lang: 'af' },
  { name: 'English (Great Britain)', lang: 'en-gb' },
  { name: 'English (America)', lang: 'en-us' },
  { name: 'Spanish (Spain)', lang: 'es' },
  { name: 'Spanish (Latin America)', lang: 'es-419' },
  { name: 'Portuguese (Brazil)', lang: 'pt-br' },
]

describe('the voice the engine picks', () => {
  it.each([
    ['English (America)', 'es', 'English (America)'], // an exact name wins over the language
    ['Spanish (Spain) with extra words', 'en', 'Spanish (Spain)'], // a name, a blank, more
    ['Spanish (Spain)x', 'pt_BR', 'Portuguese (Brazil)'], // no blank: the language chooses
    [null, 'ES-mx', 'Spanish (Spain)'], // the first voice of the primary subtag
    [null, 'ja', 'English (Great Britain)'], // no voice of the language: the default voice
  ])('name %s, language %s → %s', (name, lang, expected) => {
    expect(engineVoice(VOICES, name, lang)?.name).toBe(expected)
  })

  it('has nothing to pick without voices', () => {
    expect(engineVoice([], null, 'en')).toBeNull()
    expect(engineVoice([{ name: 'Afrikaans', lang: 'af' }], null, 'ja')).toBeNull()
  })

  it('lists the voices of a language by its primary subtag only', () => {
    expect(voicesOf(VOICES, 'es-ES').map((v) => v.name)).toEqual(['Spanish (Spain)', 'Spanish (Latin America)'])
    expect(voicesOf(VOICES, 'e')).toEqual([])
  })
})

describe('the default voice of a writer', () => {
  // As the engine lists them: each language's regions alphabetically, the Caribbean first.
  const ENGINE = [
    { name: 'English (Caribbean)', lang: 'en-029' },
    { name: 'English (Great Britain)', lang: 'en-gb' },
    { name: 'English (Scotland)', lang: 'en-gb-scotland' },
    { name: 'English (America)', lang: 'en-us' },
    { name: 'us-mbrola-2', lang: 'en-us' },
    { name: 'Spanish (Spain)', lang: 'es' },
    { name: 'Spanish (Latin America)', lang: 'es-419' },
    { name: 'French (Belgium)', lang: 'fr-be' },
    { name: 'French (France)', lang: 'fr-fr' },
  ]

  it.each([
    // reading language, system locale, the voice, its name in English, its name in Spanish
    ['en', 'en_GB.UTF-8', 'English (Great Britain)', 'English (United Kingdom)', 'Inglés (Reino Unido)'],
    ['en', 'en-US', 'English (America)', 'English (United States)', 'Inglés (Estados Unidos)'],
    ['en', 'es-ES', 'English (Great Britain)', 'English (United Kingdom)', 'Inglés (Reino Unido)'],
    ['en', 'POSIX', 'English (Great Britain)', 'English (United Kingdom)', 'Inglés (Reino Unido)'],
    ['en', 'en-AU', 'English (Great Britain)', 'English (United Kingdom)', 'Inglés (Reino Unido)'],
    ['en-US', 'en-GB', 'English (America)', 'English (United States)', 'Inglés (Estados Unidos)'],
    ['es', 'es_ES.UTF-8', 'Spanish (Spain)', 'Spanish (Spain)', 'Español (España)'],
    ['es', 'es-419', 'Spanish (Latin America)', 'Spanish (Latin America)', 'Español (Latinoamérica)'],
    ['es', 'en-US', 'Spanish (Spain)', 'Spanish (Spain)', 'Español (España)'],
    ['fr', 'C', 'French (France)', 'French (France)', 'Francés (Francia)'],
  ])('%s on a %s system: %s, named %s / %s', (lang, system, voice, english, spanish) => {
    const picked = engineVoice(ENGINE, null, voiceLanguage(lang, system))
    expect(picked?.name).toBe(voice)
    expect([voiceLabel(picked!, 'en', ENGINE), voiceLabel(picked!, 'es', ENGINE)]).toEqual([english, spanish])
  })

  it('keeps the engine name of a dialect and beside a second voice of the same region', () => {
    expect(voiceLabel(ENGINE[2]!, 'en', ENGINE)).toBe('English (Scotland)')
    expect(voiceLabel(ENGINE[4]!, 'en', ENGINE)).toBe('English (United States) · us-mbrola-2')
    expect(voiceLabel({ name: 'English_(Caribbean)', lang: 'en-029' }, 'en')).toBe('English (Caribbean)')
  })
})

describe('the voice a reading uses', () => {
  it.each([
    [{}, 'en', false, { kind: 'system', name: null, missing: false }],
    [{ en: 'English (America)' }, 'en-US', false, { kind: 'system', name: 'English (America)', missing: false }],
    [{ en: 'Klingon' }, 'en', false, { kind: 'system', name: null, missing: true }],
    [{ es: 'natural:F3' }, 'es', true, { kind: 'natural', voice: 'F3', missing: false }],
    // Natural voices uninstalled, or an id that is not one of theirs: the default, with the notice.
    [{ es: 'natural:F3' }, 'es', false, { kind: 'system', name: null, missing: true }],
    [{ es: 'natural:X9' }, 'es', true, { kind: 'system', name: null, missing: true }],
    [{ en: '' }, 'en', false, { kind: 'system', name: null, missing: false }],
  ])('saved %j for %s (natural ready %s)', (saved, lang, ready, expected) => {
    expect(chooseVoice(saved, lang, VOICES, ready)).toEqual(expected)
  })
})

describe('the sentences of a document', () => {
  const schema = getSchema(bodyExtensions())

  it('cuts each block into sentences whose positions cover exactly their text', () => {
    const doc = parseBody(
      '# Chapter One\n\nIt rained. Did it stop?  No!\n\nA **bold** claim,\nwith a break.\n\n- one item\n- ***\n\n---\n\nEnd.',
      schema,
    )
    const found = documentSentences(doc, 'en')
    expect(found.map((s) => s.text)).toEqual([
      'Chapter One',
      'It rained.',
      'Did it stop?',
      'No!',
      'A bold claim, with a break.',
      'one item',
      'End.',
    ])
    for (const s of found) {
      // The highlight covers the sentence and nothing around it (a line break reads as a blank).
      expect(doc.textBetween(s.from, s.to, ' ', ' ').replace(/\s+/g, ' ')).toBe(s.text)
    }
  })

  it('counts positions in UTF-16 units, so text after an emoji is still found', () => {
    const doc = parseBody('Vamos 😀 allá. ¿Qué tal?', schema)
    const found = documentSentences(doc, 'es')
    expect(found.map((s) => s.text)).toEqual(['Vamos 😀 allá.', '¿Qué tal?'])
    expect(doc.textBetween(found[1]!.from, found[1]!.to)).toBe('¿Qué tal?')
  })

  it('finds nothing to read in an empty or punctuation-only document', () => {
    expect(documentSentences(parseBody('', schema), 'en')).toEqual([])
    expect(documentSentences(parseBody('…\n\n— — —', schema), 'en')).toEqual([])
  })

  it('starts at the sentence holding the cursor, else at the first', () => {
    const doc = parseBody('One. Two. Three.', schema)
    const found = documentSentences(doc, 'en')
    expect(startIndex(found, 0)).toBe(0)
    expect(startIndex(found, found[1]!.from + 1)).toBe(1)
    expect(startIndex(found, found[2]!.to + 5)).toBe(0)
  })
})
