import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import McpSettings from '../../src/components/settings/McpSettings.vue'
import { setCatalogueLocale, useAppI18n } from '../../src/i18n'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// The AI agents (MCP) settings category against the fake bridge: the status it shows, the switch,
// the new token, and the bridge's install.

let bridge: FakeBridge
let app: VueApp | null = null
let el: HTMLElement
const q = <T extends HTMLElement = HTMLElement>(id: string) => el.querySelector<T>(`[data-testid="${id}"]`)

async function mount(status: Record<string, unknown>, locale: 'en' | 'es' = 'en') {
  setCatalogueLocale(useAppI18n(), locale)
  bridge.on('mcp_get_status', () => status)
  setActivePinia(createPinia())
  app = createApp(McpSettings).use(useAppI18n())
  el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  await settle(10)
  await nextTick()
}

const rows = (registered: boolean) => [
  { id: 'claude_desktop', name: 'Claude Desktop', installed: true, registered, manual: '{\n  "mcpServers": {}\n}' },
  { id: 'claude_code', name: 'Claude Code', installed: false, registered: false, manual: 'claude mcp add --scope user vantrel -- "/b"' },
  { id: 'other', name: 'Other MCP clients', installed: true, registered: false, manual: '{\n  "mcpServers": {}\n}' },
]

beforeEach(() => {
  bridge = installFakeBridge()
  bridge.on('mcp_get_info', () => ({ installedVersion: '0.1.0', bridgePath: '/data/mcp/bin/vantrel-mcp', clients: rows(false) }))
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  removeBridge()
})

describe('AI agents settings', () => {
  it('shows each status in both languages', async () => {
    const cases: [Record<string, unknown>, string, string][] = [
      [{ kind: 'not_installed' }, 'Not installed', 'No instalado'],
      [{ kind: 'ready' }, 'Running', 'En marcha'],
      [{ kind: 'disabled' }, 'Off', 'Desactivado'],
      [{ kind: 'error', message: 'port in use' }, 'Failed: port in use', 'Error: port in use'],
    ]
    for (const [status, en, es] of cases) {
      await mount(status)
      expect(q('mcp-status')?.textContent).toBe(en)
      app!.unmount()
      await mount(status, 'es')
      expect(q('mcp-status')?.textContent).toBe(es)
      app!.unmount()
    }
    app = null
  })

  it('the switch turns the module off and on, and follows status events', async () => {
    await mount({ kind: 'ready' })
    const box = q<HTMLInputElement>('mcp-enabled')!
    expect(box.checked).toBe(true)
    bridge.on('mcp_set_enabled', (a) => ({ kind: a.enabled ? 'ready' : 'disabled' }))
    box.checked = false
    box.dispatchEvent(new Event('change'))
    await settle(10)
    await nextTick()
    expect(bridge.calls.filter((c) => c.cmd === 'mcp_set_enabled').map((c) => c.args)).toEqual([{ enabled: false }])
    expect(q('mcp-status')?.textContent).toBe('Off')
    expect(box.checked).toBe(false)
    bridge.deliver('mcp_status', { kind: 'error', message: 'boom' })
    await nextTick()
    expect(q('mcp-status')?.textContent).toBe('Failed: boom')
  })

  it('new token asks for one; without the bridge it is disabled and install asks for the bridge', async () => {
    await mount({ kind: 'ready' })
    bridge.on('mcp_regenerate_token', () => null)
    // Every control of the module is usable (a client's register button waits for that client).
    expect(el.querySelector('.mcp-settings > .mcp-row > button[disabled], .mcp-settings > label > input[disabled]')).toBeNull()
    q('mcp-new-token')!.click()
    await settle(10)
    expect(bridge.calls.some((c) => c.cmd === 'mcp_regenerate_token')).toBe(true)
    app!.unmount()
    await mount({ kind: 'not_installed' })
    expect(q<HTMLButtonElement>('mcp-new-token')!.disabled).toBe(true)
    bridge.on('mcp_install', () => {
      bridge.deliver('mcp_status', { kind: 'downloading', downloaded: 512, total: 2048 })
      return null
    })
    const install = q<HTMLButtonElement>('mcp-install')!
    expect(install.disabled).toBe(false)
    install.click()
    await settle(10)
    expect(bridge.callsOf('mcp_install')).toEqual([{}])
    expect(q('mcp-status')?.textContent).toBe('Downloading… 25%')
    expect(q<HTMLButtonElement>('mcp-install')!.disabled).toBe(true)
    bridge.deliver('mcp_status', { kind: 'ready' })
    await nextTick()
    expect(q('mcp-install')).toBeNull()
  })

  it('lists the clients with their registration, their manual text and the bridge path', async () => {
    await mount({ kind: 'ready' })
    expect(q('mcp-bridge-path')?.textContent).toBe('/data/mcp/bin/vantrel-mcp')
    const clients = [...el.querySelectorAll<HTMLElement>('.mcp-client')]
    expect(clients.map((c) => c.dataset.client)).toEqual(['claude_desktop', 'claude_code', 'other'])
    expect(clients.map((c) => c.querySelector('[data-testid="mcp-client-state"]')?.textContent)).toEqual([
      'Not registered',
      'Not found on this computer',
      'Not registered',
    ])
    const buttons = clients.map((c) => c.querySelector<HTMLButtonElement>('[data-testid="mcp-client-register"]'))
    expect(buttons[1]?.disabled).toBe(true)  // nothing to register with
    expect(buttons[2]).toBeNull()  // by hand only
    bridge.on('mcp_register_client', () => rows(true))
    buttons[0]!.click()
    await settle(10)
    expect(bridge.callsOf('mcp_register_client')).toEqual([{ client: 'claude_desktop' }])
    expect(el.querySelector('[data-client="claude_desktop"] [data-testid="mcp-client-state"]')?.textContent).toBe('Registered')
    expect(el.querySelector('[data-client="claude_desktop"] [data-testid="mcp-client-register"]')?.textContent?.trim()).toBe('Remove')
    expect(el.querySelector('[data-client="claude_code"] pre')?.textContent).toBe('claude mcp add --scope user vantrel -- "/b"')

    bridge.on('mcp_uninstall', () => {
      bridge.deliver('mcp_status', { kind: 'not_installed' })
      return null
    })
    q('mcp-uninstall')!.click()
    await settle(10)
    expect(bridge.callsOf('mcp_uninstall')).toEqual([{}])
    expect(el.querySelector('.mcp-client')).toBeNull()
    expect(q<HTMLButtonElement>('mcp-install')!.disabled).toBe(false)
  })
})
