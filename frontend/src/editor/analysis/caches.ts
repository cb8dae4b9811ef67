// Engine answers kept per word, so that a re-check asks the engines only about new words.
import type { RhymeKeys } from './rhyme'
import type { TaggedWord } from './partOfSpeech'

/** A map that drops its least recently used entry beyond `limit`. */
export class LruCache<V> {
  private readonly map = new Map<string, V>()
  constructor(readonly limit: number) {}

  get size(): number {
    return this.map.size
  }

  get(key: string): V | undefined {
    const value = this.map.get(key)
    if (value !== undefined) {
      this.map.delete(key)
      this.map.set(key, value)
    }
    return value
  }

  has(key: string): boolean {
    return this.map.has(key)
  }

  set(key: string, value: V): void {
    this.map.delete(key)
    this.map.set(key, value)
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value as string)
  }

  clear(): void {
    this.map.clear()
  }
}

/** The language engines the checks ask. A rejected promise counts as no answer. */
export interface AnalysisEngines {
  /** One lemma per token, in order. */
  lemmatize(lang: string, tokens: string[]): Promise<unknown>
  /** Rhyme keys per item, in order. */
  rhymeKeys(items: { word: string; lang: string }[]): Promise<unknown>
  /** Tags per word of each sentence. */
  posTag(lang: string, sentences: string[][]): Promise<unknown>
}

export const LEMMA_CACHE_LIMIT = 20000
const TAG_CACHE_LIMIT = 20000

const NO_KEYS: RhymeKeys = { consonant: null, assonant: null }
const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null)

function isTaggedWord(v: unknown): v is TaggedWord {
  if (typeof v !== 'object' || v === null) return false
  const r = v as Record<string, unknown>
  return typeof r.word === 'string' && (r.upos === null || typeof r.upos === 'string')
}

/** The answers of the language engines, cached per language and word. */
export class EngineCaches {
  private readonly lemmaCaches = new Map<string, LruCache<string>>()
  private readonly rhymeCache = new Map<string, RhymeKeys>()
  private readonly tagCaches = new Map<string, LruCache<TaggedWord[]>>()

  constructor(private readonly engines: AnalysisEngines) {}

  private lemmaCache(lang: string): LruCache<string> {
    let cache = this.lemmaCaches.get(lang)
    if (!cache) this.lemmaCaches.set(lang, (cache = new LruCache(LEMMA_CACHE_LIMIT)))
    return cache
  }

  /**
   * The lemma of every word, asking the engine only about words not cached. A missing lemma
   * or a failed call leaves the word its own lemma.
   */
  async lemmas(lang: string, words: Iterable<string>): Promise<(word: string) => string> {
    const cache = this.lemmaCache(lang)
    const wanted = [...new Set(words)]
    const missing = wanted.filter((w) => !cache.has(w))
    const known = new Map<string, string>()
    if (missing.length > 0) {
      let answer: unknown = null
      try {
        answer = await this.engines.lemmatize(lang, missing)
      } catch {
        answer = null
      }
      const list = Array.isArray(answer) ? answer : []
      missing.forEach((w, i) => {
        const lemma = typeof list[i] === 'string' && list[i] !== '' ? (list[i] as string) : w
        cache.set(w, lemma)
        known.set(w, lemma)
      })
    }
    // Reading through the cache keeps the words of this text the most recently used.
    for (const w of wanted) if (!known.has(w)) known.set(w, cache.get(w) ?? w)
    return (w) => known.get(w) ?? w
  }

  /** The rhyme keys of every word; a failed call stores no keys for the words it asked. */
  async rhymeKeys(lang: string, words: Iterable<string>): Promise<(word: string) => RhymeKeys> {
    const key = (w: string) => `${lang}:${w.toLowerCase()}`
    const missing = [...new Set([...words].map((w) => w.toLowerCase()))].filter((w) => !this.rhymeCache.has(key(w)))
    if (missing.length > 0) {
      let answer: unknown = null
      try {
        answer = await this.engines.rhymeKeys(missing.map((word) => ({ word, lang })))
      } catch {
        answer = null
      }
      const list = Array.isArray(answer) ? answer : []
      missing.forEach((w, i) => {
        const item = list[i] as Record<string, unknown> | undefined
        this.rhymeCache.set(
          key(w),
          item && typeof item === 'object'
            ? { consonant: textOrNull(item.consonant), assonant: textOrNull(item.assonant) }
            : NO_KEYS,
        )
      })
    }
    return (w) => this.rhymeCache.get(key(w)) ?? NO_KEYS
  }

  /**
   * The tags of each sentence, asking the tagger only about sentences not cached. Null when
   * the tagger failed: then nothing is marked from tags.
   */
  async sentenceTags(lang: string, sentences: string[][]): Promise<((words: string[]) => TaggedWord[] | undefined) | null> {
    let cache = this.tagCaches.get(lang)
    if (!cache) this.tagCaches.set(lang, (cache = new LruCache(TAG_CACHE_LIMIT)))
    const keyOf = (words: string[]) => words.join('\u0000')
    const seen = new Set<string>()
    const missing: string[][] = []
    for (const s of sentences) {
      const k = keyOf(s)
      if (!seen.has(k) && !cache.has(k)) missing.push(s)
      seen.add(k)
    }
    const fresh = new Map<string, TaggedWord[]>()
    if (missing.length > 0) {
      let answer: unknown
      try {
        answer = await this.engines.posTag(lang, missing)
      } catch {
        return null
      }
      if (!Array.isArray(answer)) return null
      missing.forEach((s, i) => {
        const items = Array.isArray(answer[i]) ? (answer[i] as unknown[]).filter(isTaggedWord) : []
        cache.set(keyOf(s), items)
        fresh.set(keyOf(s), items)
      })
    }
    return (words) => fresh.get(keyOf(words)) ?? cache.get(keyOf(words))
  }

  /** Forgets a language's answers of one engine (its data was installed or removed). */
  clear(engine: 'lemmatization' | 'rhyme' | 'pos', lang: string): void {
    if (engine === 'lemmatization') this.lemmaCaches.get(lang)?.clear()
    else if (engine === 'pos') this.tagCaches.get(lang)?.clear()
    else for (const k of [...this.rhymeCache.keys()]) if (k.startsWith(`${lang}:`)) this.rhymeCache.delete(k)
  }
}
