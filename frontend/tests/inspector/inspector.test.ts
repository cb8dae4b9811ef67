import { Editor } from '@tiptap/core'
import { TextSelection } from '@tiptap/pm/state'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { commentRange, markPassage, markSelection, removeCommentRange } from '../../src/components/inspector/commentRanges'
import { parseKeywords } from '../../src/components/inspector/inspector'
import { formatStoredTime, storedTime } from '../../src/components/inspector/times'
import { bodyExtensions, parseBody, serializeBody } from '../../src/editor'
import { backupPath, formatSize, useBackupsStore } from '../../src/stores/backups'
import { useDocumentStore } from '../../src/stores/document'
import { bodyOps, diffWordCounts, frontMatterEnd, useSnapshotStore, type DiffOp } from '../../src/stores/snapshot'
import { writerViewDiffHtml } from '../../src/editor/writerView'
import { FakeDisk, record, ULID } from '../document/fakeDisk'
import { installFakeBridge, removeBridge, type FakeBridge } from '../support/fakeBridge'

const PATH = 'Part 1/Chapter One.md'
const KEY = `document:${ULID}`

let bridge: FakeBridge
let disk: FakeDisk

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  disk = new FakeDisk(bridge)
})

afterEach(removeBridge)

describe('snapshot comparison as markup', () => {
  it.each<[string, DiffOp[], string]>([
    [
      'added and removed words are wrapped, the rest stays',
      [
        { op: 'equal', text: 'The sea ' },
        { op: 'delete', text: 'was calm' },
        { op: 'insert', text: 'rose' },
        { op: 'equal', text: ' at dawn.' },
      ],
      '<div class="wv-p">The sea <del>was calm</del><ins>rose</ins> at dawn.</div>',
    ],
    [
      'markup inside the texts is shown as text, never run',
      [
        { op: 'equal', text: 'a <b>&</b> ' },
        { op: 'insert', text: '<img src=x onerror="alert(1)">' },
      ],
      '<div class="wv-p">a &lt;b&gt;&amp;&lt;/b&gt; <ins>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</ins></div>',
    ],
    ['empty pieces leave no empty tags', [{ op: 'insert', text: '' }, { op: 'delete', text: '' }, { op: 'equal', text: 'x' }], '<div class="wv-p">x</div>'],
  ])('%s', (_name, ops, markup) => {
    expect(writerViewDiffHtml(ops)).toBe(markup)
  })

  it.each<[string, DiffOp[], DiffOp[]]>([
    [
      'a changed revision counter and synopsis are left out, the body changes stay',
      [
        { op: 'equal', text: '---\nid: X\nrev: {A: ' },
        { op: 'delete', text: '5}' },
        { op: 'insert', text: '6}' },
        { op: 'equal', text: '\nsynopsis: ' },
        { op: 'insert', text: 'Storm.' },
        { op: 'equal', text: '\n---\n\nThe sea ' },
        { op: 'insert', text: 'rose' },
        { op: 'equal', text: '.\n' },
      ],
      [
        { op: 'equal', text: 'The sea ' },
        { op: 'insert', text: 'rose' },
        { op: 'equal', text: '.\n' },
      ],
    ],
    [
      'front matter that grew: the first words of the body are kept whole',
      [
        { op: 'equal', text: '---\ntitle: A\n' },
        { op: 'insert', text: 'synopsis: long\n' },
        { op: 'equal', text: '---\nOne two.\n' },
      ],
      [{ op: 'equal', text: 'One two.\n' }],
    ],
    [
      'a text without front matter is left as it is',
      [
        { op: 'equal', text: 'Plain ' },
        { op: 'delete', text: 'old' },
      ],
      [
        { op: 'equal', text: 'Plain ' },
        { op: 'delete', text: 'old' },
      ],
    ],
  ])('narrowed to the body: %s', (_name, ops, body) => {
    expect(bodyOps(ops)).toEqual(body)
  })

  it('finds the end of front matter only where it is closed', () => {
    expect(frontMatterEnd('---\na: 1\n---\nBody')).toBe(13)
    expect(frontMatterEnd('---\r\na: 1\r\n---\r\nBody')).toBe(16)
    expect(frontMatterEnd('---\na: 1\nno end')).toBe(0)
    expect(frontMatterEnd('Body\n---\n')).toBe(0)
  })

  it('counts the words added and removed, not the spaces around them', () => {
    expect(
      diffWordCounts([
        { op: 'insert', text: ' two  words ' },
        { op: 'delete', text: 'one' },
        { op: 'equal', text: 'many words here' },
        { op: 'insert', text: '\n' },
      ]),
    ).toEqual({ added: 2, removed: 1 })
    // Marks and markers are no words, as in every other count.
    expect(
      diffWordCounts([
        { op: 'insert', text: '## ' },
        { op: 'insert', text: '**always** ' },
        { op: 'delete', text: '<!--c:01AB-->never<!--/c:01AB--> ' },
        { op: 'delete', text: '- ' },
      ]),
    ).toEqual({ added: 1, removed: 1 })
  })
})

