import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import PacksSettings from '../../src/components/settings/PacksSettings.vue'
import { createAppI18n } from '../../src/i18n'
import type { CatalogRow } from '../../src/stores/spellcheck'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

const row = (code: string, name: string, over: Partial<CatalogRow> = {}): CatalogRow => ({
  code,
  name,
  license: 'GPL',
  version: '1.0',
  sizeBytes: 1_137_393,
  installed: false,
  downloaded: false,
  bundled: false,
  updateAvailable: false,
  installedVersion: null,
  ...over,
})

describe('the dictionary cards', () => {
  let bridge: FakeBridge
  let app: VueApp
  let el: HTMLElement
  let rows: CatalogRow[]

  beforeEach(async () => {
    bridge = installFakeBridge()
    rows = [
      row('de', 'German'),
      row('en', 'English', { installed: true, bundled: true, installedVersion: 'bundled-en-1.0', updateAvailable: true }),
      row('fr', 'French', { installed: true, downloaded: true, installedVersion: '0.9', updateAvailable: true }),
    ]
    bridge.on('spellcheck_catalog', () => rows.map((r) => ({ ...r })))
    bridge.on('available_languages', () => [])
    bridge.on('spellcheck_install_dictionary', () => null)
    const pinia = createPinia()
    setActivePinia(pinia)
    app = createApp(PacksSettings).use(pinia).use(createAppI18n())
    el = document.createElement('div')
    document.body.appendChild(el)
    app.mount(el)
    await settle()
  })
  afterEach(() => {
    app.unmount()
    el.remove()
    removeBridge()
  })

  const card = (code: string) => el.querySelector<HTMLElement>(`[data-code="${code}"]`)!
  const buttons = (code: string) => [...card(code).querySelectorAll('button')].map((b) => b.textContent?.trim())

  it('shows each dictionary with its state and only the actions it allows', () => {
    expect([...el.querySelectorAll<HTMLElement>('[data-testid="dictionary-card"]')].map((c) => c.dataset.code)).toEqual([
      'en',
      'fr',
      'de',
    ])
    expect(card('de').querySelector('.pack-badge')?.textContent?.trim()).toBe('Not installed')
    expect(card('de').querySelector('.pack-details')?.textContent).toContain('1.1 MB')
    expect(buttons('de')).toEqual(['Install'])
    expect(card('en').querySelector('.pack-badge')?.textContent?.trim()).toBe('Built in')
    expect(buttons('en')).toEqual([])
    expect(card('fr').querySelector('.pack-badge')?.textContent?.trim()).toBe('Update available')
    expect(buttons('fr')).toEqual(['Update', 'Delete'])
  })

  it('an install shows its progress until the dictionary is in place', async () => {
    card('de').querySelector('button')!.click()
    await settle()
    expect(bridge.callsOf('spellcheck_install_dictionary')).toEqual([{ code: 'de' }])
    bridge.deliver('dictionary_progress_de', { kind: 'downloading', downloaded: 250, total: 1000 })
    await nextTick()
    expect(card('de').querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('25')
    expect(card('de').querySelector('.pack-badge')?.textContent?.trim()).toBe('Downloading 25%')
    rows[0] = row('de', 'German', { installed: true, downloaded: true, installedVersion: '1.0' })
    bridge.deliver('dictionary_progress_de', { kind: 'installed' })
    await settle()
    expect(card('de').querySelector('.pack-badge')?.textContent?.trim()).toBe('Installed')
    expect(buttons('de')).toEqual(['Delete'])
  })

  it('a failed download says why and offers the install again', async () => {
    card('de').querySelector('button')!.click()
    await settle()
    bridge.deliver('dictionary_progress_de', { kind: 'error', message: 'Checksum mismatch: expected a, got b' })
    await nextTick()
    expect(card('de').querySelector('[data-testid="failure-words"]')?.textContent).toBe(
      'The downloaded file is not the one expected (it may have been damaged on the way), so nothing was installed. Try again.',
    )
    expect(card('de').querySelector('[data-testid="failure-text"]')?.textContent).toBe('Checksum mismatch: expected a, got b')
    expect(buttons('de')).toEqual(['Install'])
  })

  it('the filter keeps the languages whose name or code matches', async () => {
    const input = el.querySelector<HTMLInputElement>('.packs-filter')!
    input.value = 'GER'
    input.dispatchEvent(new Event('input'))
    await nextTick()
    expect([...el.querySelectorAll<HTMLElement>('[data-testid="dictionary-card"]')].map((c) => c.dataset.code)).toEqual(['de'])
  })
})
