import { invoke } from '../invoke'

/** A signed update offered by the update manifest. */
export interface UpdateInfo {
  version: string
  currentVersion?: string
  date?: string | null
  body?: string | null
}

/** The update on offer, or null when this version is current. */
export const check = () => invoke<UpdateInfo | null>('plugin:updater|check', {})
/** Downloads, verifies and installs the update found by `check`. */
export const downloadAndInstall = () => invoke<void>('plugin:updater|download_and_install', {})
