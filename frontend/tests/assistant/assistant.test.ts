import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp, type Component } from 'vue'
import AssistantChatPanel from '../../src/components/assistant/AssistantChatPanel.vue'
import AssistantSettings from '../../src/components/assistant/AssistantSettings.vue'
import { setCatalogueLocale, translateWith, useAppI18n } from '../../src/i18n'
import {
  chosenModel,
  downloadProgress,
  formatSize,
  needsMoreMemory,
  offeredModels,
  ramOfTier,
  statusText,
  type CatalogEntry,
} from '../../src/stores/assistant'
import { useSettingsStore } from '../../src/stores/settings'
import { useUiStore } from '../../src/stores/ui'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// The assistant's panels against the fake bridge: the catalogue rules, the status wording, the
// install run with consent, pulls and deletes, and the chat panel whose answer grows with the
// streamed pieces and whose actions wait for the writer.

const row = (id: string, role: string, min_ram_gb: number, size_gb = 1): CatalogEntry => ({
  id,
  display_name: id.toUpperCase(),
  role,
  size_gb,
  min_ram_gb,
  description: `about ${id}`,
})

const CATALOG = [
  row('small', 'chat', 4, 1.1),
  row('middle', 'chat', 10, 5.2),
  row('large', 'chat', 24, 14),
  row('embed-a', 'embedding', 2, 0.27),
  row('embed-b', 'embedding', 2, 0.67),
]

describe('catalogue and status rules', () => {
  it.each([
    ['chat', 0, ['small', 'middle', 'large']],
    ['chat', 8, ['small']],
    ['chat', 10, ['small', 'middle']],
    ['embedding', 1, []],
    ['embedding', 0, ['embed-a', 'embed-b']],
  ])('offers the %s models a %d GB computer can run', (role, ram, ids) => {
    expect(offeredModels(CATALOG, role, ram).map((r) => r.id)).toEqual(ids)
  })

  it('without a choice takes the last chat model and the first search model; a choice stands', () => {
    expect(chosenModel('', offeredModels(CATALOG, 'chat', 10), 'chat')).toBe('middle')
    expect(chosenModel('', offeredModels(CATALOG, 'embedding', 0), 'embedding')).toBe('embed-a')
    expect(chosenModel('not-in-catalogue', offeredModels(CATALOG, 'chat', 0), 'chat')).toBe('not-in-catalogue')
    expect(chosenModel('', [], 'chat')).toBe('')
  })

  it('warns of memory only against a known amount', () => {
    expect([ramOfTier('high'), ramOfTier('medium'), ramOfTier('low'), ramOfTier(undefined)]).toEqual([32, 16, 8, 8])
    expect(needsMoreMemory(CATALOG, 'middle', 8)).toBe(true)
    expect(needsMoreMemory(CATALOG, 'middle', 10)).toBe(false)
    expect(needsMoreMemory(CATALOG, 'large', 0)).toBe(false)
    expect(needsMoreMemory(CATALOG, 'unknown', 8)).toBe(false)
  })

  it.each([
    [1.1e9, '1.1 GB'],
    [14e9, '14.0 GB'],
    [1e9, '1.0 GB'],
    [999_999_999, '1000 MB'],
    [0.27e9, '270 MB'],
    [1e6, '1 MB'],
    [999_999, '1000 KB'],
    [1500, '2 KB'],
  ])('shows %d bytes as %s', (bytes, shown) => {
    expect(formatSize(bytes, 'en')).toBe(shown)
  })

  it.each([
    [{ kind: 'downloading', downloaded: 1_500_000, total: 4_000_000 }, '2', '4', 38],
    [{ kind: 'downloading', downloaded: 0, total: null }, '0', '?', 0],
    [{ kind: 'downloading', total: 10 }, '…', '0', 0],
    [{ kind: 'downloading', downloaded: 9e6, total: 4e6 }, '9', '4', 100],
    [null, '…', '?', 0],
  ])('a download of %j reads %s of %s MB, %d%%', (status, downloaded, total, percent) => {
    expect(downloadProgress(status)).toEqual({ downloaded, total, percent })
  })

  it('words every status in both languages', () => {
    const i18n = useAppI18n()
    const t = (key: string, values?: Record<string, unknown>) => translateWith(i18n, key, values)
    const cases: [Record<string, unknown> | null, string, string][] = [
      [null, 'Not installed', 'No instalado'],
      [{ kind: 'ready' }, 'Ready', 'Listo'],
      [{ kind: 'indexing' }, 'Indexing your project…', 'Indexando tu proyecto…'],
      [{ kind: 'downloading', downloaded: 2e6, total: null }, 'Downloading… 2 MB of ? MB', 'Descargando… 2 MB de ? MB'],
      [{ kind: 'error', message: 'Model not available: x' }, 'Error: Model not available: x', 'Error: Model not available: x'],
    ]
    for (const [status, en, es] of cases) {
      setCatalogueLocale(i18n, 'en')
      expect(statusText(status as never, t)).toBe(en)
      setCatalogueLocale(i18n, 'es')
      expect(statusText(status as never, t)).toBe(es)
    }
    setCatalogueLocale(i18n, 'en')
  })
})

