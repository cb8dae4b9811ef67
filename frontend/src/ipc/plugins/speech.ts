import { invoke } from '../invoke'

/** A system voice as the native side lists it. */
export interface SystemVoice {
  /** Display name, "English (America)". */
  name: string
  /** The voice's language tag, "en-us". */
  lang: string
}

export interface SynthesizeArgs {
  text: string
  /** The voice's display name; null lets the language choose. */
  voiceName: string | null
  lang: string
  /** 1 is the normal pace. */
  rate: number
}

/** Every system voice, in the speech engine's order. */
export const systemVoices = () => invoke<SystemVoice[]>('plugin:speech|voices')

/** One sentence spoken by a system voice, as the bytes of a WAV file. */
export const synthesizeSystem = (args: SynthesizeArgs) =>
  invoke<ArrayBuffer>('plugin:speech|synthesize', args as unknown as Record<string, unknown>)
