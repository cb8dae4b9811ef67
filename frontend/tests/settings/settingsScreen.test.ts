import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import SettingsScreen from '../../src/components/settings/SettingsScreen.vue'
import {
  SETTINGS_GROUPS,
  filterCategories,
  resolveCategory,
} from '../../src/components/settings/categories'
import { createAppI18n, setCatalogueLocale, translateWith } from '../../src/i18n'
import { resetHighlightEngines } from '../../src/app/highlightEngines'
import { useProjectMetaStore } from '../../src/stores/projectMeta'
import { useSettingsStore } from '../../src/stores/settings'
import { useUiStore } from '../../src/stores/ui'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

let bridge: FakeBridge
let app: VueApp | null = null

const ids = (groups: ReturnType<typeof filterCategories>) => groups.map((g) => [g.id, g.categories.map((c) => c.id)])

function labels(locale: 'en' | 'es') {
  const i18n = createAppI18n()
  setCatalogueLocale(i18n, locale)
  return (key: string) => translateWith(i18n, key)
}

describe('category search', () => {
  it.each<['en' | 'es', string, [string, string[]][]]>([
    ['en', 'FONT', [['app', ['appearance']]]],
    ['en', 'ing', [['project', ['writing', 'analysis']]]],
    ['es', 'ANÁLISIS', [['project', ['analysis']]]],
    ['en', 'book', [['project', ['book-details']]]],
    ['en', 'zzz', []],
    ['es', 'tipo', [['app', ['typography']]]],
    ['es', 'COPIAS', [['app', ['snapshots']]]],
  ])('in %s, %j keeps %j', (locale, query, expected) => {
    expect(ids(filterCategories(SETTINGS_GROUPS, query, labels(locale), locale))).toEqual(expected)
  })

  it('an empty search keeps every group whole', () => {
    expect(ids(filterCategories(SETTINGS_GROUPS, '  ', labels('en')))).toEqual(ids(filterCategories(SETTINGS_GROUPS, '', labels('en'))))
    expect(ids(filterCategories(SETTINGS_GROUPS, '', labels('en')))).toEqual(
      SETTINGS_GROUPS.map((g) => [g.id, g.categories.map((c) => c.id)]),
    )
  })

  it.each([
    ['typography', 'typography'],
    ['book-details', 'book-details'],
    ['nonsense', 'general'],
    ['', 'general'],
    [null, 'general'],
  ])('a request for %j shows %j', (requested, shown) => {
    expect(resolveCategory(requested)).toBe(shown)
  })
})

