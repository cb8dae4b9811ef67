import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import OnboardingDialog from '../../src/components/onboarding/OnboardingDialog.vue'
import { maybeStartOnboarding, onboardingOffers, statusKind, type ModuleKnowledge, type OnboardingOffer } from '../../src/app/onboarding'
import { createAppI18n } from '../../src/i18n'
import { resetLogThrottle } from '../../src/ipc/log'
import type { CatalogRow } from '../../src/stores/spellcheck'
import { useSettingsStore } from '../../src/stores/settings'
import { useUiStore } from '../../src/stores/ui'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

const row = (code: string, extra: Partial<CatalogRow> = {}): CatalogRow => ({
  code,
  name: code,
  license: 'LGPL',
  version: '1',
  sizeBytes: 2_400_000,
  installed: false,
  downloaded: false,
  bundled: false,
  updateAvailable: false,
  installedVersion: null,
  ...extra,
})

/** Everything installed: no offer at all. */
const allReady = (): ModuleKnowledge => ({
  catalog: [row('en', { bundled: true, installed: true }), row('es', { bundled: true, installed: true }), row('de'), row('pt_BR')],
  languagetool: 'stopped',
  thesaurus: { en: 'ready', es: 'ready' },
  lemmatization: { en: 'ready', es: 'ready' },
  pos: { en: 'ready', es: 'ready' },
  rhymeEn: 'ready',
  assistant: 'ready',
  ambientSounds: 'ready',
})

const offered = (lang: string, change: (k: ModuleKnowledge) => void = () => {}) => {
  const known = allReady()
  change(known)
  return onboardingOffers(lang, known).map((o) => (o.code ? `${o.kind}:${o.code}` : o.kind))
}

describe('onboarding offers', () => {
  it.each<[string, string, (k: ModuleKnowledge) => void, string[]]>([
    ['everything installed offers nothing', 'en-US', () => {}, []],
    ['Brazilian Portuguese offers pt_BR', 'pt-BR', () => {}, ['dictionary:pt_BR']],
    ['Austrian German offers de', 'de-AT', () => {}, ['dictionary:de']],
    ['British English offers no dictionary', 'en-GB', () => {}, []],
    ['an installed dictionary is not offered', 'de', (k) => (k.catalog[2].installed = true), []],
    ['a language without a catalogue entry offers no dictionary', 'pt-BR', (k) => k.catalog.pop(), []],
    [
      'an English interface offers the English packs, rhymes included',
      'en-us',
      (k) => {
        k.thesaurus.en = 'not_installed'
        k.lemmatization.en = undefined
        k.pos.en = 'error'
        k.rhymeEn = 'not_installed'
        k.thesaurus.es = 'not_installed'
      },
      ['thesaurus:en', 'lemmatization:en', 'pos:en', 'rhyme:en'],
    ],
    [
      'a Spanish interface offers the Spanish packs and no rhymes',
      'es-MX',
      (k) => {
        k.thesaurus.es = 'not_installed'
        k.lemmatization.es = 'error'
        k.pos.es = undefined
        k.thesaurus.en = 'not_installed'
        k.rhymeEn = 'not_installed'
      },
      ['thesaurus:es', 'lemmatization:es', 'pos:es'],
    ],
    ['a pack on its way is not offered', 'en', (k) => (k.thesaurus.en = 'downloading'), []],
    ['LanguageTool only when not installed or broken', 'en', (k) => (k.languagetool = 'not_installed'), ['languagetool']],
    ['LanguageTool with no status is not offered', 'en', (k) => (k.languagetool = undefined), []],
    ['LanguageTool that failed is offered', 'en', (k) => (k.languagetool = 'error'), ['languagetool']],
    ['the assistant that needs its install', 'en', (k) => (k.assistant = 'needs_install'), ['assistant']],
    ['the assistant without a status', 'en', (k) => (k.assistant = undefined), ['assistant']],
    ['the assistant while it starts is not offered', 'en', (k) => (k.assistant = 'server_down'), []],
    ['ambient sounds without a status', 'en', (k) => (k.ambientSounds = undefined), ['ambientSounds']],
    ['ambient sounds that need their install are not offered', 'en', (k) => (k.ambientSounds = 'needs_install'), []],
  ])('%s', (_name, lang, change, expected) => {
    expect(offered(lang, change)).toEqual(expected)
  })

  it('keeps the order: dictionary, packs, rhymes, LanguageTool, assistant, sounds', () => {
    const nothing: ModuleKnowledge = {
      catalog: [row('fr', { sizeBytes: 3_000_000, license: 'MPL' })],
      thesaurus: {},
      lemmatization: {},
      pos: {},
      languagetool: 'not_installed',
    }
    const offers = onboardingOffers('FR-ca', nothing)
    expect(offers.map((o) => o.kind)).toEqual([
      'dictionary', 'thesaurus', 'lemmatization', 'pos', 'rhyme', 'languagetool', 'assistant', 'ambientSounds',
    ])
    expect(offers[0]).toEqual({ kind: 'dictionary', code: 'fr', labelKey: 'onboarding.offer.dictionary', sizeBytes: 3_000_000, license: 'MPL' })
    expect(offers[5]).toEqual({ kind: 'languagetool', labelKey: 'onboarding.offer.languagetool' })
  })

  it.each([
    ['a bare kind', 'ready', 'ready'],
    ['a record', { kind: 'not_installed' }, 'not_installed'],
    ['missing, with no verified download in this build', { kind: 'not_installed', installable: false }, 'unavailable'],
    ['failed, with no verified download in this build', { kind: 'error', installable: false }, 'unavailable'],
    ['needing its install, which this build cannot make', { kind: 'needs_install', installable: false, reason: 'not_pinned' }, 'unavailable'],
    ['needing its install, which this build can make', { kind: 'needs_install', server: 'missing' }, 'needs_install'],
    ['nothing readable', 42, undefined],
  ])('reads a status: %s', (_name, value, expected) => {
    expect(statusKind(value)).toBe(expected)
  })

  it('offers no pack this build cannot install', () => {
    const known: ModuleKnowledge = {
      catalog: [],
      thesaurus: { en: 'ready' },
      lemmatization: { en: statusKind({ kind: 'not_installed', installable: false }) },
      pos: { en: statusKind({ kind: 'not_installed', installable: false }) },
      rhymeEn: 'ready',
      languagetool: 'ready',
      assistant: 'ready',
      ambientSounds: 'ready',
    }
    expect(onboardingOffers('en', known)).toEqual([])
  })
})