describe('snapshot store', () => {
  async function openDirty(typed: string) {
    disk.files.set(PATH, record('Old text.\n', 'hash-0'))
    const documents = useDocumentStore()
    expect(await documents.open(PATH, KEY)).toBe(true)
    documents.setBody(typed, KEY)
    return documents
  }

  it('a restore saves the typing first, then the editor takes the restored text as saved', async () => {
    const documents = await openDirty('Typed but not saved.\n')
    const order: string[] = []
    bridge.on('restore_snapshot_cmd', (a) => {
      order.push('restore')
      // What the pre-restore snapshot keeps is what was on disk at that moment.
      expect(disk.files.get(PATH)!.body).toBe('Typed but not saved.\n')
      disk.files.set(PATH, record('The text of the snapshot.\n', 'hash-restored'))
      expect(a).toEqual({ snapshotId: 'S1', ulid: ULID })
      return 'hash-restored'
    })
    bridge.on('list_snapshots_cmd', () => [])
    const wrote = bridge.handlers.get('write_document_cmd')!
    bridge.on('write_document_cmd', (a) => {
      order.push('save')
      return wrote(a)
    })

    expect(await useSnapshotStore().restore('S1', ULID)).toBe(true)
    expect(order).toEqual(['save', 'restore'])
    const st = documents.getState(KEY)!
    expect([st.doc!.body, st.dirty, st.conflict]).toEqual(['The text of the snapshot.\n', false, null])
    expect(useSnapshotStore().error).toBeNull()
  })

  it('a failed save keeps the text and restores nothing', async () => {
    await openDirty('Typed.\n')
    disk.writeFailures.push({ kind: 'io', message: 'IO error: disk full' })
    bridge.on('restore_snapshot_cmd', () => 'never')
    expect(await useSnapshotStore().restore('S1', ULID)).toBe(false)
    expect(bridge.callsOf('restore_snapshot_cmd')).toEqual([])
    expect(useSnapshotStore().error).toContain('disk full')
    expect(useDocumentStore().getState(KEY)!.doc!.body).toBe('Typed.\n')
  })

  it('takes a snapshot with the label trimmed, a blank label as none, and lists again', async () => {
    let listed = 0
    bridge.on('create_snapshot_cmd', (a) => ({ id: `S-${String(a.label)}`, node_ulid: ULID }))
    bridge.on('list_snapshots_cmd', () => {
      listed += 1
      return []
    })
    const store = useSnapshotStore()
    await store.take(ULID, '  Before the storm  ')
    await store.take(ULID, '   ')
    expect(bridge.callsOf('create_snapshot_cmd')).toEqual([
      { ulid: ULID, label: 'Before the storm' },
      { ulid: ULID, label: null },
    ])
    expect(listed).toBe(2)
  })
})

