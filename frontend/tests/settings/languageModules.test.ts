import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, type App as VueApp } from 'vue'
import LanguageModules from '../../src/components/settings/LanguageModules.vue'
import { createAppI18n } from '../../src/i18n'
import { resetLogThrottle } from '../../src/ipc/log'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

describe('language module cards', () => {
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

  it('a pack this build cannot install shows its Install disabled and says why', async () => {
    bridge.on('lt_get_status', () => ({ kind: 'not_installed' }))
    for (const engine of ['thesaurus', 'lemmatization', 'rhyme', 'pos'])
      bridge.on(`${engine}_get_status`, (a) =>
        engine === 'lemmatization' && a.lang === 'es' ? { kind: 'not_installed', installable: false } : { kind: 'not_installed' },
      )
    const host = document.createElement('div')
    document.body.appendChild(host)
    app = createApp(LanguageModules)
    app.use(createPinia()).use(createAppI18n())
    app.mount(host)
    await settle()

    const card = (name: string) =>
      [...host.querySelectorAll('li')].find((li) => li.querySelector('.pack-name')?.textContent === name)!
    const install = (name: string) =>
      [...card(name).querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Install') as HTMLButtonElement
    expect(install('Word forms (Spanish)').disabled).toBe(true)
    expect(card('Word forms (Spanish)').textContent).toContain('This build has no verified download of this pack.')
    expect(install('Word forms (English)').disabled).toBe(false)
    expect(card('Word forms (English)').textContent).not.toContain('verified download')
  })

  it.each([
    ['no Java', { kind: 'not_installed', installable: false, reason: 'no_java' }, true, 'LanguageTool needs Java 17 or later, and this computer has none. Install Java to use it.'],
    ['no verified archive', { kind: 'error', message: 'x', installable: false, reason: 'not_pinned' }, true, 'This build has no verified download of this pack.'],
    ['installable', { kind: 'not_installed' }, false, null],
  ])('LanguageTool with %s', async (_name, status, disabled, hint) => {
    bridge.on('lt_get_status', () => status)
    for (const engine of ['thesaurus', 'lemmatization', 'rhyme', 'pos']) bridge.on(`${engine}_get_status`, () => ({ kind: 'ready' }))
    const host = document.createElement('div')
    document.body.appendChild(host)
    app = createApp(LanguageModules)
    app.use(createPinia()).use(createAppI18n())
    app.mount(host)
    await settle()
    const card = host.querySelector('[data-module="languagetool"]')!
    const install = [...card.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Install') as HTMLButtonElement
    expect(install.disabled).toBe(disabled)
    expect(card.querySelector('[data-testid="module-not-installable"]')?.textContent?.trim() ?? null).toBe(hint)
  })

  it('a failed install is said in the words of what happened, its text under Details', async () => {
    bridge.on('lt_get_status', () => ({ kind: 'error', message: 'IO error: No space left on device: /data/languagetool/dist' }))
    for (const engine of ['thesaurus', 'lemmatization', 'rhyme', 'pos']) bridge.on(`${engine}_get_status`, () => ({ kind: 'ready' }))
    const host = document.createElement('div')
    document.body.appendChild(host)
    app = createApp(LanguageModules)
    app.use(createPinia()).use(createAppI18n())
    app.mount(host)
    await settle()
    const card = host.querySelector('[data-module="languagetool"]')!
    expect(card.querySelector('[data-testid="failure-words"]')!.textContent).toBe(
      'The disk is full, so the download could not be saved. Free some space, then try again.',
    )
    expect(card.querySelector('[data-testid="failure-text"]')!.textContent).toBe('IO error: No space left on device: /data/languagetool/dist')
  })
})