describe('the first start', () => {
  let bridge: FakeBridge
  let app: VueApp | null = null

  beforeEach(() => {
    setActivePinia(createPinia())
    resetLogThrottle()
    bridge = installFakeBridge()
  })

  afterEach(() => {
    app?.unmount()
    app = null
    document.body.innerHTML = ''
    removeBridge()
  })

  /** Engines that answer as a fresh machine does (the page's language is en-US). */
  function freshMachine() {
    bridge.on('spellcheck_catalog', () => [row('en', { bundled: true, installed: true })])
    bridge.on('lt_get_status', () => ({ kind: 'not_installed' }))
    for (const engine of ['thesaurus', 'lemmatization', 'rhyme', 'pos']) bridge.on(`${engine}_get_status`, () => 'not_installed')
    bridge.on('assistant_get_status', () => ({ kind: 'needs_install' }))
    // No ambient-sound module answers: its status is missing.
  }

  it('asks every module, opens the dialog with the offers and leaves onboarding open', async () => {
    freshMachine()
    await maybeStartOnboarding()
    const ui = useUiStore()
    expect(ui.onboarding.open).toBe(true)
    expect(ui.onboarding.offers.map((o) => o.kind)).toEqual(['thesaurus', 'lemmatization', 'pos', 'rhyme', 'languagetool', 'assistant', 'ambientSounds'])
    expect(useSettingsStore().prefs.onboardingCompleted).toBe(false)
    const asked = bridge.calls.map((c) => `${c.cmd}${c.args.lang ? `:${c.args.lang}` : ''}`).filter((c) => !c.startsWith('log_event'))
    expect(asked.sort()).toEqual(
      [
        'spellcheck_catalog', 'lt_get_status', 'thesaurus_get_status:en', 'thesaurus_get_status:es',
        'lemmatization_get_status:en', 'lemmatization_get_status:es', 'rhyme_get_status:en',
        'pos_get_status:en', 'pos_get_status:es', 'assistant_get_status', 'ambient_sounds_get_status',
      ].sort(),
    )
  })

  it('with nothing to offer marks onboarding complete without a dialog', async () => {
    bridge.on('spellcheck_catalog', () => [])
    for (const cmd of ['lt_get_status', 'thesaurus_get_status', 'lemmatization_get_status', 'rhyme_get_status', 'pos_get_status', 'assistant_get_status', 'ambient_sounds_get_status'])
      bridge.on(cmd, () => ({ kind: 'ready' }))
    await maybeStartOnboarding()
    expect(useUiStore().onboarding.open).toBe(false)
    expect(useSettingsStore().prefs.onboardingCompleted).toBe(true)
  })

  it('when the offers cannot be computed, logs it and marks onboarding complete', async () => {
    freshMachine()
    bridge.on('spellcheck_catalog', () => {
      throw 'catalogue unreadable'
    })
    await maybeStartOnboarding()
    expect(useUiStore().onboarding.open).toBe(false)
    expect(useSettingsStore().prefs.onboardingCompleted).toBe(true)
    expect(bridge.callsOf('log_event')).toEqual([{ level: 'error', target: 'onboarding', message: 'failed to compute offers: catalogue unreadable' }])
  })

  it('once complete, asks nothing again', async () => {
    freshMachine()
    useSettingsStore().prefs.onboardingCompleted = true
    await maybeStartOnboarding()
    expect(bridge.calls).toEqual([])
    expect(useUiStore().onboarding.open).toBe(false)
  })


  it('installs what the writer keeps ticked through the modules, then completes onboarding', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    for (const cmd of ['spellcheck_install_dictionary', 'thesaurus_install', 'lt_install', 'pos_install'])
      bridge.on(cmd, () => null)
    bridge.on('thesaurus_get_status', () => 'downloading')
    bridge.on('lt_get_status', () => 'downloading')
    const ui = useUiStore()
    ui.onboarding.offers = [
      { kind: 'dictionary', code: 'de', labelKey: 'onboarding.offer.dictionary', sizeBytes: 2_400_000, license: 'GPL' },
      { kind: 'thesaurus', code: 'en', labelKey: 'onboarding.offer.thesaurus' },
      { kind: 'pos', code: 'en', labelKey: 'onboarding.offer.pos' },
      { kind: 'languagetool', labelKey: 'onboarding.offer.languagetool' },
    ]
    ui.onboarding.open = true
    const el = document.createElement('div')
    document.body.appendChild(el)
    app = createApp(OnboardingDialog).use(pinia).use(createAppI18n())
    app.mount(el)
    await nextTick()
    const dialog = document.querySelector('[data-testid="onboarding-dialog"]')!
    expect(dialog.textContent).toContain('Spelling dictionary: German')
    expect(dialog.textContent).toContain('2 MB · license: GPL')
    expect(dialog.textContent).toContain('Thesaurus: English')
    const pos = document.querySelector<HTMLInputElement>('[data-testid="onboarding-offer-pos"]')!
    pos.click()
    await nextTick()
    document.querySelector<HTMLButtonElement>('[data-testid="onboarding-install"]')!.click()
    await settle()
    expect(bridge.callsOf('spellcheck_install_dictionary')).toEqual([{ code: 'de' }])
    expect(bridge.callsOf('thesaurus_install')).toEqual([{ lang: 'en' }])
    expect(bridge.callsOf('lt_install')).toEqual([{}])
    expect(bridge.callsOf('pos_install')).toEqual([])
    expect(useSettingsStore().prefs.onboardingCompleted).toBe(true)
    // The dialog stays, showing the chosen installs (and only those) on their way.
    expect(ui.onboarding.open).toBe(true)
    expect(runs()).toEqual([
      ['dictionary', 'starting'],
      ['thesaurus', 'starting'],
      ['languagetool', 'starting'],
    ])
  })

  /** The install rows of the dialog: kind and phase. */
  const runs = () =>
    [...document.querySelectorAll<HTMLElement>('[data-testid="onboarding-run"]')].map((li) => [li.dataset.kind, li.dataset.phase])

  async function mountWith(offers: OnboardingOffer[]) {
    const pinia = createPinia()
    setActivePinia(pinia)
    const ui = useUiStore()
    ui.onboarding.offers = offers
    ui.onboarding.open = true
    const el = document.createElement('div')
    document.body.appendChild(el)
    app = createApp(OnboardingDialog).use(pinia).use(createAppI18n())
    app.mount(el)
    await nextTick()
    return ui
  }

  it('follows each chosen install to its end: progress, then installed or the failure in words', async () => {
    for (const cmd of ['lt_install', 'thesaurus_install', 'ambient_sounds_install']) bridge.on(cmd, () => null)
    bridge.on('assistant_install', () => {
      throw 'Internal error: the assistant is busy'
    })
    bridge.on('assistant_get_status', () => ({ kind: 'needs_install' }))
    const ui = await mountWith([
      { kind: 'thesaurus', code: 'en', labelKey: 'onboarding.offer.thesaurus' },
      { kind: 'languagetool', labelKey: 'onboarding.offer.languagetool' },
      { kind: 'assistant', labelKey: 'onboarding.offer.assistant' },
      { kind: 'ambientSounds', labelKey: 'onboarding.offer.ambientSounds' },
    ])
    document.querySelector<HTMLButtonElement>('[data-testid="onboarding-install"]')!.click()
    await settle()
    const dialog = () => document.querySelector<HTMLElement>('[data-testid="onboarding-dialog"]')!
    const close = () => document.querySelector<HTMLButtonElement>('[data-testid="onboarding-close"]')!
    expect(runs()).toEqual([
      ['thesaurus', 'starting'],
      ['languagetool', 'starting'],
      ['assistant', 'failed'],
      ['ambientSounds', 'starting'],
    ])
    expect(close().textContent!.trim()).toBe('Continue in the background')

    bridge.deliver('thesaurus_status_en', { kind: 'downloading', downloaded: 40, total: 100 })
    bridge.deliver('thesaurus_status_es', { kind: 'ready' })  // another language: not this run
    bridge.deliver('lt_status', { kind: 'downloading', downloaded: 5, total: null })
    await settle()
    expect(runs().slice(0, 2)).toEqual([['thesaurus', 'downloading'], ['languagetool', 'downloading']])
    expect(dialog().textContent).toContain('Downloading… 40%')
    expect(dialog().querySelector('progress')!.getAttribute('value')).toBe('40')

    bridge.deliver('thesaurus_status_en', { kind: 'indexing' })
    bridge.deliver('lt_status', { kind: 'error', message: 'HTTP error: Could not resolve host: languagetool.org' })
    await settle()
    expect(runs().slice(0, 2)).toEqual([['thesaurus', 'installing'], ['languagetool', 'failed']])
    const ltRow = document.querySelector('[data-kind="languagetool"]')!
    expect(ltRow.querySelector('[data-testid="failure-words"]')!.textContent).toBe(
      'No internet connection: Vantrel could not reach languagetool.org. Try again when you are online.',
    )
    expect(ltRow.querySelector('[data-testid="failure-text"]')!.textContent).toBe('HTTP error: Could not resolve host: languagetool.org')
    expect(close().textContent!.trim()).toBe('Continue in the background')

    bridge.deliver('thesaurus_status_en', { kind: 'ready' })
    bridge.deliver('ambient_sounds_status', { kind: 'error', message: 'download failed: Failed to connect to 127.0.0.1 port 9: Connection refused' })
    await settle()
    expect(runs()).toEqual([
      ['thesaurus', 'done'],
      ['languagetool', 'failed'],
      ['assistant', 'failed'],
      ['ambientSounds', 'failed'],
    ])
    expect(dialog().textContent).toContain('Some downloads could not be installed.')
    expect(document.querySelector('[data-kind="ambientSounds"] [data-testid="failure-notice"]')!.getAttribute('data-reason')).toBe('refused')
    expect(close().textContent!.trim()).toBe('Close')
    close().click()
    await settle()
    expect(ui.onboarding.open).toBe(false)
    expect(useSettingsStore().prefs.onboardingCompleted).toBe(true)
  })

  it('all installed says so; Escape leaves the progress and the installs go on', async () => {
    bridge.on('rhyme_install', () => null)
    bridge.on('spellcheck_install_dictionary', () => null)
    const ui = await mountWith([
      { kind: 'rhyme', code: 'en', labelKey: 'onboarding.offer.rhyme' },
      { kind: 'dictionary', code: 'fr', labelKey: 'onboarding.offer.dictionary' },
    ])
    document.querySelector<HTMLButtonElement>('[data-testid="onboarding-install"]')!.click()
    await settle()
    bridge.deliver('rhyme_status_en', { kind: 'ready' })
    bridge.deliver('dictionary_progress_fr', { kind: 'verifying' })
    await settle()
    expect(runs()).toEqual([['rhyme', 'done'], ['dictionary', 'installing']])
    bridge.deliver('dictionary_progress_fr', { kind: 'installed' })
    await settle()
    expect(runs()).toEqual([['rhyme', 'done'], ['dictionary', 'done']])
    expect(document.querySelector('[data-testid="onboarding-progress-lead"]')!.textContent!.trim()).toBe(
      'All chosen downloads are installed.',
    )
    document.querySelector<HTMLElement>('[role="dialog"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await settle()
    expect(ui.onboarding.open).toBe(false)
  })

  it('"Not now" installs nothing and completes onboarding; unticking all disables the install', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    const ui = useUiStore()
    ui.onboarding.offers = [{ kind: 'ambientSounds', labelKey: 'onboarding.offer.ambientSounds' }]
    ui.onboarding.open = true
    const el = document.createElement('div')
    document.body.appendChild(el)
    app = createApp(OnboardingDialog).use(pinia).use(createAppI18n())
    app.mount(el)
    await nextTick()
    document.querySelector<HTMLInputElement>('[data-testid="onboarding-offer-ambientSounds"]')!.click()
    await nextTick()
    expect(document.querySelector<HTMLButtonElement>('[data-testid="onboarding-install"]')!.disabled).toBe(true)
    document.querySelector<HTMLButtonElement>('[data-testid="onboarding-skip"]')!.click()
    await settle()
    expect(bridge.calls.filter((c) => c.cmd.includes('install'))).toEqual([])
    expect(useSettingsStore().prefs.onboardingCompleted).toBe(true)
    expect(ui.onboarding.open).toBe(false)
  })
})
