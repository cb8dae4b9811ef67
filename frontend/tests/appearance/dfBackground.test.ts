import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { backgroundKindOf, extensionOf, reencodeImage, useDfBackgroundStore } from '../../src/stores/dfBackground'
import { useSettingsStore } from '../../src/stores/settings'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'
import { resetRoot } from './support'

let bridge: FakeBridge
let stored: { bytes: number[]; ext: string }[]
let picked: string | null
const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  for (const cmd of ['menu_set_locale', 'menu_set_highlight_checks', 'set_backup_schedule']) bridge.on(cmd, () => null)
  stored = []
  picked = '/home/ana/Pictures/harbour.PNG'
  bridge.on('plugin:path|resolve_directory', () => '/home/ana/.local/share/com.vantrel.app')
  bridge.on('plugin:dialog|open', () => picked)
  bridge.on('plugin:fs|read_file', () => PNG)
  bridge.on('save_df_background_cmd', (a) => {
    stored.push({ bytes: a.bytes as number[], ext: String(a.ext) })
    return `background-0${stored.length}.${String(a.ext)}`
  })
  bridge.on('clear_df_background_cmd', () => null)
  resetRoot()
})

afterEach(() => {
  removeBridge()
  resetRoot()
  vi.unstubAllGlobals()
})

describe('what can be a background', () => {
  it.each([
    ['https://example.org/walls/sea.JPG?size=large.png#top', 'jpg', 'image'],
    ['https://example.org/clip.webm', 'webm', 'video'],
    ['/home/ana/Videos/rain.ogg', 'ogg', 'video'],
    ['/home/ana/Videos/rain.mp4', 'mp4', 'video'],
    ['https://example.org/page.png/view', '', null],
    ['https://example.org/anim.gif', 'gif', null],
    ['/home/ana/.hidden', '', null],
  ])('%s has the extension "%s" and shows as %s', (address, ext, kind) => {
    expect(extensionOf(address)).toBe(ext)
    expect(backgroundKindOf(ext)).toBe(kind)
  })
})

describe('choosing a background', () => {
  it('stores the picked picture and shows it from the data folder under a new address each time', async () => {
    const background = useDfBackgroundStore()
    const settings = useSettingsStore()
    await background.choose()
    const [open] = bridge.callsOf('plugin:dialog|open') as { options: { filters: { name: string; extensions: string[] }[] } }[]
    expect(open.options.filters).toEqual([{ name: 'Image or Video', extensions: ['jpg', 'jpeg', 'png', 'webp', 'webm', 'ogg', 'mp4'] }])
    // jsdom cannot decode the picture: its bytes and type stay as they were.
    expect(stored).toEqual([{ bytes: PNG, ext: 'png' }])
    expect(settings.prefs.dfBackgroundKind).toBe('image')
    expect(settings.prefs.dfBackgroundAsset).toBe('background-01.png')
    expect(background.url).toBe(
      `asset://localhost/${encodeURIComponent('/home/ana/.local/share/com.vantrel.app/backgrounds/background-01.png')}?v=1`,
    )
    await background.choose()
    expect(background.url).toMatch(/background-02\.png\?v=2$/)
    expect(background.error).toBeNull()
  })

  it('refuses a file of another kind before reading it, and keeps the background there was', async () => {
    const background = useDfBackgroundStore()
    const settings = useSettingsStore()
    await background.choose()
    picked = '/home/ana/Pictures/anim.gif'
    await background.choose()
    expect(background.error).toBe('unsupportedFormat')
    expect(bridge.callsOf('plugin:fs|read_file')).toHaveLength(1)
    expect(stored).toHaveLength(1)
    expect(settings.prefs.dfBackgroundAsset).toBe('background-01.png')
  })

  it('does nothing when the dialog is cancelled', async () => {
    picked = null
    const background = useDfBackgroundStore()
    await background.choose()
    expect(bridge.callsOf('plugin:fs|read_file')).toEqual([])
    expect(background.error).toBeNull()
    expect(useSettingsStore().prefs.dfBackgroundKind).toBe('none')
  })

  it('says the file could not be stored when the native side refuses it, and changes nothing', async () => {
    bridge.on('save_df_background_cmd', () => {
      throw { kind: 'invalid_input', message: 'the bytes are not a png file' }
    })
    const background = useDfBackgroundStore()
    await background.choose()
    expect(background.error).toBe('readFailed')
    expect(useSettingsStore().prefs.dfBackgroundKind).toBe('none')
    expect(background.url).toBeNull()
  })
})

