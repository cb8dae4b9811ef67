import { defineStore } from 'pinia'
import { computed, reactive, ref } from 'vue'
import { listen, type UnlistenFn } from '../ipc/event'
import { errorMessage, invoke } from '../ipc/invoke'
import * as dialog from '../ipc/plugins/dialog'
import {
  DEFAULT_FORMAT_ID,
  deepCopy,
  OUTPUT_KINDS,
  scopeRows,
  suggestedPath,
  toggleExclusion,
  widenExclusions,
  type CompileFormat,
  type OutputKind,
  type ScopeNode,
  type ScopeRow,
  type SeparatorAsset,
} from '../model/compile'
import { useBinderStore } from './binder'
import { useFontsStore } from './fonts'
import { useProjectMetaStore } from './projectMeta'

/** How long after the last change the preview is made again. */
export const PREVIEW_DELAY_MS = 300

export interface CompileResult {
  outPath: string
  documentCount: number
  wordCount: number
}

export interface CompileProgress {
  stage: string
  done: number
  total: number
}

/**
 * The compile dialog's state: the formats, the working copy being edited, the scope, the output
 * kind, the live preview and the export. Every choice is kept in the project's compile options.
 */
export const useCompileStore = defineStore('compile', () => {
  const formats = ref<CompileFormat[]>([])
  const assets = ref<SeparatorAsset[]>([])
  const activeFormatId = ref(DEFAULT_FORMAT_ID)
  const working = ref<CompileFormat | null>(null)
  const outputKind = ref<OutputKind>('docx')
  const excluded = ref(new Set<string>())
  const excludedStatuses = ref<string[]>([])
  const preview = ref('')
  const previewing = ref(false)
  const result = ref<CompileResult | null>(null)
  const error = ref('')
  const exporting = ref(false)
  const progress = reactive<CompileProgress>({ stage: '', done: 0, total: 0 })
  let previewTimer: ReturnType<typeof setTimeout> | null = null
  let previewSeq = 0
  let unlistenProgress: UnlistenFn | null = null

  const binder = useBinderStore()
  const meta = useProjectMetaStore()

  const rows = computed<ScopeRow[]>(() =>
    scopeRows((parent) => binder.childrenOf(parent) as unknown as ScopeNode[]),
  )
  const activeFormat = computed(() => formats.value.find((f) => f.id === activeFormatId.value) ?? null)
  const allowedKinds = computed<OutputKind[]>(() => activeFormat.value?.outputKinds ?? ['docx'])

  function args(extra: Record<string, unknown> = {}) {
    return {
      excludedStatuses: [...excludedStatuses.value],
      excludedUlids: [...excluded.value],
      format: working.value,
      outputKind: outputKind.value,
      ...extra,
    }
  }

  function saveChoices() {
    void meta.setCompileOptions({
      excluded_ulids: [...excluded.value],
      excluded_statuses: [...excludedStatuses.value],
      output_kind: outputKind.value,
      format_id: activeFormatId.value,
    })
  }

  async function runPreview() {
    const seq = ++previewSeq
    previewing.value = true
    try {
      const text = await invoke<string>('compile_preview_cmd', { args: args() })
      if (seq === previewSeq) preview.value = typeof text === 'string' ? text : ''
    } catch {
      if (seq === previewSeq) preview.value = ''
    } finally {
      if (seq === previewSeq) previewing.value = false
    }
  }

  /** A new preview 300 ms after the last change; the working format is kept as the overrides. */
  function schedulePreview() {
    if (previewTimer) clearTimeout(previewTimer)
    previewTimer = setTimeout(() => {
      previewTimer = null
      void runPreview()
    }, PREVIEW_DELAY_MS)
    if (working.value) void meta.setCompileOptions({ overrides: deepCopy(working.value) })
  }

  async function loadFormats() {
    try {
      const list = await invoke<CompileFormat[]>('list_compile_formats_cmd')
      formats.value = Array.isArray(list) ? list : []
    } catch (err) {
      formats.value = []
      error.value = errorMessage(err)
    }
  }

  async function open() {
    result.value = null
    error.value = ''
    await loadFormats()
    if (!assets.value.length) {
      invoke<SeparatorAsset[]>('list_separator_assets_cmd')
        .then((list) => (assets.value = Array.isArray(list) ? list : []))
        .catch(() => undefined)
    }
    if (!meta.loaded) await meta.load()
    const options = meta.meta.compile_options
    excludedStatuses.value = [...(options.excluded_statuses ?? [])]
    excluded.value = widenExclusions(options.excluded_ulids ?? [], rows.value)
    outputKind.value = (OUTPUT_KINDS as readonly string[]).includes(options.output_kind)
      ? (options.output_kind as OutputKind)
      : 'docx'
    activeFormatId.value = formats.value.some((f) => f.id === options.format_id) ? options.format_id : DEFAULT_FORMAT_ID
    const overrides = options.overrides as CompileFormat | null | undefined
    working.value =
      overrides && typeof overrides === 'object' && 'id' in overrides
        ? deepCopy(overrides)
        : activeFormat.value
          ? deepCopy(activeFormat.value)
          : null
    if (!allowedKinds.value.includes(outputKind.value)) outputKind.value = 'docx'
    if (!unlistenProgress) {
      unlistenProgress = await listen<CompileProgress>('compile-progress', (p) => {
        if (!exporting.value) return
        progress.stage = p.stage
        progress.done = p.done
        progress.total = p.total
      }).catch(() => null)
    }
    await runPreview()
  }

  function close() {
    if (previewTimer) clearTimeout(previewTimer)
    previewTimer = null
    unlistenProgress?.()
    unlistenProgress = null
  }

  function setFormat(id: string) {
    activeFormatId.value = id
    working.value = activeFormat.value ? deepCopy(activeFormat.value) : null
    if (!allowedKinds.value.includes(outputKind.value)) outputKind.value = 'docx'
    saveChoices()
    schedulePreview()
  }

  function setOutputKind(kind: OutputKind) {
    if (!allowedKinds.value.includes(kind)) return
    outputKind.value = kind
    saveChoices()
    schedulePreview()
  }

  function toggleNode(ulid: string) {
    excluded.value = toggleExclusion(ulid, excluded.value, rows.value)
    saveChoices()
    schedulePreview()
  }

  function setAll(include: boolean) {
    excluded.value = include ? new Set() : new Set(rows.value.map((r) => r.node.ulid))
    saveChoices()
    schedulePreview()
  }

  function setStatusExcluded(status: string, exclude: boolean) {
    const list = excludedStatuses.value.filter((s) => s !== status)
    if (exclude) list.push(status)
    excludedStatuses.value = list
    saveChoices()
    schedulePreview()
  }

  /** Applies a change to the working format, then previews again. */
  function editFormat(mutate: (format: CompileFormat) => void) {
    if (!working.value) return
    mutate(working.value)
    schedulePreview()
  }

  async function saveAs(name: string): Promise<boolean> {
    if (!working.value || !name.trim()) return false
    try {
      const saved = await invoke<CompileFormat>('save_compile_format_cmd', {
        format: { ...deepCopy(working.value), id: '', name: name.trim() },
      })
      await loadFormats()
      activeFormatId.value = saved.id
      working.value = deepCopy(saved)
      saveChoices()
      schedulePreview()
      return true
    } catch (err) {
      error.value = errorMessage(err)
      return false
    }
  }

  async function deleteActive(): Promise<boolean> {
    const id = activeFormatId.value
    if (id.startsWith('builtin:')) return false
    try {
      await invoke('delete_compile_format_cmd', { id })
      await loadFormats()
      setFormat(DEFAULT_FORMAT_ID)
      return true
    } catch (err) {
      error.value = errorMessage(err)
      return false
    }
  }

  async function exportTo(titleText: string, filterName: string): Promise<void> {
    if (exporting.value) return
    const kind = outputKind.value
    const path = await dialog.save({
      title: titleText,
      defaultPath: suggestedPath(meta.meta.compile_options.last_output_path ?? '', kind),
      filters: [{ name: filterName, extensions: [kind] }],
    })
    if (!path) return
    const format = working.value ? deepCopy(working.value) : null
    if (format && kind === 'pdf') {
      const font = useFontsStore().editorFont
      format.pageSettings.fontFamily = font.family
      format.pageSettings.fontSource = font.source
    }
    exporting.value = true
    result.value = null
    error.value = ''
    Object.assign(progress, { stage: '', done: 0, total: 0 })
    try {
      result.value = await invoke<CompileResult>('compile_cmd', {
        args: { ...args({ format }), outPath: path },
      })
      void meta.setCompileOptions({ last_output_path: path })
    } catch (err) {
      error.value = errorMessage(err)
    } finally {
      exporting.value = false
    }
  }

  return {
    formats,
    assets,
    activeFormatId,
    activeFormat,
    allowedKinds,
    working,
    outputKind,
    excluded,
    excludedStatuses,
    rows,
    preview,
    previewing,
    result,
    error,
    exporting,
    progress,
    open,
    close,
    setFormat,
    setOutputKind,
    toggleNode,
    setAll,
    setStatusExcluded,
    editFormat,
    saveAs,
    deleteActive,
    exportTo,
    schedulePreview,
  }
})