let bridge: FakeBridge
let app: VueApp | null = null
let el: HTMLElement
const q = <T extends HTMLElement = HTMLElement>(id: string) => el.querySelector<T>(`[data-testid="${id}"]`)
const all = (id: string) => [...el.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)]

async function flush() {
  await settle(10)
  await nextTick()
}

async function mount(component: Component, locale: 'en' | 'es' = 'en') {
  setCatalogueLocale(useAppI18n(), locale)
  setActivePinia(createPinia())
  app = createApp(component).use(useAppI18n())
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  await flush()
}

/** A bridge answering the read-only commands as the native side does. */
function nativeCommands(status: Record<string, unknown>, local: string[] = []) {
  const state = { status, local: [...local] }
  bridge.on('assistant_get_status', () => state.status)
  bridge.on('assistant_model_info', () => ({ model_id: 'small', download_size_bytes: 1_100_000_000, ram_tier: 'low' }))
  bridge.on('assistant_device_info', () => ({ arch: 'x86_64', ram_gb: 0 }))
  bridge.on('assistant_model_catalog', () => CATALOG)
  bridge.on('assistant_list_local_models', () => state.local)
  bridge.on('assistant_chunk_count', () => 12)
  return state
}

beforeEach(() => {
  bridge = installFakeBridge()
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  removeBridge()
})

