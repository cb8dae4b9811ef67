import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h, nextTick, reactive, type App } from 'vue'
import type { Editor } from '@tiptap/core'
import DocumentEditor from '../../src/components/editor/DocumentEditor.vue'
import { focusedEditor } from '../../src/components/editor/focusedEditor'
import { useCommandRegistry } from '../../src/commands'
import { registerEditorCommands } from '../../src/commands/editorCommands'
import { useAppI18n } from '../../src/i18n'
import { AUTOSAVE_DELAY_MS, useDocumentStore } from '../../src/stores/document'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'
import { flush } from '../support/settle'
import { FakeDisk, record } from './fakeDisk'

let bridge: FakeBridge
let disk: FakeDisk
let pinia: Pinia
let app: App | null = null
let host: HTMLElement

const props = reactive({ tabKey: 'document:A', path: 'a.md', paneId: 'a' as const })

function mount() {
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(defineComponent({ render: () => h(DocumentEditor, { ...props }) }))
  app.use(pinia)
  app.use(useAppI18n())
  app.mount(host)
}

function editorOf(): Editor {
  const dom = host.querySelector('.ProseMirror') as (HTMLElement & { editor?: Editor }) | null
  expect(dom?.editor).toBeTruthy()
  return dom!.editor!
}

const writes = () => bridge.callsOf('write_document_cmd') as { args: { body: string; expected_hash: string } }[]

beforeEach(() => {
  vi.useFakeTimers()
  pinia = createPinia()
  setActivePinia(pinia)
  bridge = installFakeBridge()
  disk = new FakeDisk(bridge)
  disk.files.set('a.md', record('Alpha paragraph.\n', 'hash-a', { ulid: 'A', target: null, deadline: null }))
  disk.files.set('b.md', record('Beta paragraph.\n', 'hash-b', { ulid: 'B' }))
  bridge.on('list_comments_cmd', () => [])
  Object.assign(props, { tabKey: 'document:A', path: 'a.md', paneId: 'a' })
})

afterEach(() => {
  app?.unmount()
  app = null
  host?.remove()
  vi.useRealTimers()
  removeBridge()
})

