// Sound in the window goes through Web Audio: sentences read aloud and ambient sounds are
// decoded from their bytes and played through their own nodes. (A media element cannot play the
// application's own files here; fetched bytes decode fine.) Speech and the ambient sounds have a
// context each, so pausing the one leaves the other playing.

export type Channel = 'speech' | 'ambient'

const contexts = new Map<Channel, AudioContext>()

/** The channel's audio context, made on first use. */
export function audioContext(channel: Channel = 'speech'): AudioContext {
  let ctx = contexts.get(channel)
  if (!ctx) {
    // Ambient sounds loop for minutes and need no quick start: larger buffers cost less.
    ctx = new AudioContext(channel === 'ambient' ? { latencyHint: 'playback' } : {})
    contexts.set(channel, ctx)
  }
  return ctx
}

/** Decodes the bytes of a sound file (WAV, Ogg). The bytes are consumed. */
export function decode(bytes: ArrayBuffer, channel: Channel = 'speech'): Promise<AudioBuffer> {
  return audioContext(channel).decodeAudioData(bytes)
}

/** One sentence playing; `done` settles when it has played out or was stopped. */
export interface Playing {
  done: Promise<'ended' | 'stopped'>
  stop(): void
}

/** Plays a decoded sentence once. */
export function playOnce(buffer: AudioBuffer): Playing {
  const ctx = audioContext()
  const source = ctx.createBufferSource()
  source.buffer = buffer
  source.connect(ctx.destination)
  let stopped = false
  const done = new Promise<'ended' | 'stopped'>((resolve) => {
    source.onended = () => resolve(stopped ? 'stopped' : 'ended')
  })
  if (ctx.state === 'suspended') void ctx.resume()
  source.start()
  return {
    done,
    stop() {
      if (stopped) return
      stopped = true
      try {
        source.stop()
      } catch {
        // already ended
      }
      source.disconnect()
    },
  }
}
