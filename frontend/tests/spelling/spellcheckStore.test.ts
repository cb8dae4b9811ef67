import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import {
  cardState,
  downloadPercent,
  onboardingDictionaryCode,
  onboardingDictionaryOffer,
  spellingLanguage,
  useSpellcheckStore,
  type CatalogRow,
} from '../../src/stores/spellcheck'
import { useSettingsStore } from '../../src/stores/settings'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

const row = (code: string, over: Partial<CatalogRow> = {}): CatalogRow => ({
  code,
  name: code,
  license: 'MIT',
  version: '1.0',
  sizeBytes: 1000,
  installed: false,
  downloaded: false,
  bundled: false,
  updateAvailable: false,
  installedVersion: null,
  ...over,
})

describe('spelling language and offers', () => {
  it('takes the document, then the project, then the interface language, else English', () => {
    const cases: [string | null, string | null, string, string][] = [
      ['es', 'en', 'en', 'es'],
      ['fr', 'es', 'en', 'es'],
      [null, 'de', 'es-MX', 'es'],
      [null, null, 'pt-BR', 'en'],
      ['EN', null, 'en_GB', 'en'],
      [null, null, 'ES', 'es'],
    ]
    for (const [d, p, ui, want] of cases) expect(spellingLanguage(d, p, ui), `${d} ${p} ${ui}`).toBe(want)
  })

  it('offers the dictionary of the interface language when it is not there yet', () => {
    const cases: [string, string | null][] = [
      ['pt-BR', 'pt_BR'],
      ['pt-PT', 'pt_BR'],
      ['de-AT', 'de'],
      ['fr', 'fr'],
      ['it-IT', 'it'],
      ['nl-BE', 'nl'],
      ['en-GB', null],
      ['es', null],
      ['ru', null],
    ]
    for (const [lang, code] of cases) expect(onboardingDictionaryCode(lang), lang).toBe(code)
    const catalog = [row('de', { sizeBytes: 1137393, license: 'GPL' }), row('fr', { installed: true, downloaded: true })]
    expect(onboardingDictionaryOffer('de-AT', catalog)).toEqual({
      kind: 'dictionary',
      code: 'de',
      labelKey: 'onboarding.offer.dictionary',
      sizeBytes: 1137393,
      license: 'GPL',
    })
    expect(onboardingDictionaryOffer('fr-FR', catalog)).toBeNull()
    expect(onboardingDictionaryOffer('it', catalog)).toBeNull()
  })

  it('shows a card by its download first, then by what is installed', () => {
    expect(downloadPercent(50, 200)).toBe(25)
    expect(downloadPercent(50, null)).toBe(0)
    expect(downloadPercent(1, 3)).toBe(33)
    expect(cardState(row('de'), undefined)).toEqual({ kind: 'not_installed' })
    expect(cardState(row('de'), { kind: 'downloading', downloaded: 10, total: 40 })).toEqual({ kind: 'downloading', percent: 25 })
    expect(cardState(row('de', { downloaded: true, installed: true, updateAvailable: true }), undefined)).toEqual({
      kind: 'ready',
      updateAvailable: true,
    })
    expect(cardState(row('en', { bundled: true, installed: true }), undefined)).toEqual({ kind: 'bundled' })
    expect(cardState(row('de'), { kind: 'error', message: 'Checksum mismatch' })).toEqual({
      kind: 'error',
      message: 'Checksum mismatch',
    })
  })
})

