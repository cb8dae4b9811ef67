import { invoke } from '../invoke'

// The one folder the page asks the native side for: the application data folder.
const APP_DATA = 14

let appData: Promise<string> | null = null

/** The application data folder (asked once per page; a failed answer is asked again next time). */
export function appDataDir(): Promise<string> {
  appData ??= invoke<string>('plugin:path|resolve_directory', { directory: APP_DATA }).catch((err) => {
    appData = null
    throw err
  })
  return appData
}