describe('assistant settings', () => {
  it('installs only with consent, shows the run, and then the models', async () => {
    const state = nativeCommands({ kind: 'not_installed' })
    bridge.on('assistant_install', () => null)
    await mount(AssistantSettings)
    expect(q('assistant-status')?.textContent).toBe('Not installed')
    expect(q('assistant-models-panel')).toBeNull()
    const install = q<HTMLButtonElement>('assistant-install')!
    expect(install.disabled).toBe(true)
    install.click()
    await flush()
    expect(bridge.callsOf('assistant_install')).toEqual([])

    q<HTMLInputElement>('assistant-consent')!.click()
    await flush()
    expect(install.disabled).toBe(false)
    install.click()
    await flush()
    expect(bridge.callsOf('assistant_install')).toHaveLength(1)
    expect(q('assistant-install')).toBeNull()
    expect(q('assistant-installing')?.textContent).toBe('Installing…')

    // The run passes through states that count as installed; its panel stays until the end.
    bridge.deliver('assistant_status', { kind: 'downloading', downloaded: 2_000_000, total: 4_000_000 })
    await flush()
    expect(q('assistant-status')?.textContent).toBe('Downloading… 2 MB of 4 MB')
    expect(q<HTMLProgressElement>('assistant-progress')?.value).toBe(50)
    expect(q('assistant-install-panel')).not.toBeNull()
    expect(q('assistant-models-panel')).toBeNull()
    bridge.deliver('assistant_status', { kind: 'server_down' })
    await flush()
    expect(q('assistant-install-panel')).not.toBeNull()

    state.local = ['small', 'embed-a']
    bridge.deliver('assistant_status', { kind: 'ready' })
    await flush()
    expect(q('assistant-install-panel')).toBeNull()
    expect(q('assistant-installed')?.textContent?.trim()).toBe('The assistant is installed.')
    expect(all('assistant-local-model').map((e) => e.dataset.model)).toEqual(['small', 'embed-a'])
    expect(q('assistant-chunk-count')?.textContent?.trim()).toBe('12 passages of your writing are indexed.')
  })

  it('a failed run ends the install and offers it again with the error', async () => {
    nativeCommands({ kind: 'not_installed' })
    bridge.on('assistant_install', () => null)
    await mount(AssistantSettings)
    q<HTMLInputElement>('assistant-consent')!.click()
    await flush()
    q('assistant-install')!.click()
    await flush()
    bridge.deliver('assistant_status', { kind: 'error', message: 'Ollama install failed: no SHA-256 digest is configured for the runtime archive' })
    await flush()
    expect(q('failure-words')?.textContent).toBe(
      'AI Assistant cannot be installed from this version of Vantrel: no verified download is set up for it.',
    )
    expect(q('failure-text')?.textContent).toBe('Ollama install failed: no SHA-256 digest is configured for the runtime archive')
    expect(q<HTMLButtonElement>('assistant-install')?.disabled).toBe(false)
  })

  it('pulls the chosen chat model one at a time and reads the local models after the run', async () => {
    const state = nativeCommands({ kind: 'ready' }, ['small'])
    bridge.on('assistant_pull_model', () => null)
    bridge.on('assistant_cancel_pull', () => null)
    await mount(AssistantSettings)
    // Memory is not measured (0): every chat model is offered, the last one chosen.
    const select = q<HTMLSelectElement>('assistant-chat-model')!
    expect([...select.options].map((o) => o.value)).toEqual(['small', 'middle', 'large'])
    expect(select.value).toBe('large')
    select.value = 'middle'
    select.dispatchEvent(new Event('change'))
    await flush()
    expect(q('assistant-chat-model-info')?.textContent?.trim()).toBe('about middle 5.2 GB · needs 10 GB of memory')

    q('assistant-pull')!.click()
    await flush()
    expect(bridge.callsOf('assistant_pull_model')).toEqual([{ modelId: 'middle' }])
    expect(q<HTMLButtonElement>('assistant-pull')!.disabled).toBe(true)
    q('assistant-pull')!.click()
    await flush()
    expect(bridge.callsOf('assistant_pull_model')).toHaveLength(1)
    q('assistant-cancel-pull')!.click()
    await flush()
    expect(bridge.callsOf('assistant_cancel_pull')).toHaveLength(1)

    const listsBefore = bridge.callsOf('assistant_list_local_models').length
    state.local = ['small', 'middle']
    bridge.deliver('assistant_status', { kind: 'ready' })
    await flush()
    expect(bridge.callsOf('assistant_list_local_models').length).toBeGreaterThan(listsBefore)
    expect(all('assistant-local-model').map((e) => e.dataset.model)).toEqual(['small', 'middle'])
    expect(q<HTMLButtonElement>('assistant-pull')!.disabled).toBe(false)
    expect(q('assistant-cancel-pull')).toBeNull()
  })

  it('"Download and use" with no model server says so and offers its install, with the progress and the outcome', async () => {
    // Installed once (the record is there), but no server answers and no program is on the machine.
    const state = nativeCommands({ kind: 'ready', server: 'missing' })
    bridge.on('assistant_pull_model', () => null)
    await mount(AssistantSettings)
    q('assistant-pull')!.click()
    await flush()
    expect(bridge.callsOf('assistant_pull_model')).toEqual([])
    expect(q('assistant-server-needed')?.textContent).toContain('No model server is installed or running on this computer')
    const install = q<HTMLButtonElement>('assistant-install-server')!
    expect(install.textContent!.trim()).toBe('Install the model server and download LARGE')

    install.click()
    await flush()
    expect(bridge.callsOf('assistant_pull_model')).toEqual([{ modelId: 'large' }])
    expect(q('assistant-server-needed')).toBeNull()
    // The run passes through "not installed" while it brings the server: the panel and its
    // progress stay, no install panel takes its place.
    for (const status of [{ kind: 'not_installed' }, { kind: 'needs_install' }, { kind: 'downloading', downloaded: 1e6, total: 4e6 }]) {
      bridge.deliver('assistant_status', status)
      await flush()
      expect(q('assistant-models-panel'), status.kind).not.toBeNull()
      expect(q('assistant-install-panel'), status.kind).toBeNull()
    }
    expect(q('assistant-status')?.textContent).toBe('Downloading… 1 MB of 4 MB')
    expect(q<HTMLProgressElement>('assistant-progress')?.value).toBe(25)

    state.status = { kind: 'error', message: 'Ollama install failed: Failed to connect to 127.0.0.1 port 9: Connection refused' }
    bridge.deliver('assistant_status', state.status)
    await flush()
    expect(q('failure-words')?.textContent).toBe(
      'Vantrel could not connect to 127.0.0.1: the connection was refused. Try again later; if it keeps happening, check that no firewall or proxy blocks Vantrel.',
    )
    expect(q('failure-text')?.textContent).toBe(state.status.message)
  })

  it('a model server this build cannot install is said, and nothing is downloaded', async () => {
    nativeCommands({ kind: 'server_down', server: 'missing', installable: false, reason: 'not_pinned' })
    bridge.on('assistant_pull_model', () => null)
    await mount(AssistantSettings)
    q('assistant-pull')!.click()
    await flush()
    expect(q('assistant-install-server')).toBeNull()
    expect(q('assistant-server-not-installable')?.textContent?.trim()).toBe(
      'This version of Vantrel cannot install a model server: no verified download is set up for it. Install Ollama and start it, then try again.',
    )
    expect(bridge.callsOf('assistant_pull_model')).toEqual([])
  })

  it('a server that answers takes the download at once', async () => {
    nativeCommands({ kind: 'server_down' })
    bridge.on('assistant_pull_model', () => null)
    await mount(AssistantSettings)
    q('assistant-pull')!.click()
    await flush()
    expect(bridge.callsOf('assistant_pull_model')).toEqual([{ modelId: 'large' }])
    expect(q('assistant-server-needed')).toBeNull()
  })

  it("gives the catalogue advice in the interface language, the server's own text for a model it does not know", async () => {
    nativeCommands({ kind: 'ready' })
    const known = { ...row('qwen3:1.7b', 'chat', 4, 1.1), description: 'Fastest response; great for quick questions on 4–8 GB RAM machines.' }
    bridge.on('assistant_model_catalog', () => [known, row('local-special', 'chat', 2, 0.5)])
    await mount(AssistantSettings, 'es')
    const select = q<HTMLSelectElement>('assistant-chat-model')!
    expect(q('assistant-chat-model-info')?.textContent?.trim()).toBe('about local-special 500 MB · necesita 2 GB de memoria')
    select.value = 'qwen3:1.7b'
    select.dispatchEvent(new Event('change'))
    await flush()
    expect(q('assistant-chat-model-info')?.textContent?.trim()).toBe(
      'La respuesta más rápida; ideal para preguntas breves en equipos de 4 a 8 GB de RAM. 1,1 GB · necesita 4 GB de memoria',
    )
    setCatalogueLocale(useAppI18n(), 'en')
  })

  it('deletes a local model only after the question, and a refused delete keeps the list', async () => {
    const state = nativeCommands({ kind: 'ready' }, ['small', 'middle'])
    let sure = false
    bridge.on('plugin:dialog|message', () => sure)
    bridge.on('assistant_delete_model', ({ modelId }) => {
      if (modelId === 'small') throw { kind: 'internal', message: "model 'small' is in use" }
      state.local = state.local.filter((m) => m !== modelId)
      return null
    })
    await mount(AssistantSettings)
    const deleteOf = (name: string) =>
      el.querySelector<HTMLButtonElement>(`[data-model="${name}"] [data-testid="assistant-delete-model"]`)!

    deleteOf('middle').click()
    await flush()
    expect(bridge.callsOf('plugin:dialog|message')[0].message).toBe('Delete the model middle from this computer?')
    expect(bridge.callsOf('assistant_delete_model')).toEqual([])

    sure = true
    deleteOf('small').click()
    await flush()
    expect(all('assistant-local-model').map((e) => e.dataset.model)).toEqual(['small', 'middle'])
    deleteOf('middle').click()
    await flush()
    expect(all('assistant-local-model').map((e) => e.dataset.model)).toEqual(['small'])
  })

  it('uninstalls after the question and offers the install again', async () => {
    nativeCommands({ kind: 'ready' }, ['small'])
    bridge.on('plugin:dialog|message', () => true)
    bridge.on('assistant_uninstall', () => null)
    await mount(AssistantSettings)
    q('assistant-uninstall')!.click()
    await flush()
    expect(bridge.callsOf('assistant_uninstall')).toHaveLength(1)
    expect(q('assistant-install-panel')).not.toBeNull()
    expect(q('assistant-models-panel')).toBeNull()
  })
})