describe('backups', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5 MB'],
    [150 * 1024 * 1024, '150 MB'],
    [3 * 1024 ** 4, '3072 GB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatSize(bytes, 'en').replace(/,/g, '')).toBe(text)
  })

  it('restores from the file in the backups folder and lists again', async () => {
    bridge.on('list_backups', () => [])
    bridge.on('get_project_backup_dir', () => ({ effective: '/b/Winter Tale backups/', override: null }))
    bridge.on('restore_backup_cmd', (a) => (a.args as { destination: string }).destination)
    const store = useBackupsStore()
    const entry = { filename: 'Winter-2031.zip', created_at: '2031-01-02T03:04:05', label: 'Manual', size_bytes: 10 }
    expect(await store.restore(entry, '/restored/here')).toBe('/restored/here')
    expect(bridge.callsOf('restore_backup_cmd')).toEqual([
      { args: { zip_path: '/b/Winter Tale backups/Winter-2031.zip', destination: '/restored/here' } },
    ])
    expect(bridge.callsOf('list_backups').length).toBe(2)
    expect(backupPath('/b', 'x.zip')).toBe('/b/x.zip')
  })

  it('a backup that fails shows its message and lists nothing new', async () => {
    bridge.on('run_backup_cmd', () => {
      throw { kind: 'io', message: 'IO error: No space left on device (os error 28)' }
    })
    const store = useBackupsStore()
    expect(await store.backUpNow()).toBeNull()
    expect([store.error, store.lastMade]).toEqual(['IO error: No space left on device (os error 28)', null])
    expect(bridge.callsOf('run_backup_cmd')).toEqual([{ label: null }])
  })
})

describe('stored times and keywords', () => {
  it('a time without a zone is UTC; one with a zone keeps it; anything else shows as written', () => {
    expect(storedTime('2031-05-04T09:30:00')!.toISOString()).toBe('2031-05-04T09:30:00.000Z')
    expect(storedTime('2031-05-04T09:30:00+02:00')!.toISOString()).toBe('2031-05-04T07:30:00.000Z')
    expect(storedTime('2031-05-04T09:30:00Z')!.toISOString()).toBe('2031-05-04T09:30:00.000Z')
    expect(formatStoredTime('yesterday', 'en')).toBe('yesterday')
    expect(formatStoredTime('2031-05-04T09:30:00', 'en', 'UTC')).toMatch(/May 4, 2031.*9:30/)
  })

  it('keywords typed with commas are trimmed, blanks and repeats left out', () => {
    expect(parseKeywords(' harbour, storm ,, harbour,  ')).toEqual(['harbour', 'storm'])
    expect(parseKeywords('')).toEqual([])
  })
})

describe('comment ranges in the editor', () => {
  let editor: Editor | null = null
  afterEach(() => {
    editor?.destroy()
    editor = null
  })

  function makeEditor(body: string): Editor {
    const element = document.createElement('div')
    document.body.appendChild(element)
    editor = new Editor({ element, extensions: bodyExtensions() })
    const doc = parseBody(body, editor.schema)
    editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, doc.content))
    return editor
  }

  /** Selects `text`, which may run over several text nodes of one paragraph. */
  function select(ed: Editor, text: string) {
    let flat = ''
    const at: number[] = []
    ed.state.doc.descendants((node, pos) => {
      if (!node.isText) return true
      for (let i = 0; i < node.text!.length; i++) at.push(pos + i)
      flat += node.text
      return false
    })
    const start = flat.indexOf(text)
    const from = at[start]!
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, from, at[start + text.length - 1]! + 1)))
  }

  it('marks the selection inside another comment, then takes only its own range away', () => {
    const ed = makeEditor('The <!--c:OLD-->keeper climbed<!--/c:OLD--> the stairs.\n')
    select(ed, 'climbed the')
    expect(markSelection(ed, 'NEW')).toBe('climbed the')
    expect(serializeBody(ed.state.doc)).toContain('<!--c:NEW-->')
    expect(commentRange(ed.state.doc, 'NEW')).not.toBeNull()

    expect(removeCommentRange(ed, 'NEW')).toBe(true)
    expect(serializeBody(ed.state.doc)).toBe('The <!--c:OLD-->keeper climbed<!--/c:OLD--> the stairs.\n')
    expect(removeCommentRange(ed, 'NEW')).toBe(false)
  })

  it('an empty selection marks nothing', () => {
    const ed = makeEditor('Calm sea.\n')
    expect(markSelection(ed, 'X')).toBeNull()
    expect(serializeBody(ed.state.doc)).toBe('Calm sea.\n')
  })

  it.each<[string, string, string, ReturnType<typeof markPassage>, string]>([
    ['one place, over text in other marks', 'The **keeper** climbed.\n', 'keeper climbed', 'marked',
      'The <!--c:A-->**keeper** climbed<!--/c:A-->.\n'],
    ['counted without overlap', 'Aaa.\n', 'aa', 'marked', 'A<!--c:A-->aa<!--/c:A-->.\n'],
    ['in a later paragraph', 'Calm.\n\nStorm at sea.\n', 'at sea', 'marked', 'Calm.\n\nStorm <!--c:A-->at sea<!--/c:A-->.\n'],
    ['twice: nothing marked', 'Rain. Rain.\n', 'Rain', 'ambiguous', 'Rain. Rain.\n'],
    ['over a paragraph break: not found', 'First.\n\nSecond.\n', 'First.\nSecond', 'missing', 'First.\n\nSecond.\n'],
    ['empty passage', 'Calm.\n', '', 'missing', 'Calm.\n'],
  ])('an agent\'s passage is marked when it stands once: %s', (_name, body, quote, outcome, after) => {
    const ed = makeEditor(body)
    expect(markPassage(ed, 'A', quote)).toBe(outcome)
    expect(serializeBody(ed.state.doc)).toBe(after)
  })

  it('a quote over two paragraphs keeps the break between them', () => {
    const ed = makeEditor('First line.\n\nSecond line.\n')
    let end = 0
    ed.state.doc.descendants((node, pos) => {
      if (node.isText && node.text === 'Second line.') end = pos + 6
    })
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, 7, end)))
    expect(markSelection(ed, 'TWO')).toBe('line.\nSecond')
  })
})