describe('the settings screen', () => {
  let el: HTMLElement

  async function mount() {
    const pinia = createPinia()
    setActivePinia(pinia)
    const i18n = createAppI18n()
    app = createApp(SettingsScreen).use(pinia).use(i18n)
    el = document.createElement('div')
    document.body.appendChild(el)
    app.mount(el)
    await useSettingsStore().load()
    return i18n
  }

  const categoryButtons = () =>
    [...el.querySelectorAll<HTMLButtonElement>('.settings-cat')].map((b) => [b.dataset.category, b.disabled])
  const heading = () => el.querySelector('#settings-heading')?.textContent?.trim()

  beforeEach(() => {
    bridge = installFakeBridge()
    for (const cmd of ['menu_set_locale', 'menu_set_highlight_checks', 'set_backup_schedule']) bridge.on(cmd, () => null)
    bridge.on('list_system_fonts', () => ['Georgia'])
  })

  afterEach(() => {
    app?.unmount()
    app = null
    document.body.innerHTML = ''
    removeBridge()
  })

  it('opens an unknown category as General, with the project categories there but disabled', async () => {
    await mount()
    const ui = useUiStore()
    ui.openSettings('nonsense')
    await nextTick()
    expect(heading()).toBe('General')
    expect(categoryButtons()).toEqual([
      ['book-details', true],
      ['writing', true],
      ['analysis', true],
      ['general', false],
      ['appearance', false],
      ['typography', false],
      ['toolbar-shortcuts', false],
      ['packs', false],
      ['snapshots', false],
      ['cloud', false],
      ['assistant', false],
      ['mcp', false],
      ['about', false],
    ])
    expect(el.querySelector('#setting-locale')).not.toBeNull()
  })

  it('with a project open, its categories can be used and edit the project', async () => {
    bridge.on('get_project_meta', () => ({
      labels: [],
      statuses: [],
      writing_mode: { distraction_free: false, focus: false, focus_unit: 'off', typewriter: false, df_content_width: 680 },
      typography: { preset_id: 'block', font_scale: 1 },
      default_language: 'en',
      identity: { name: 'The Sea' },
      compile_options: {},
    }))
    bridge.on('set_project_meta', () => null)
    await mount()
    await useProjectMetaStore().load()
    useUiStore().openSettings('book-details')
    await nextTick()
    expect(categoryButtons().slice(0, 3)).toEqual([
      ['book-details', false],
      ['writing', false],
      ['analysis', false],
    ])
    const title = el.querySelector<HTMLInputElement>('#book-name')!
    expect(title.value).toBe('The Sea')
    const author = el.querySelector<HTMLInputElement>('#book-author')!
    author.value = 'Ana Ruiz'
    author.dispatchEvent(new Event('change'))
    await settle()
    expect(bridge.callsOf('set_project_meta').at(-1)).toMatchObject({ args: { identity: { name: 'The Sea', author: 'Ana Ruiz' } } })
  })

  it('Writing Analysis shows its note of greyed switches only once every engine has answered', async () => {
    resetHighlightEngines()
    bridge.on('get_project_meta', () => ({ identity: { name: 'The Sea' }, default_language: 'en' }))
    // The grammar server and the rhyme engine answer late; the rhyme engine then fails.
    let answerGrammar!: () => void
    let failRhyme!: () => void
    bridge.on('lt_get_status', () => new Promise<void>((resolve) => (answerGrammar = resolve)))
    bridge.on('rhyme_get_status', () => new Promise((_, reject) => (failRhyme = () => reject('down'))))
    for (const engine of ['lemmatization', 'pos']) bridge.on(`${engine}_get_status`, () => ({ kind: 'ready' }))
    await mount()
    await useProjectMetaStore().load()
    useUiStore().openSettings('analysis')
    await settle()
    const note = () => el.querySelector('[data-testid="analysis-engine-note"]')
    const disabled = (key: string) => el.querySelector<HTMLInputElement>(`#setting-${key}`)!.disabled
    // Waiting: the switches that need an engine are greyed, the note is not there yet.
    expect([disabled('grammarEnabled'), disabled('rhymeEnabled'), disabled('repetitionEnabled')]).toEqual([true, true, false])
    expect(note()).toBeNull()
    answerGrammar()
    await settle()
    expect(disabled('grammarEnabled')).toBe(false)
    expect(note()).toBeNull()
    failRhyme()
    await settle()
    expect(disabled('rhymeEnabled')).toBe(true)
    expect(note()).not.toBeNull()
  })

  it('the search narrows the list, and Escape or the close button closes the screen', async () => {
    await mount()
    const ui = useUiStore()
    ui.openSettings()
    await nextTick()
    const search = el.querySelector<HTMLInputElement>('.settings-search')!
    search.value = 'SHORT'
    search.dispatchEvent(new Event('input'))
    await nextTick()
    expect(categoryButtons()).toEqual([['toolbar-shortcuts', false]])
    search.value = 'nothing like this'
    search.dispatchEvent(new Event('input'))
    await nextTick()
    expect(el.textContent).toContain('No settings match your search.')

    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(ui.settingsOpen).toBe(false)
    expect(el.querySelector('[role="dialog"]')).toBeNull()

    ui.openSettings('about')
    await nextTick()
    expect(search.isConnected).toBe(false)
    el.querySelector<HTMLButtonElement>('.settings-close')!.click()
    await nextTick()
    expect(ui.settingsOpen).toBe(false)
  })

  it('a theme swatch changes the chrome theme preference, and the labels follow the language', async () => {
    const i18n = await mount()
    const settings = useSettingsStore()
    useUiStore().openSettings('appearance')
    await nextTick()
    const nord = el.querySelector<HTMLInputElement>('input[name="chrome-theme"][value="nord"]')!
    nord.checked = true
    nord.dispatchEvent(new Event('change'))
    expect(settings.prefs.chromeTheme).toBe('nord')
    setCatalogueLocale(i18n, 'es')
    await nextTick()
    expect(heading()).toBe('Apariencia y fuentes')
  })
})
