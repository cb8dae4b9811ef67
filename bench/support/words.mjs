// The words the editor benchmarks make their chapters of, and the seeded random numbers that
// pick them, so that every run types into the same text.

export const WORDS = (
  'the a and of to in was her his she he it that with for on as at by from had not but be were they ' +
  'said would could there their what when one all been into out like over then only through down back ' +
  'after before light door window morning evening river house letter road night rain silence voice hand ' +
  'eyes face garden stairs kitchen table chair station train winter summer harbour lantern candle glass ' +
  'remembered walked waited turned looked listened whispered answered opened closed carried followed ' +
  'slowly quietly suddenly almost already never always perhaps still again somewhere nothing everything ' +
  'old cold small quiet bright dark long narrow empty heavy pale warm distant careful strange familiar'
).split(' ')

export const NAMES = ['Mara', 'Tomas', 'Elena', 'Iris', 'Joaquín', 'Ada']

/** Numbers in [0, 1) from `seed`, the same series for the same seed. */
export function seededRandom(seed) {
  let s = seed
  return () => {
    s = (s + 0x6d2b79f5) | 0
    let t = Math.imul(s ^ (s >>> 15), 1 | s)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}
