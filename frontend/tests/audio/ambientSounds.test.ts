import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { AmbientPlayer } from '../../src/audio/ambientPlayer'
import { groupSounds, setAmbientPlayerFactory, useAmbientSoundsStore, type CatalogRow } from '../../src/stores/ambientSounds'
import { useSettingsStore } from '../../src/stores/settings'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

const CATALOG: CatalogRow[] = [
  { id: 'river', displayName: 'River', category: 'nature' },
  { id: 'birds', displayName: 'Birds', category: 'nature' },
  { id: 'light_rain', displayName: 'Light rain', category: 'rain' },
  { id: 'heavy_rain', displayName: 'Heavy rain', category: 'rain' },
  { id: 'wind', displayName: 'Wind', category: 'nature' },
]

// What plays, as the player was last told.
class FakePlayer implements AmbientPlayer {
  playing = new Map<string, { path: string; volume: number }>()
  set(id: string, path: string, volume: number | null) {
    if (volume === null) this.playing.delete(id)
    else this.playing.set(id, { path, volume })
  }
  stopAll() {
    this.playing.clear()
  }
  now() {
    return Object.fromEntries([...this.playing].map(([id, p]) => [id, p.volume]))
  }
}

let bridge: FakeBridge
let player: FakePlayer
let mixes: { id: string; name: string; sounds: { id: string; volume: number }[] }[]

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  player = new FakePlayer()
  setAmbientPlayerFactory(() => player)
  mixes = []
  bridge
    .on('ambient_sounds_get_status', () => ({ kind: 'ready' }))
    .on('ambient_sounds_get_catalog', () => CATALOG)
    .on('ambient_sounds_get_presets', () => [
      { id: 'rainy_night', name: 'Rainy night', sounds: [{ id: 'heavy_rain', volume: 0.8 }, { id: 'wind', volume: 0.3 }] },
    ])
    .on('ambient_mix_list', () => mixes)
    .on('plugin:path|resolve_directory', (a) => (a.directory === 14 ? '/data' : null))
})

afterEach(() => {
  setAmbientPlayerFactory(null)
  removeBridge()
})

async function readyStore() {
  const sounds = useAmbientSoundsStore()
  await sounds.startWatch()
  await settle()
  return sounds
}

describe('the mixer', () => {
  it('groups the sounds by category in catalogue order, favourites first, then by name', () => {
    const groups = groupSounds(CATALOG, ['wind'], 'en')
    expect(groups.map((g) => [g.category, g.sounds.map((s) => s.id)])).toEqual([
      ['nature', ['wind', 'birds', 'river']],
      ['rain', ['heavy_rain', 'light_rain']],
    ])
  })

  it('plays each sound from its file in the bundle at its slider volume', async () => {
    const sounds = await readyStore()
    expect(bridge.callsOf('ambient_sounds_get_catalog')).toEqual([{ lang: 'en' }])
    sounds.setVolume('river', 0.5)
    await settle()
    expect(player.playing.get('river')).toEqual({ path: '/data/ambient-sounds/nature/river.ogg', volume: 0.5 })
    sounds.setVolume('river', 2)
    await settle()
    expect(player.now()).toEqual({ river: 1 })
    sounds.setVolume('river', 0)
    await settle()
    expect(player.now()).toEqual({})
  })

  it('a preset or a mix first silences everything, then sets its own sounds', async () => {
    const sounds = await readyStore()
    sounds.setVolume('river', 0.5)
    sounds.applyMix(sounds.presets[0]!)
    await settle()
    expect(player.now()).toEqual({ heavy_rain: 0.8, wind: 0.3 })
    expect(sounds.active.map((r) => r.id)).toEqual(['heavy_rain', 'wind'])
  })

  it('pauses all when any plays, else resumes all; one sound alone too', async () => {
    const sounds = await readyStore()
    sounds.applyMix(sounds.presets[0]!)
    await settle()
    sounds.toggleSound('wind')
    await settle()
    expect(player.now()).toEqual({ heavy_rain: 0.8 })
    sounds.togglePlayAll()
    await settle()
    expect(player.now()).toEqual({})
    expect(sounds.anyPlaying).toBe(false)
    sounds.togglePlayAll()
    await settle()
    expect(player.now()).toEqual({ heavy_rain: 0.8, wind: 0.3 })
  })

  it('the mascot plays or pauses only a ready bundle with something in the mix', async () => {
    const sounds = await readyStore()
    expect(sounds.playAll(true)).toBe(false)
    sounds.setVolume('birds', 0.4)
    expect(sounds.playAll(false)).toBe(true)
    await settle()
    expect(player.now()).toEqual({})
    expect(sounds.playAll(true)).toBe(true)
    await settle()
    expect(player.now()).toEqual({ birds: 0.4 })
    bridge.deliver('ambient_sounds_status', { kind: 'not_installed' })
    await settle()
    expect(player.now()).toEqual({})
    expect(sounds.playAll(true)).toBe(false)
  })

  it('saves the active sounds under a trimmed name and reloads the mixes; a blank name saves nothing', async () => {
    bridge.on('ambient_mix_save', (a) => {
      mixes = [{ id: '01J', name: String(a.name), sounds: a.sounds as never }]
      return mixes[0]
    })
    const sounds = await readyStore()
    await sounds.saveMix('   ')
    expect(bridge.callsOf('ambient_mix_save')).toEqual([])
    sounds.setVolume('light_rain', 0.25)
    sounds.setVolume('river', 0.75)
    await sounds.saveMix('  Evening ')
    expect(bridge.callsOf('ambient_mix_save')).toEqual([
      { id: null, name: 'Evening', sounds: [{ id: 'river', volume: 0.75 }, { id: 'light_rain', volume: 0.25 }] },
    ])
    expect(sounds.mixes.map((m) => m.name)).toEqual(['Evening'])
  })

  it('stars keep the favourites in the preference', async () => {
    const sounds = await readyStore()
    sounds.toggleFavorite('birds')
    sounds.toggleFavorite('wind')
    sounds.toggleFavorite('birds')
    expect(useSettingsStore().prefs['ambientSounds.favorites']).toEqual(['wind'])
    expect(sounds.groups[0]!.sounds[0]!.id).toBe('wind')
  })
})

describe('the settings switch', () => {
  it.each([
    ['not_installed', true],
    ['error', true],
    ['downloading', false],
    ['ready', false],
  ])('switching on with the status %s installs: %s', async (kind, installs) => {
    bridge.on('ambient_sounds_get_status', () => ({ kind })).on('ambient_sounds_install', () => null)
    const sounds = useAmbientSoundsStore()
    await sounds.startWatch()
    await settle()
    await sounds.setEnabled(true)
    expect(bridge.callsOf('ambient_sounds_install').length).toBe(installs ? 1 : 0)
    expect(useSettingsStore().prefs['ambientSounds.enabled']).toBe(true)
  })

  it('switching off stops every sound and uninstalls', async () => {
    bridge.on('ambient_sounds_uninstall', () => null)
    const sounds = await readyStore()
    sounds.setVolume('river', 0.5)
    await settle()
    await sounds.setEnabled(false)
    expect(player.now()).toEqual({})
    expect(bridge.callsOf('ambient_sounds_uninstall')).toHaveLength(1)
    expect(sounds.status.kind).toBe('not_installed')
  })
})
