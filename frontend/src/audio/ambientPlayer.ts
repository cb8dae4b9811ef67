// The ambient sounds' playback: each sound decoded once from its file and looped through a gain
// node that holds its volume.
import { convertFileSrc } from '../ipc/core'
import { audioContext } from './output'

export interface AmbientPlayer {
  /** Plays the sound of `path` at `volume` (0 to 1), or stops it for null. */
  set(id: string, path: string, volume: number | null): void
  /** Stops every sound. */
  stopAll(): void
  /** Called with the ids of the sounds that are really playing, whenever that changes. */
  onSounding?: (ids: string[]) => void
}

interface Voice {
  source: AudioBufferSourceNode
  gain: GainNode
}

export function webAudioPlayer(): AmbientPlayer {
  const buffers = new Map<string, Promise<AudioBuffer>>()
  const voices = new Map<string, Voice>()
  // The volume each sound should have now; a sound whose file arrives after it was stopped
  // stays silent.
  const wanted = new Map<string, number>()

  function load(path: string): Promise<AudioBuffer> {
    let b = buffers.get(path)
    if (!b) {
      b = fetch(convertFileSrc(path))
        .then((r) => {
          if (!r.ok) throw new Error(`${path}: ${r.status}`)
          return r.arrayBuffer()
        })
        .then((bytes) => audioContext('ambient').decodeAudioData(bytes))
      b.catch(() => buffers.delete(path))
      buffers.set(path, b)
    }
    return b
  }

  const player: AmbientPlayer = { set, stopAll }
  const changed = () => player.onSounding?.([...voices.keys()])

  function stop(id: string) {
    const v = voices.get(id)
    if (!v) return
    voices.delete(id)
    changed()
    try {
      v.source.stop()
    } catch {
      // never started
    }
    v.source.disconnect()
    v.gain.disconnect()
  }

  function set(id: string, path: string, volume: number | null) {
    if (volume === null) {
      wanted.delete(id)
      stop(id)
      return
    }
    wanted.set(id, volume)
    const playing = voices.get(id)
    if (playing) {
      playing.gain.gain.value = volume
      return
    }
    void load(path).then(
      (buffer) => {
        const now = wanted.get(id)
        if (now === undefined || voices.has(id)) return
        const ctx = audioContext('ambient')
        if (ctx.state === 'suspended') void ctx.resume()
        const source = ctx.createBufferSource()
        source.buffer = buffer
        source.loop = true
        const gain = ctx.createGain()
        gain.gain.value = now
        source.connect(gain).connect(ctx.destination)
        source.start()
        voices.set(id, { source, gain })
        changed()
      },
      () => wanted.delete(id),
    )
  }

  function stopAll() {
    wanted.clear()
    for (const id of [...voices.keys()]) stop(id)
  }

  return player
}