describe('downloading a background', () => {
  it('stores a video as it came, with the extension of the address', async () => {
    bridge.on('download_url_cmd', () => [0x1a, 0x45, 0xdf, 0xa3])
    const background = useDfBackgroundStore()
    await background.download('  https://example.org/loops/rain.webm?dl=1  ')
    expect(bridge.callsOf('download_url_cmd')).toEqual([{ url: 'https://example.org/loops/rain.webm?dl=1' }])
    expect(stored).toEqual([{ bytes: [0x1a, 0x45, 0xdf, 0xa3], ext: 'webm' }])
    expect(useSettingsStore().prefs.dfBackgroundKind).toBe('video')
  })

  it('reports a failed download and logs it, keeping the background there was', async () => {
    const background = useDfBackgroundStore()
    await background.choose()
    bridge.on('download_url_cmd', () => {
      throw { kind: 'invalid_input', message: 'only https addresses are admitted' }
    })
    await background.download('http://127.0.0.1:9/x.png')
    await settle()
    expect(background.error).toBe('downloadFailed')
    expect(stored).toHaveLength(1)
    expect(useSettingsStore().prefs.dfBackgroundAsset).toBe('background-01.png')
    const logged = bridge.callsOf('log_event').map((a) => `${a.level} ${a.target} ${a.message}`)
    expect(logged).toContain('warn useDfBackground download failed: only https addresses are admitted')
  })

  it('refuses an address without an accepted extension before asking for it', async () => {
    const background = useDfBackgroundStore()
    await background.download('https://example.org/wallpapers')
    expect(background.error).toBe('unsupportedFormat')
    expect(bridge.callsOf('download_url_cmd')).toEqual([])
  })
})

describe('removing the background and the opacities', () => {
  it('clears the files and shows none', async () => {
    const background = useDfBackgroundStore()
    await background.choose()
    await background.remove()
    expect(bridge.callsOf('clear_df_background_cmd')).toHaveLength(1)
    const settings = useSettingsStore()
    expect([settings.prefs.dfBackgroundKind, settings.prefs.dfBackgroundAsset]).toEqual(['none', ''])
    expect(background.kind).toBe('none')
    expect(background.url).toBeNull()
  })

  it('puts both opacities on the page within the sliders’ range', async () => {
    useDfBackgroundStore()
    const settings = useSettingsStore()
    const root = document.documentElement.style
    expect([root.getPropertyValue('--df-page-opacity'), root.getPropertyValue('--df-background-opacity')]).toEqual(['1', '1'])
    settings.prefs.dfPageOpacity = 0.45
    settings.prefs.dfBackgroundOpacity = 0
    await settle()
    expect([root.getPropertyValue('--df-page-opacity'), root.getPropertyValue('--df-background-opacity')]).toEqual(['0.45', '0.1'])
  })
})

describe('re-encoding a picture', () => {
  function stubCanvas(madeType: string | null) {
    vi.stubGlobal('createImageBitmap', async () => ({ width: 4, height: 3, close() {} }))
    const made: { type: string; quality: unknown }[] = []
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({ drawImage() {} } as never)
    vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation(function (cb, type, quality) {
      made.push({ type: String(type), quality })
      cb(madeType ? new Blob([new Uint8Array([7, 7])], { type: madeType }) : null)
    })
    return made
  }
  afterEach(() => vi.restoreAllMocks())

  it.each([
    ['image/webp', 'webp'],
    // An engine without a WebP writer hands back PNG: the extension follows the real type.
    ['image/png', 'png'],
  ])('asks for WebP at 0.85 and takes the %s it gets as .%s', async (type, ext) => {
    const made = stubCanvas(type)
    const out = await reencodeImage(new Uint8Array(PNG), 'jpg')
    expect(made).toEqual([{ type: 'image/webp', quality: 0.85 }])
    expect(out).toEqual({ bytes: new Uint8Array([7, 7]), ext })
  })

  it('keeps a WebP picture, and the original when nothing could be encoded', async () => {
    const made = stubCanvas(null)
    expect(await reencodeImage(new Uint8Array([1]), 'webp')).toEqual({ bytes: new Uint8Array([1]), ext: 'webp' })
    expect(made).toEqual([])
    expect(await reencodeImage(new Uint8Array([2]), 'jpeg')).toEqual({ bytes: new Uint8Array([2]), ext: 'jpeg' })
  })
})
