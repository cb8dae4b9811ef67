// The ambient sounds: the bundle's status (followed from its events), the catalogue, the
// presets and the writer's saved mixes, the volume of each sound and what plays now.
import { defineStore } from 'pinia'
import { computed, reactive, ref, shallowRef } from 'vue'
import { errorMessage, invoke } from '../ipc/core'
import { engineClient, type EngineStatus } from '../ipc/engines'
import type { UnlistenFn } from '../ipc/event'
import { appDataDir } from '../ipc/plugins/path'
import { webAudioPlayer, type AmbientPlayer } from '../audio/ambientPlayer'
import { useSettingsStore } from './settings'

export interface CatalogRow {
  id: string
  displayName: string
  category: string
  license?: string
  author?: string
}

export interface MixSound {
  id: string
  volume: number | null
}

export interface Mix {
  id: string
  name: string
  sounds: MixSound[]
}

export interface SoundGroup {
  category: string
  sounds: CatalogRow[]
}

let playerFactory: () => AmbientPlayer = webAudioPlayer

/** Replaces the playback (tests). */
export function setAmbientPlayerFactory(factory: (() => AmbientPlayer) | null): void {
  playerFactory = factory ?? webAudioPlayer
}

/**
 * Sounds grouped by category in catalogue order; within a category the favourites first, then
 * by display name.
 */
export function groupSounds(catalog: readonly CatalogRow[], favorites: readonly string[], locale: string): SoundGroup[] {
  const fav = new Set(favorites)
  const groups: SoundGroup[] = []
  for (const row of catalog) {
    let g = groups.find((x) => x.category === row.category)
    if (!g) {
      g = { category: row.category, sounds: [] }
      groups.push(g)
    }
    g.sounds.push(row)
  }
  const collator = new Intl.Collator(locale)
  for (const g of groups)
    g.sounds.sort((a, b) => Number(fav.has(b.id)) - Number(fav.has(a.id)) || collator.compare(a.displayName, b.displayName))
  return groups
}