describe('inspector and backup commands', () => {
  async function setup() {
    const { createMemoryHistory } = await import('vue-router')
    const { createAppRouter, projectRoute } = await import('../../src/router')
    const { CommandRegistry } = await import('../../src/commands/registry')
    const { registerInspectorCommands } = await import('../../src/commands/inspectorCommands')
    const router = createAppRouter('main', createMemoryHistory())
    await router.push(projectRoute('/home/ana/Winter Tale.vantrel'))
    const registry = new CommandRegistry()
    registerInspectorCommands(registry, { router })
    const enabled = (id: string) => registry.isEnabled(registry.get(id)!)
    return { router, registry, enabled }
  }

  it('the inspector and "Back up now" work only on a project; a comment needs text selected in an editor', async () => {
    const { router, enabled } = await setup()
    expect([enabled('view.toggleInspector'), enabled('app.backupNow'), enabled('editor.addComment')]).toEqual([true, true, false])
    await router.push('/')
    expect([enabled('view.toggleInspector'), enabled('app.backupNow')]).toEqual([false, false])
  })

  it('"Back up now" opens the list of backups and makes one there', async () => {
    const { registry } = await setup()
    const { useUiStore } = await import('../../src/stores/ui')
    const made = { filename: 'b.zip', created_at: '2031-01-02T03:04:05', label: 'Manual', size_bytes: 2048 }
    bridge.on('run_backup_cmd', () => made)
    bridge.on('list_backups', () => [made])
    bridge.on('get_project_backup_dir', () => ({ effective: '/b', override: null }))
    await registry.get('app.backupNow')!.run('menu')
    const ui = useUiStore()
    expect([ui.settingsOpen, ui.settingsCategory]).toEqual([true, 'snapshots'])
    expect(bridge.callsOf('run_backup_cmd')).toEqual([{ label: null }])
    expect(useBackupsStore().entries).toEqual([made])
    expect(useBackupsStore().lastMade).toEqual(made)
  })
})

describe('inspector width', () => {
  it('a stored width comes back within its bounds; a dragged width is kept once the drag ends', async () => {
    const { INSPECTOR_WIDTH_KEY, useProjectViewStore } = await import('../../src/stores/projectView')
    localStorage.setItem(INSPECTOR_WIDTH_KEY, '5000')
    expect(useProjectViewStore().inspectorWidth).toBe(600)
    setActivePinia(createPinia())
    localStorage.setItem(INSPECTOR_WIDTH_KEY, 'wide')
    const view = useProjectViewStore()
    expect(view.inspectorWidth).toBe(340)
    view.setInspectorWidth(412.4)
    expect(localStorage.getItem(INSPECTOR_WIDTH_KEY)).toBe('wide')
    view.saveInspectorWidth()
    expect([view.inspectorWidth, localStorage.getItem(INSPECTOR_WIDTH_KEY)]).toEqual([412, '412'])
    localStorage.removeItem(INSPECTOR_WIDTH_KEY)
  })
})
