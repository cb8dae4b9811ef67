import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { convertFileSrc, invoke } from '../ipc/core'
import { errorMessage } from '../ipc/invoke'
import { log } from '../ipc/log'
import * as dialog from '../ipc/plugins/dialog'
import { readFile } from '../ipc/plugins/fs'
import { openUrl } from '../ipc/plugins/opener'
import { appDataDir } from '../ipc/plugins/path'
import { useSettingsStore } from './settings'

// The picture or video behind the page in distraction-free mode: chosen from a file or an
// address, stored by the native side in the data folder's `backgrounds` folder, and shown
// from there through the asset protocol.

export const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp'] as const
export const VIDEO_EXTENSIONS = ['webm', 'ogg', 'mp4'] as const
export type BackgroundKind = 'image' | 'video'
export type BackgroundError = 'unsupportedFormat' | 'downloadFailed' | 'readFailed'

/** A gallery of free wallpapers, offered beside the choice of a background. */
const WALLPAPER_GALLERY = 'https://commons.wikimedia.org/wiki/Category:Wallpapers'

/** The sliders of the two opacities. */
export const OPACITY_RANGE = { min: 0.1, max: 1, step: 0.05 } as const

/** What a file with this extension shows as, or null when it is not accepted. */
export function backgroundKindOf(ext: string): BackgroundKind | null {
  const e = ext.toLowerCase()
  if ((IMAGE_EXTENSIONS as readonly string[]).includes(e)) return 'image'
  if ((VIDEO_EXTENSIONS as readonly string[]).includes(e)) return 'video'
  return null
}