describe('chat panel', () => {
  const input = () => q<HTMLTextAreaElement>('assistant-input')!
  async function type(text: string) {
    input().value = text
    input().dispatchEvent(new Event('input'))
    await nextTick()
  }
  const turns = () => all('assistant-turn').map((e) => [e.dataset.role, e.dataset.source ?? null, e.querySelector('.assistant-text')!.textContent])

  it('shows the answer growing with the streamed pieces, then the whole reply with its source', async () => {
    nativeCommands({ kind: 'ready' })
    let finish: (value: unknown) => void = () => {}
    bridge.on('assistant_chat', () => new Promise((resolve) => (finish = resolve)))
    await mount(AssistantChatPanel)
    await type('   ')
    expect(q<HTMLButtonElement>('assistant-send')!.disabled).toBe(true)
    await type('Who is Mara?')
    q('assistant-send')!.click()
    await flush()
    expect(bridge.callsOf('assistant_chat')).toEqual([{ message: 'Who is Mara?', surface: 'panel' }])
    expect(input().value).toBe('')

    bridge.deliver('assistant_chat_chunk', { surface: 'panel', text: 'Mara is', done: false })
    bridge.deliver('assistant_chat_chunk', { surface: 'mascot', text: ' (not here)', done: false })
    await flush()
    expect(turns()).toEqual([
      ['user', null, 'Who is Mara?'],
      ['assistant', null, 'Mara is▍'],
    ])
    // No second message while the answer is pending.
    await type('And Tom?')
    expect(q<HTMLButtonElement>('assistant-send')!.disabled).toBe(true)

    bridge.deliver('assistant_chat_chunk', { surface: 'panel', text: ' the keeper.', done: false })
    bridge.deliver('assistant_chat_chunk', { surface: 'panel', text: '', done: true })
    finish({ text: 'Mara is the keeper.', source: 'llm' })
    await flush()
    expect(turns()).toEqual([
      ['user', null, 'Who is Mara?'],
      ['assistant', 'llm', 'Mara is the keeper.'],
    ])
    expect(all('assistant-turn')[1].textContent).toContain('From your local model')
  })

  it.each([
    ['en', 'The answer was cut off: the local model stopped before it finished.'],
    ['es', 'La respuesta quedó cortada: el modelo local se detuvo antes de terminar.'],
  ] as const)('an answer cut off midway keeps what was shown and says so (%s)', async (locale, notice) => {
    nativeCommands({ kind: 'ready' })
    let finish: (value: unknown) => void = () => {}
    bridge.on('assistant_chat', () => new Promise((resolve) => (finish = resolve)))
    await mount(AssistantChatPanel, locale)
    await type('Who is Mara?')
    q('assistant-send')!.click()
    await flush()
    bridge.deliver('assistant_chat_chunk', { surface: 'panel', text: 'Mara keeps', done: false })
    bridge.deliver('assistant_chat_chunk', { surface: 'panel', text: ' the light', done: false })
    bridge.deliver('assistant_chat_chunk', { surface: 'panel', text: '', done: true })
    await flush()
    expect(q('assistant-cut-off')).toBeNull()
    finish({ text: 'Mara keeps the light', source: 'llm', cut_off: true })
    await flush()
    expect(turns()[1]).toEqual(['assistant', 'llm', 'Mara keeps the light'])
    expect(q('assistant-cut-off')!.textContent!.trim()).toBe(notice)
    setCatalogueLocale(useAppI18n(), 'en')
  })

  it('a failed answer becomes the assistant turn with the error', async () => {
    nativeCommands({ kind: 'ready' })
    bridge.on('assistant_chat', () => {
      throw { kind: 'internal', message: 'internal state lock poisoned' }
    })
    await mount(AssistantChatPanel)
    await type('hello')
    q('assistant-send')!.click()
    await flush()
    expect(turns()[1]).toEqual(['assistant', 'error', 'The assistant could not answer: internal state lock poisoned'])
    expect(q<HTMLButtonElement>('assistant-send')!.disabled).toBe(true)
    await type('again')
    expect(q<HTMLButtonElement>('assistant-send')!.disabled).toBe(false)
  })

  it('offers an action as a button that runs only when pressed; unknown actions are not offered', async () => {
    nativeCommands({ kind: 'ready' })
    const replies = [
      { text: 'Open Settings', source: 'llm', action: { name: 'open_settings', args: { category: 'assistant' }, write: false, summary: 'Open Settings' } },
      { text: 'Delete', source: 'llm', action: { name: 'delete_everything', args: {}, write: true, summary: 'Delete everything' } },
      { text: 'Snapshot', source: 'fallback', action: { name: 'create_snapshot', args: {}, write: true, summary: 'Save a snapshot' } },
    ]
    bridge.on('assistant_chat', () => replies.shift())
    bridge.on('mascot_execute_action', () => ({ kind: 'error', message: 'Open a document first.' }))
    await mount(AssistantChatPanel)
    const ui = useUiStore()
    for (const text of ['settings please', 'delete it all', 'snapshot']) {
      await type(text)
      q('assistant-send')!.click()
      await flush()
    }
    const actions = all('assistant-action')
    expect(actions.map((a) => [a.dataset.action, a.textContent?.trim()])).toEqual([
      ['open_settings', 'Open Settings'],
      ['create_snapshot', 'Save a snapshot'],
    ])
    expect(ui.settingsOpen).toBe(false)
    expect(bridge.callsOf('mascot_execute_action')).toEqual([])

    actions[0].click()
    await flush()
    expect([ui.settingsOpen, ui.settingsCategory]).toEqual([true, 'assistant'])

    actions[1].click()
    await flush()
    expect(bridge.callsOf('mascot_execute_action')).toEqual([{ name: 'create_snapshot', args: {}, confirmed: true }])
    const outcomes = all('assistant-action-outcome').map((e) => e.textContent?.trim())
    expect(outcomes).toEqual(['Open Settings', 'Open a document first.'])
    expect(actions.every((a) => (a as HTMLButtonElement).disabled)).toBe(true)
  })

  it('warns when the chosen chat model needs more memory than the model tier gives', async () => {
    nativeCommands({ kind: 'ready' })
    await mount(AssistantChatPanel)
    // No choice: the last chat model ("large", 24 GB) against the low tier's 8 GB.
    expect(el.textContent).toContain('This model needs 24 GB of memory; this computer is counted with 8 GB.')
  })

  it.each([
    // the machine's memory, the model chosen (none: the default), the warning
    [23, '', ''],
    [23, 'large', 'This model needs 24 GB of memory; this computer is counted with 23 GB.'],
    [8, '', ''],
  ])('with %i GB on the machine and %j chosen, warns %j', async (ram, chosen, warning) => {
    nativeCommands({ kind: 'ready' })
    bridge.on('assistant_device_info', () => ({ arch: 'x86_64', ram_gb: ram }))
    await mount(AssistantChatPanel)
    useSettingsStore().prefs['assistant.chatModel'] = chosen
    await flush()
    const shown = el.textContent ?? ''
    if (warning) expect(shown).toContain(warning)
    else expect(shown).not.toContain('This model needs')
  })
})