export const useAmbientSoundsStore = defineStore('ambientSounds', () => {
  const settings = useSettingsStore()
  const status = ref<EngineStatus>({ kind: 'not_installed' })
  const catalog = shallowRef<CatalogRow[]>([])
  const presets = shallowRef<Mix[]>([])
  const mixes = shallowRef<Mix[]>([])
  const volumes = reactive<Record<string, number>>({})
  const paused = reactive<Record<string, boolean>>({})
  const error = ref('')
  const listsLang = ref('')
  let player: AmbientPlayer | null = null
  let unwatch: UnlistenFn | null = null
  let watching = false

  const ready = computed(() => status.value.kind === 'ready')
  const favorites = computed<string[]>(() => {
    const f = settings.prefs['ambientSounds.favorites']
    return Array.isArray(f) ? f.filter((x): x is string => typeof x === 'string') : []
  })
  const active = computed(() => catalog.value.filter((r) => (volumes[r.id] ?? 0) > 0))
  const anyPlaying = computed(() => active.value.some((r) => !paused[r.id]))

  /** The sounds that are really playing (their files loaded and started). */
  const sounding = ref<string[]>([])

  function getPlayer(): AmbientPlayer {
    if (!player) {
      player = playerFactory()
      player.onSounding = (ids) => (sounding.value = ids)
    }
    return player
  }

  const pathOf = (folder: string, row: CatalogRow) => `${folder}/${row.category}/${row.id}.ogg`
  const soundsFolder = async () => `${(await appDataDir()).replace(/\/+$/, '')}/ambient-sounds`

  // Brings one sound's playback in line with its volume and pause flag.
  async function sync(row: CatalogRow) {
    const v = volumes[row.id] ?? 0
    const on = ready.value && v > 0 && !paused[row.id]
    if (!on) {
      getPlayer().set(row.id, '', null)
      return
    }
    try {
      const dir = await soundsFolder()
      // The volume may have changed while the folder was asked for: take the latest.
      const now = volumes[row.id] ?? 0
      if (now > 0 && !paused[row.id] && ready.value) getPlayer().set(row.id, pathOf(dir, row), now)
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  function applyStatus(s: EngineStatus) {
    status.value = s
    if (s.kind === 'ready') void loadLists()
    else stopAll()
  }

  /** Follows the bundle's status; called once when the main window mounts. */
  async function startWatch(): Promise<void> {
    if (watching) return
    watching = true
    const client = engineClient('ambient_sounds')
    try {
      unwatch = await client.onStatus(applyStatus)
      applyStatus(await client.getStatus())
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  function stopWatch() {
    unwatch?.()
    unwatch = null
    watching = false
  }

  const interfaceLang = (): string => settings.resolvedLocale

  /** Loads the catalogue and the presets for the interface language, and the saved mixes. */
  async function loadLists(): Promise<void> {
    const lang = interfaceLang()
    try {
      const [c, p, m] = await Promise.all([
        invoke<CatalogRow[]>('ambient_sounds_get_catalog', { lang }),
        invoke<Mix[]>('ambient_sounds_get_presets', { lang }),
        invoke<Mix[]>('ambient_mix_list'),
      ])
      catalog.value = c
      presets.value = p
      mixes.value = m
      listsLang.value = lang
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  async function reloadMixes(): Promise<void> {
    mixes.value = await invoke<Mix[]>('ambient_mix_list')
  }

  const groups = computed(() => groupSounds(catalog.value, favorites.value, interfaceLang()))

  function toggleFavorite(id: string) {
    const now = favorites.value
    settings.prefs['ambientSounds.favorites'] = now.includes(id) ? now.filter((x) => x !== id) : [...now, id]
  }

  function setVolume(id: string, volume: number) {
    const row = catalog.value.find((r) => r.id === id)
    if (!row) return
    volumes[id] = Math.min(1, Math.max(0, volume))
    if (volumes[id] === 0) delete paused[id]
    void sync(row)
  }

  /** Silences every sound, then sets the volumes the mix lists; what it sets plays. */
  function applyMix(mix: Mix) {
    for (const id of Object.keys(volumes)) delete volumes[id]
    for (const id of Object.keys(paused)) delete paused[id]
    getPlayer().stopAll()
    for (const s of mix.sounds) {
      if (typeof s.volume === 'number' && s.volume > 0) setVolume(s.id, s.volume)
    }
  }

  /** Pauses every sound when any plays, else resumes them all. */
  function togglePlayAll() {
    const pause = anyPlaying.value
    for (const row of active.value) {
      paused[row.id] = pause
      void sync(row)
    }
  }

  /** Pauses or resumes one sound. */
  function toggleSound(id: string) {
    const row = active.value.find((r) => r.id === id)
    if (!row) return
    paused[id] = !paused[id]
    void sync(row)
  }

  /** Resumes (true) or pauses every active sound; false when the sounds are not ready or none is active. */
  function playAll(play: boolean): boolean {
    if (!ready.value || active.value.length === 0) return false
    for (const row of active.value) {
      paused[row.id] = !play
      void sync(row)
    }
    return true
  }

  function stopAll() {
    for (const id of Object.keys(paused)) paused[id] = true
    player?.stopAll()
  }

  /** Saves the sounds now active under `name`; the mixes are reloaded. */
  async function saveMix(name: string): Promise<void> {
    const trimmed = name.trim()
    if (trimmed === '') return
    const sounds = active.value.map((r) => ({ id: r.id, volume: volumes[r.id]! }))
    try {
      await invoke('ambient_mix_save', { id: null, name: trimmed, sounds })
      await reloadMixes()
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  async function deleteMix(id: string): Promise<void> {
    try {
      await invoke('ambient_mix_delete', { id })
      await reloadMixes()
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  /** Starts the bundle's install (its progress comes by events). */
  async function install(): Promise<void> {
    try {
      await engineClient('ambient_sounds').install()
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  /**
   * The settings switch: on installs the bundle unless it is already installed or on its way;
   * off stops every sound and removes the bundle.
   */
  async function setEnabled(on: boolean): Promise<void> {
    settings.prefs['ambientSounds.enabled'] = on
    error.value = ''
    if (on) {
      if (status.value.kind === 'not_installed' || status.value.kind === 'error') await install()
      return
    }
    stopAll()
    try {
      await invoke('ambient_sounds_uninstall')
      status.value = { kind: 'not_installed' }
    } catch (err) {
      error.value = errorMessage(err)
    }
  }

  return {
    status,
    catalog,
    presets,
    mixes,
    volumes,
    paused,
    sounding,
    error,
    ready,
    favorites,
    active,
    anyPlaying,
    groups,
    startWatch,
    stopWatch,
    loadLists,
    toggleFavorite,
    setVolume,
    applyMix,
    togglePlayAll,
    toggleSound,
    playAll,
    stopAll,
    saveMix,
    deleteMix,
    install,
    setEnabled,
  }
})