/** The extension of the last part of a path or address, lower-cased; query and fragment left out. */
export function extensionOf(pathOrUrl: string): string {
  const bare = pathOrUrl.replace(/[?#].*$/s, '')
  const name = bare.slice(bare.lastIndexOf('/') + 1)
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
}

const TYPE_EXTENSIONS: Record<string, string> = {
  'image/webp': 'webp',
  'image/png': 'png',
  'image/jpeg': 'jpg',
}

/**
 * A picture re-encoded as WebP at quality 0.85, which keeps large photographs small. The
 * engine may not write WebP and hand back another type: the extension follows the type it
 * actually made. WebP pictures, and any picture the page cannot decode or encode, stay as
 * they were.
 */
export async function reencodeImage(bytes: Uint8Array, ext: string): Promise<{ bytes: Uint8Array; ext: string }> {
  if (ext === 'webp') return { bytes, ext }
  try {
    const bitmap = await createImageBitmap(new Blob([bytes as BlobPart]))
    const canvas = document.createElement('canvas')
    canvas.width = bitmap.width
    canvas.height = bitmap.height
    const g = canvas.getContext('2d')
    if (!g) return { bytes, ext }
    g.drawImage(bitmap, 0, 0)
    bitmap.close?.()
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/webp', 0.85))
    const madeExt = blob ? TYPE_EXTENSIONS[blob.type] : undefined
    if (!blob || !madeExt) return { bytes, ext }
    return { bytes: new Uint8Array(await blob.arrayBuffer()), ext: madeExt }
  } catch {
    return { bytes, ext }
  }
}

export const useDfBackgroundStore = defineStore('dfBackground', () => {
  const settings = useSettingsStore()
  const error = ref<BackgroundError | null>(null)
  const busy = ref(false)
  const dataDir = ref<string | null>(null)
  // Each stored background gets a new address, so the page never shows a replaced file.
  const version = ref(0)

  async function resolveDataDir() {
    if (dataDir.value) return
    try {
      dataDir.value = await appDataDir()
    } catch (err) {
      log.warn('useDfBackground', `could not resolve the data folder: ${errorMessage(err)}`)
    }
  }

  // The two opacities as the style sheets read them, kept within the sliders' range.
  const clampOpacity = (v: number) =>
    Number.isFinite(v) ? Math.min(OPACITY_RANGE.max, Math.max(OPACITY_RANGE.min, v)) : OPACITY_RANGE.max
  watch(
    () => [settings.prefs.dfPageOpacity, settings.prefs.dfBackgroundOpacity] as const,
    ([page, back]) => {
      const root = document.documentElement.style
      root.setProperty('--df-page-opacity', String(clampOpacity(page)))
      root.setProperty('--df-background-opacity', String(clampOpacity(back)))
    },
    { immediate: true },
  )

  const kind = computed(() => (settings.prefs.dfBackgroundAsset ? settings.prefs.dfBackgroundKind : 'none'))
  const url = computed(() => {
    const asset = settings.prefs.dfBackgroundAsset
    if (!asset || kind.value === 'none' || !dataDir.value) return null
    return `${convertFileSrc(`${dataDir.value.replace(/\/+$/, '')}/backgrounds/${asset}`)}?v=${version.value}`
  })

  async function store(bytes: Uint8Array, ext: string) {
    const shownAs = backgroundKindOf(ext)
    if (!shownAs) {
      error.value = 'unsupportedFormat'
      return
    }
    const final = shownAs === 'image' ? await reencodeImage(bytes, ext) : { bytes, ext }
    const name = await invoke<string>('save_df_background_cmd', { bytes: Array.from(final.bytes), ext: final.ext })
    await resolveDataDir()
    settings.prefs.dfBackgroundAsset = name
    settings.prefs.dfBackgroundKind = shownAs
    version.value += 1
  }

  async function run(work: () => Promise<void>) {
    error.value = null
    busy.value = true
    try {
      await work()
    } finally {
      busy.value = false
    }
  }

  /** Asks for a picture or video file and stores it; answers when done (a cancel does nothing). */
  const choose = () =>
    run(async () => {
      const extensions = [...IMAGE_EXTENSIONS, ...VIDEO_EXTENSIONS]
      const picked = dialog.singlePath(await dialog.open({ filters: [{ name: 'Image or Video', extensions }] }))
      if (!picked) return
      const ext = extensionOf(picked)
      if (!backgroundKindOf(ext)) {
        error.value = 'unsupportedFormat'
        return
      }
      try {
        await store(await readFile(picked), ext)
      } catch (err) {
        log.warn('useDfBackground', `could not store the background: ${errorMessage(err)}`)
        error.value = 'readFailed'
      }
    })

  /** Downloads the picture or video at `address` and stores it. */
  const download = (address: string) =>
    run(async () => {
      const ext = extensionOf(address.trim())
      if (!backgroundKindOf(ext)) {
        error.value = 'unsupportedFormat'
        return
      }
      let body: number[]
      try {
        body = await invoke<number[]>('download_url_cmd', { url: address.trim() })
      } catch (err) {
        log.warn('useDfBackground', `download failed: ${errorMessage(err)}`)
        error.value = 'downloadFailed'
        return
      }
      try {
        await store(Uint8Array.from(body), ext)
      } catch (err) {
        log.warn('useDfBackground', `could not store the background: ${errorMessage(err)}`)
        error.value = 'readFailed'
      }
    })

  /** Removes the background: the files go and the page shows none. */
  const remove = () =>
    run(async () => {
      try {
        await invoke('clear_df_background_cmd')
      } catch (err) {
        log.warn('useDfBackground', `could not remove the background: ${errorMessage(err)}`)
        error.value = 'readFailed'
        return
      }
      settings.prefs.dfBackgroundKind = 'none'
      settings.prefs.dfBackgroundAsset = ''
    })

  /** Opens the wallpaper gallery in the system browser; a failure is logged. */
  function openGallery(): void {
    openUrl(WALLPAPER_GALLERY).catch((err) => log.warn('useDfBackground', `could not open the gallery: ${errorMessage(err)}`))
  }

  return { error, busy, kind, url, resolveDataDir, choose, download, remove, openGallery }
})
