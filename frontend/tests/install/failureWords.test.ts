import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import { describeFailure, failureSentence } from '../../src/app/failureWords'
import FailureNotice from '../../src/components/common/FailureNotice.vue'
import { createAppI18n } from '../../src/i18n'
import { resetLogThrottle } from '../../src/ipc/log'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

const i18n = createAppI18n()
const t = (key: string, values?: Record<string, unknown>) => i18n.global.t(key, values ?? {})

describe('the words of a failed install', () => {
  // The engines' own failure texts, as their statuses carry them.
  it.each<[string, string, string, string | undefined]>([
    ['a host that does not resolve', 'HTTP error: Could not resolve host: languagetool.org', 'offline', 'languagetool.org'],
    ['a download library failure', 'download failed: Could not resolve host: sounds.example.org', 'offline', 'sounds.example.org'],
    ['no network at all', 'Ollama install failed: Failed to connect to 10.0.0.1 port 443 after 3 ms: Network is unreachable', 'offline', '10.0.0.1'],
    ['a refused connection', 'HTTP error: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', 'refused', '127.0.0.1'],
    ['a refused connection, older words', 'download failed: Failed to connect to 127.0.0.1 port 9: Connection refused', 'refused', '127.0.0.1'],
    ['a connect time-out', 'HTTP error: Connection timed out after 30001 milliseconds', 'timedOut', undefined],
    ['a stalled transfer', 'download failed: Operation too slow. Less than 1024 bytes/sec transferred the last 60 seconds', 'timedOut', undefined],
    ['a server that did not start', 'server startup timed out after 30s', 'startTimeout', undefined],
    ['an error answer', 'HTTP error: HTTP 404 Not Found', 'httpStatus', undefined],
    ['an error answer with its address', 'download failed: The requested URL returned error: 503 for https://dl.example.org/x.zip', 'httpStatus', 'dl.example.org'],
    ['an unchecked certificate', 'HTTP error: SSL certificate problem: certificate has expired', 'tls', undefined],
    ['an archive without a digest', 'provisioning failed: no pinned SHA-256 digest is configured for LanguageTool 6.6; refusing to install an archive that cannot be verified', 'notPinned', undefined],
    ['a bundle that is not pinned', 'the ambient-sound bundle is not pinned in this build', 'notPinned', undefined],
    ['a runtime without a digest', 'Ollama install failed: no SHA-256 digest is configured for the runtime archive', 'notPinned', undefined],
    ['no Java', 'no usable Java runtime found (need ≥17); provide via JAVA_HOME or PATH, or configure a JRE download URL', 'noJava', undefined],
    ['a checksum mismatch', 'checksum mismatch: expected ab12, got cd34', 'checksum', undefined],
    ['a digest mismatch', 'SHA-256 mismatch: expected ab12, got cd34', 'checksum', undefined],
    ['a full disk', 'IO error: No space left on device: /home/w/.local/share/com.vantrel.app/languagetool', 'diskFull', undefined],
    ['a folder it may not write', 'I/O error: Permission denied: /opt/data', 'permission', undefined],
    ['a cancelled pull', 'Internal error: Download cancelled', 'cancelled', undefined],
    ['anything else', 'zip error: Not a zip archive', 'unknown', undefined],
  ])('%s', (_name, raw, reason, host) => {
    const failure = describeFailure(raw)
    expect(failure.reason).toBe(reason)
    expect(failure.host).toBe(host)
    expect(failure.details).toBe(raw)
  })

  it('says what happened and what to do, naming the host or the module', () => {
    expect(failureSentence('HTTP error: Could not resolve host: languagetool.org', t)).toBe(
      'No internet connection: Vantrel could not reach languagetool.org. Try again when you are online.',
    )
    expect(failureSentence('the ambient-sound bundle is not pinned in this build', t, 'Ambient sounds')).toBe(
      'Ambient sounds cannot be installed from this version of Vantrel: no verified download is set up for it.',
    )
    expect(failureSentence('HTTP error: HTTP 404 Not Found', t)).toContain('the download server answered with error 404')
    expect(failureSentence('zip error: Not a zip archive', t)).toMatch(/^This download could not be installed\./)
  })

  it('has a Spanish sentence for every reason', () => {
    const es = createAppI18n()
    es.global.locale.value = 'es'
    const tEs = (key: string, values?: Record<string, unknown>) => es.global.t(key, values ?? {})
    expect(failureSentence('HTTP error: Could not resolve host: languagetool.org', tEs)).toBe(
      'Sin conexión a internet: Vantrel no pudo llegar a languagetool.org. Vuelve a intentarlo cuando tengas conexión.',
    )
    for (const reason of ['offline', 'refused', 'timedOut', 'startTimeout', 'httpStatus', 'tls', 'notPinned', 'noJava', 'checksum', 'diskFull', 'permission', 'cancelled', 'unknown']) {
      expect(es.global.te(`failure.${reason}`, 'es'), reason).toBe(true)
      expect(tEs(`failure.${reason}`, { host: 'h', status: '1', what: 'w' })).not.toBe(t(`failure.${reason}`, { host: 'h', status: '1', what: 'w' }))
    }
  })
})

describe('the failure notice', () => {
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

  it('shows the sentence, keeps the technical text under Details and writes it to the log', async () => {
    const el = document.createElement('div')
    document.body.appendChild(el)
    app = createApp(FailureNotice, { message: 'HTTP error: Could not resolve host: languagetool.org', what: 'LanguageTool' }).use(
      createAppI18n(),
    )
    app.mount(el)
    await nextTick()
    await settle()
    expect(el.querySelector('[data-testid="failure-words"]')!.textContent).toBe(
      'No internet connection: Vantrel could not reach languagetool.org. Try again when you are online.',
    )
    const details = el.querySelector('details')!
    expect(details.open).toBe(false)
    expect(details.querySelector('summary')!.textContent).toBe('Details')
    expect(details.querySelector('code')!.textContent).toBe('HTTP error: Could not resolve host: languagetool.org')
    expect(el.querySelector('[data-testid="failure-notice"]')!.getAttribute('data-reason')).toBe('offline')
    expect(bridge.callsOf('log_event')).toEqual([
      { level: 'error', target: 'install', message: 'LanguageTool: HTTP error: Could not resolve host: languagetool.org' },
    ])
  })
})