describe('the spellcheck store', () => {
  let bridge: FakeBridge
  beforeEach(() => {
    setActivePinia(createPinia())
    bridge = installFakeBridge()
  })
  afterEach(() => removeBridge())

  it('checks with the cross-check preference and asks for suggestions once per word', async () => {
    bridge.on('check_text', () => [{ start: 0, end: 3, word: 'teh' }])
    bridge.on('suggest', () => ['the', 'tech'])
    const store = useSpellcheckStore()
    useSettingsStore().prefs.spellcheckThesaurusCrosscheck = true
    expect(await store.check('teh', 'en')).toEqual([{ start: 0, end: 3, word: 'teh' }])
    expect(bridge.callsOf('check_text')).toEqual([{ text: 'teh', lang: 'en', thesaurusCrosscheck: true }])
    expect(await store.suggest('teh', 'en')).toEqual(['the', 'tech'])
    await store.suggest('teh', 'en')
    await store.suggest('teh', 'es')
    expect(bridge.callsOf('suggest')).toEqual([
      { word: 'teh', lang: 'en' },
      { word: 'teh', lang: 'es' },
    ])
  })

  it('hides added words as the checker compares them, and ignored words as written', async () => {
    bridge.on('add_to_dictionary', () => null)
    const store = useSpellcheckStore()
    await store.addToDictionary('zorblax')
    expect(bridge.callsOf('add_to_dictionary')).toEqual([{ word: 'zorblax' }])
    expect(store.isHidden('Zorblax')).toBe(true)
    expect(store.isHidden('zorblax')).toBe(true)
    store.ignore('Quenth')
    expect(store.isHidden('Quenth')).toBe(true)
    expect(store.isHidden('quenth')).toBe(false)
    store.projectChanged()
    expect(store.isHidden('zorblax')).toBe(false)
  })

  it('a failed addition is reported and hides nothing', async () => {
    bridge.on('add_to_dictionary', () => {
      throw { kind: 'internal', message: 'I/O error: No project open' }
    })
    const store = useSpellcheckStore()
    await expect(store.addToDictionary('Orrin')).rejects.toThrow('I/O error: No project open')
    expect(store.isHidden('Orrin')).toBe(false)
  })

  it('follows an install through its progress events and reloads the lists', async () => {
    let installed = false
    bridge.on('spellcheck_install_dictionary', () => null)
    bridge.on('spellcheck_catalog', () => [row('de', installed ? { installed: true, downloaded: true } : {})])
    bridge.on('available_languages', () => [])
    const store = useSpellcheckStore()
    await store.loadCatalog()
    await store.install('de')
    expect(bridge.callsOf('spellcheck_install_dictionary')).toEqual([{ code: 'de' }])
    expect(store.busy.de).toBe(true)
    bridge.deliver('dictionary_progress_de', { kind: 'downloading', downloaded: 500, total: 1000 })
    expect(cardState(store.catalog[0], store.progress.de)).toEqual({ kind: 'downloading', percent: 50 })
    bridge.deliver('dictionary_progress_de', { kind: 'verifying' })
    installed = true
    bridge.deliver('dictionary_progress_de', { kind: 'installed' })
    await settle()
    expect(store.progress.de).toBeUndefined()
    expect(store.busy.de).toBe(false)
    expect(cardState(store.catalog[0], store.progress.de)).toEqual({ kind: 'ready', updateAvailable: false })
    // A second install listens on the same subscription.
    await store.install('de')
    expect(bridge.listenerCount('dictionary_progress_de')).toBe(1)
  })

  it('an install refused at once and a failed download end on the error', async () => {
    bridge.on('spellcheck_install_dictionary', (a) => {
      if (a.code === 'xx') throw { kind: 'invalid_input', message: 'unknown dictionary code: xx' }
      return null
    })
    const store = useSpellcheckStore()
    await store.install('xx')
    expect(store.progress.xx).toEqual({ kind: 'error', message: 'unknown dictionary code: xx' })
    expect(store.busy.xx).toBe(false)
    await store.install('de')
    bridge.deliver('dictionary_progress_de', { kind: 'error', message: 'Checksum mismatch: expected a, got b' })
    expect(store.progress.de).toEqual({ kind: 'error', message: 'Checksum mismatch: expected a, got b' })
    expect(store.busy.de).toBe(false)
  })
})
