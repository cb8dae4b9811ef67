// The downloads offered on the first start: the modules that fit the writer's interface language
// and are not installed yet. Computed once; an empty list completes onboarding without a dialog.
import { errorMessage, invoke } from '../ipc/invoke'
import { log } from '../ipc/log'
import { onboardingDictionaryOffer, type CatalogRow } from '../stores/spellcheck'
import { useSettingsStore } from '../stores/settings'
import { useUiStore } from '../stores/ui'
import { browserLanguage } from '../i18n'

export type OfferKind = 'dictionary' | 'thesaurus' | 'lemmatization' | 'pos' | 'rhyme' | 'languagetool' | 'assistant' | 'ambientSounds'

export interface OnboardingOffer {
  kind: OfferKind
  /** The language or dictionary code, where the module has one. */
  code?: string
  labelKey: string
  sizeBytes?: number
  license?: string
}

/** The module states the offers are made from; a status kind is undefined when it could not be read. */
export interface ModuleKnowledge {
  catalog: CatalogRow[]
  languagetool?: string
  thesaurus: { en?: string; es?: string }
  lemmatization: { en?: string; es?: string }
  pos: { en?: string; es?: string }
  rhymeEn?: string
  assistant?: string
  ambientSounds?: string
}

const offerWhen = (status: string | undefined, kinds: (string | undefined)[]) => kinds.includes(status)
const MISSING_OR_BROKEN = [undefined, 'not_installed', 'error']

/** The offers for an interface language (as the browser names it) and what the modules report. */
export function onboardingOffers(interfaceLanguage: string, known: ModuleKnowledge): OnboardingOffer[] {
  const language = interfaceLanguage.toLowerCase()
  const offers: OnboardingOffer[] = []
  const dictionary = onboardingDictionaryOffer(language, known.catalog)
  if (dictionary) offers.push(dictionary)
  const lang = language === 'es' || language.startsWith('es-') || language.startsWith('es_') ? 'es' : 'en'
  for (const kind of ['thesaurus', 'lemmatization', 'pos'] as const) {
    if (offerWhen(known[kind][lang], MISSING_OR_BROKEN)) offers.push({ kind, code: lang, labelKey: `onboarding.offer.${kind}` })
  }
  if (lang === 'en' && offerWhen(known.rhymeEn, MISSING_OR_BROKEN)) offers.push({ kind: 'rhyme', code: 'en', labelKey: 'onboarding.offer.rhyme' })
  if (offerWhen(known.languagetool, ['not_installed', 'error'])) offers.push({ kind: 'languagetool', labelKey: 'onboarding.offer.languagetool' })
  if (offerWhen(known.assistant, [...MISSING_OR_BROKEN, 'needs_install'])) offers.push({ kind: 'assistant', labelKey: 'onboarding.offer.assistant' })
  if (offerWhen(known.ambientSounds, MISSING_OR_BROKEN)) offers.push({ kind: 'ambientSounds', labelKey: 'onboarding.offer.ambientSounds' })
  return offers
}

/** A status answer's kind: engines answer a bare kind or a record with one. A module this build
 *  cannot install (no verified download) and that is not there counts as unavailable: nothing offers it. */
export function statusKind(value: unknown): string | undefined {
  if (typeof value === 'string') return value
  const record = value as { kind?: unknown; installable?: unknown } | null
  const kind = record?.kind
  if (typeof kind !== 'string') return undefined
  if (record?.installable === false && (kind === 'not_installed' || kind === 'needs_install' || kind === 'error')) return 'unavailable'
  return kind
}

/** Asks every module at once; a status that cannot be read counts as missing. */
export async function gatherModuleKnowledge(): Promise<ModuleKnowledge> {
  const status = (cmd: string, args: Record<string, unknown> = {}) =>
    invoke<unknown>(cmd, args).then(statusKind, () => undefined)
  const [catalog, languagetool, thEn, thEs, lemEn, lemEs, rhymeEn, posEn, posEs, assistant, ambientSounds] = await Promise.all([
    invoke<CatalogRow[]>('spellcheck_catalog'),
    status('lt_get_status'),
    status('thesaurus_get_status', { lang: 'en' }),
    status('thesaurus_get_status', { lang: 'es' }),
    status('lemmatization_get_status', { lang: 'en' }),
    status('lemmatization_get_status', { lang: 'es' }),
    status('rhyme_get_status', { lang: 'en' }),
    status('pos_get_status', { lang: 'en' }),
    status('pos_get_status', { lang: 'es' }),
    status('assistant_get_status'),
    status('ambient_sounds_get_status'),
  ])
  return {
    catalog: Array.isArray(catalog) ? catalog : [],
    languagetool,
    thesaurus: { en: thEn, es: thEs },
    lemmatization: { en: lemEn, es: lemEs },
    pos: { en: posEn, es: posEs },
    rhymeEn,
    assistant,
    ambientSounds,
  }
}

/**
 * The first start's onboarding: unless it is complete, computes the offers and opens the dialog
 * with them; with none, or when they cannot be computed, onboarding is complete.
 */
export async function maybeStartOnboarding(): Promise<void> {
  const settings = useSettingsStore()
  if (settings.prefs.onboardingCompleted) return
  try {
    const offers = onboardingOffers(browserLanguage() ?? 'en', await gatherModuleKnowledge())
    if (offers.length === 0) {
      settings.prefs.onboardingCompleted = true
      return
    }
    const ui = useUiStore()
    ui.onboarding.offers = offers
    ui.onboarding.open = true
  } catch (err) {
    log.error('onboarding', `failed to compute offers: ${errorMessage(err)}`)
    settings.prefs.onboardingCompleted = true
  }
}
