import { invoke } from '../invoke'

// The settings-store plugin: one in-memory store per file in the application data
// folder, shared with the native side and saved shortly after each change.

const call = <T>(command: string, args: Record<string, unknown>) => invoke<T>(`plugin:store|${command}`, args)

export class Store {
  private constructor(readonly path: string) {}

  /** Opens (or creates) the store bound to `path`, a file name in the application data folder. */
  static async load(path: string): Promise<Store> {
    await call('load', { path })
    return new Store(path)
  }

  /** The value under `key`, or undefined when the key is absent. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const value = await call<T | null>('get', { path: this.path, key })
    return value === null ? undefined : value
  }
  set(key: string, value: unknown): Promise<void> {
    return call('set', { path: this.path, key, value })
  }
  has(key: string): Promise<boolean> {
    return call('has', { path: this.path, key })
  }
  delete(key: string): Promise<boolean> {
    return call('delete', { path: this.path, key })
  }
  clear(): Promise<void> {
    return call('clear', { path: this.path })
  }
  keys(): Promise<string[]> {
    return call('keys', { path: this.path })
  }
  entries<T = unknown>(): Promise<[string, T][]> {
    return call('entries', { path: this.path })
  }
  /** Writes the store to its file now. */
  save(): Promise<void> {
    return call('save', { path: this.path })
  }
  /** Replaces the in-memory store with the file's content. */
  reload(): Promise<void> {
    return call('reload', { path: this.path })
  }
}