describe('the document editor', () => {
  it('shows the body, writes what is typed after the autosave delay, and counts it', async () => {
    mount()
    await flush()
    const editor = editorOf()
    expect(editor.getText()).toBe('Alpha paragraph.')
    expect((host.querySelector('.title-field') as HTMLInputElement).value).toBe('Chapter One')
    // Loading is not an edit.
    expect(useDocumentStore().getState('document:A')!.dirty).toBe(false)

    editor.commands.insertContentAt(editor.state.doc.content.size - 1, ' More words')
    await flush()
    expect(host.querySelector('.save-state')!.textContent!.trim()).toBe('Unsaved changes')
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    await flush()
    expect(writes().map((w) => w.args.body)).toEqual(['Alpha paragraph. More words\n'])
    expect(disk.get('a.md').body).toBe('Alpha paragraph. More words\n')
    expect(host.querySelector('.save-state')!.textContent!.trim()).toBe('Saved')
    expect(host.querySelector('.count-words .count-value')!.textContent).toBe('4')
  })

  it('undo right after switching documents does nothing', async () => {
    mount()
    await flush()
    const editor = editorOf()
    editor.commands.insertContentAt(1, 'Typed ')
    await flush()
    expect(editor.can().undo()).toBe(true)
    props.tabKey = 'document:B'
    props.path = 'b.md'
    await flush()
    expect(editor.getText()).toBe('Beta paragraph.')
    expect(editor.can().undo()).toBe(false)
    editor.commands.undo()
    expect(editor.getText()).toBe('Beta paragraph.')
    // The first document's edit is still written by its own timer.
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    await flush()
    expect(disk.get('a.md').body).toBe('Typed Alpha paragraph.\n')
  })

  it('closing leaves the editable element it wrote in empty, and a typed edit is still written first', async () => {
    mount()
    await flush()
    const editor = editorOf()
    const root = editor.view.dom
    editor.commands.insertContentAt(editor.state.doc.content.size - 1, ' Last words')
    await flush()
    expect(root.textContent).toBe('Alpha paragraph. Last words')
    app!.unmount()
    app = null
    await flush()
    // Out of the page and holding none of the chapter's nodes, whatever still refers to it.
    expect(root.isConnected).toBe(false)
    expect(root.childNodes.length).toBe(0)
    expect(editor.isDestroyed).toBe(true)
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    await flush()
    expect(disk.get('a.md').body).toBe('Alpha paragraph. Last words\n')
  })

  it('follows a change on disk while unedited, and asks when edited', async () => {
    mount()
    await flush()
    const editor = editorOf()
    const store = useDocumentStore()
    // The native side reports the change; the editor installed the hooks that listen for it.
    bridge.deliver('document-changed', { path: 'a.md', new_hash: disk.put('a.md', 'Rewritten outside.\n') })
    await flush()
    expect(editor.getText()).toBe('Rewritten outside.')
    expect(host.querySelector('.conflict-dialog')).toBeNull()

    editor.commands.insertContentAt(1, 'Mine: ')
    await flush()
    await store.reloadFromDisk(disk.put('a.md', 'Changed again outside.\n'), 'document:A')
    await flush()
    const dialog = host.querySelector('.conflict-dialog')!
    expect(dialog.querySelector('h2')!.textContent).toBe('Document changed externally')
    expect([...dialog.querySelectorAll('.conflict-sides pre')].map((p) => p.textContent)).toEqual([
      'Mine: Rewritten outside.\n',
      'Changed again outside.\n',
    ])
    const keepMine = [...dialog.querySelectorAll('button')].find((b) => b.textContent!.includes('Keep my edits'))!
    keepMine.click()
    await flush()
    expect(disk.get('a.md').body).toBe('Mine: Rewritten outside.\n')
    expect(host.querySelector('.conflict-dialog')).toBeNull()
    expect(editor.getText()).toBe('Mine: Rewritten outside.')
  })

  it('keeps a conflict open until one of its choices settles it, with the focus in it', async () => {
    mount()
    await flush()
    const editor = editorOf()
    const store = useDocumentStore()
    editor.commands.insertContentAt(1, 'Mine: ')
    editor.commands.focus()
    await flush()
    await store.reloadFromDisk(disk.put('a.md', 'Changed outside.\n'), 'document:A')
    await flush()
    const dialog = host.querySelector<HTMLElement>('.conflict-dialog')!
    expect([dialog.getAttribute('role'), dialog.getAttribute('aria-modal')]).toEqual(['dialog', 'true'])
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)!.textContent).toBe('Document changed externally')
    // The keys typed next go to the question, not into the text under it.
    expect(document.activeElement).toBe(dialog)

    // Neither Escape nor a press beside the box picks a side for the writer.
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    const backdrop = dialog.parentElement!
    backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    backdrop.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await flush()
    expect(host.querySelector('.conflict-dialog')).toBe(dialog)
    expect(store.getState('document:A')!.conflict).toBeTruthy()
    expect(writes()).toEqual([])
    expect(disk.get('a.md').body).toBe('Changed outside.\n')

    dialog.querySelector<HTMLButtonElement>('[data-testid="conflict-keep-theirs"]')!.click()
    await flush()
    expect(host.querySelector('.conflict-dialog')).toBeNull()
    expect(editor.getText()).toBe('Changed outside.')
  })

  it('settles a merge passage by passage', async () => {
    mount()
    await flush()
    const editor = editorOf()
    const store = useDocumentStore()
    editor.commands.insertContentAt(1, 'Mine ')
    await flush()
    disk.put('a.md', 'Theirs Alpha paragraph.\n')
    disk.markedMerge = 'Top.\n\n<<<<<<< mine\nMine Alpha paragraph.\n=======\nTheirs Alpha paragraph.\n>>>>>>> theirs\n'
    expect(await store.save('document:A')).toBe(false)
    await flush()
    const dialog = host.querySelector('.conflict-dialog')!
    expect(dialog.querySelector('.conflict-summary')!.textContent).toBe(
      'Everything else merged cleanly. 1 passage needs your decision.',
    )
    const theirs = dialog.querySelector('input[value="theirs"]') as HTMLInputElement
    theirs.click()
    await nextTick()
    const accept = [...dialog.querySelectorAll('button')].find((b) => b.textContent!.trim() === 'Accept as shown')!
    accept.click()
    await flush()
    expect(writes().at(-1)!.args).toMatchObject({ body: 'Top.\n\nTheirs Alpha paragraph.\n', expected_hash: '' })
    expect(editor.getText()).toBe('Top.\n\nTheirs Alpha paragraph.')
    expect(store.getState('document:A')!.dirty).toBe(false)
  })

  it('shows a failed open in place of the editor', async () => {
    props.path = 'gone.md'
    mount()
    await flush()
    expect(host.querySelector('.document-open-error')!.textContent).toContain('Document not found: gone.md')
    expect((host.querySelector('.document-scroll') as HTMLElement).style.display).toBe('none')
  })

  it('offers a file that is not UTF-8 to be opened as Latin-1, and shows where its bytes are kept', async () => {
    bridge.on('read_document_cmd', () => {
      throw { kind: 'io', message: 'Could not read a.md: it is not UTF-8 text (byte 0xE9 at offset 3)', details: { reason: 'not_utf8' } }
    })
    bridge.on('read_document_reencoded_cmd', () => ({
      document: record('Café au lait.\n', 'hash-a', { ulid: 'A' }),
      original_copy: 'a.md.unreadable-20261219T101500Z',
    }))
    mount()
    await flush()
    expect(host.querySelector('.document-open-error')!.textContent).toContain('Could not read a.md')
    expect(host.querySelector('[data-testid="open-replacing"]')).not.toBeNull()
    ;(host.querySelector('[data-testid="open-as-latin1"]') as HTMLButtonElement).click()
    await flush()
    expect(editorOf().getText()).toBe('Café au lait.')
    expect(host.querySelector('[data-testid="kept-original"]')!.textContent).toContain('a.md.unreadable-20261219T101500Z')
    expect(host.querySelector('.save-state')!.textContent!.trim()).toBe('Unsaved changes')
    expect(host.querySelector('.document-open-error')).toBeNull()
  })

  it('the formatting commands act on the focused editor only', async () => {
    const registry = useCommandRegistry()
    registerEditorCommands(registry)
    mount()
    await flush()
    const bold = registry.get('editor.bold')!
    expect(registry.isEnabled(bold)).toBe(false)
    const editor = editorOf()
    // The page's focus event, as the browser sends it when the writer clicks into the text.
    editor.view.dom.dispatchEvent(new FocusEvent('focus'))
    await flush()
    expect(focusedEditor()).toBe(editor)
    editor.commands.selectAll()
    await bold.run('menu')
    await flush()
    expect(bold.isActive!()).toBe(true)
    expect(useDocumentStore().getState('document:A')!.doc!.body).toBe('**Alpha paragraph.**\n')
  })
})
