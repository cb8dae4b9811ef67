import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import type { Router } from 'vue-router'
import { answerAgentRequests, reportOpenDocuments } from '../../src/app/agentOperations'
import type { CommandRegistry } from '../../src/commands/registry'
import { useDocumentStore } from '../../src/stores/document'
import { FakeDisk, record } from '../document/fakeDisk'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'

// A window's side of agents' changes to the documents it holds: what it reports as held, and the
// reads and writes the native side routes to it instead of to the files under its editors.

const ONE = 'Part/One.md'
const TWO = 'Part/Two.md'

let bridge: FakeBridge
let disk: FakeDisk

beforeEach(() => {
  setActivePinia(createPinia())
  // The page's CSS.escape, which the test page lacks; no editor is mounted here.
  if (typeof CSS === 'undefined') vi.stubGlobal('CSS', { escape: (s: string) => s })
  bridge = installFakeBridge()
  bridge.on('agent_report_open_documents', () => null)
  bridge.on('agent_ui_reply', () => true)
  disk = new FakeDisk(bridge)
  disk.files.set(ONE, record('Calm sea.\n', 'h1', { synopsis: 'Old', label: 'Draft' }))
  disk.files.set(TWO, record('Storm.\n', 'h2'))
})

afterEach(() => {
  removeBridge()
  vi.unstubAllGlobals()
})

describe('documents held by a window', () => {
  it('are reported as they open and close, sorted, and only when the set changes', async () => {
    const docs = useDocumentStore()
    const stop = reportOpenDocuments()
    const reports = () => bridge.callsOf('agent_report_open_documents').map((a) => a.paths)
    await vi.waitFor(() => expect(reports()).toEqual([[]]))
    await docs.open(TWO, 'document:two')
    await docs.open(ONE, 'document:one')
    // A second tab on a document already held adds nothing.
    await docs.open(ONE, 'document:one-again')
    docs.setBody('Typing.\n', 'document:one')
    await nextTick()
    docs.close('document:two')
    await nextTick()
    expect(reports()).toEqual([[], [TWO], [ONE, TWO], [ONE]])
    stop()
  })

  it('answer the reads and writes routed to them, and refuse a document they do not hold', async () => {
    const docs = useDocumentStore()
    await docs.open(ONE, 'document:one')
    void answerAgentRequests({} as Router, {} as CommandRegistry)
    let n = 0
    const ask = async (op: string, args: Record<string, unknown>) => {
      const id = `r${++n}`
      bridge.deliver('agent-ui-request', { id, op, args })
      await vi.waitFor(() => expect(bridge.callsOf('agent_ui_reply').length).toBe(n))
      return bridge.callsOf('agent_ui_reply')[n - 1]
    }

    expect(await ask('read_document', { path: ONE })).toEqual({ id: 'r1', result: { body: 'Calm sea.\n', dirty: false } })
    expect(await ask('set_document_text', { path: ONE, body: 'Calm sea!\n' })).toEqual({ id: 'r2', result: { ok: true } })
    expect(docs.getState('document:one')?.doc?.body).toBe('Calm sea!\n')
    expect((await ask('read_document', { path: ONE })).result).toEqual({ body: 'Calm sea!\n', dirty: true })
    // Null members of the patch leave the document's own values.
    await ask('set_document_meta', { path: ONE, patch: { synopsis: 'New', label: null, status: null, target: 900 } })
    expect(await ask('save_document', { path: ONE })).toEqual({ id: 'r5', result: { ok: true } })
    expect(disk.get(ONE)).toMatchObject({ body: 'Calm sea!\n', synopsis: 'New', label: 'Draft', target: 900 })
    expect(docs.getState('document:one')?.dirty).toBe(false)

    // A file changed on disk (as an agent's entry update does) is taken in on reload_entry.
    disk.put(ONE, 'Rewritten.\n')
    await ask('reload_entry', { path: ONE })
    expect(docs.getState('document:one')?.doc?.body).toBe('Rewritten.\n')

    expect(await ask('read_document', { path: TWO })).toEqual({
      id: 'r7',
      error: { kind: 'not_found', message: `"${TWO}" is not open in this window` },
    })
    expect(await ask('set_document_text', { path: TWO, body: 'x' })).toMatchObject({ error: { kind: 'not_found' } })
    expect(disk.get(TWO).body).toBe('Storm.\n')
  })
})
