import { invoke } from '../invoke'

/** Opens an https address in the system browser (other schemes are refused natively). */
export const openUrl = (url: string) => invoke<void>('plugin:opener|open_url', { url })
/** Opens a file with its default application. */
export const openPath = (path: string) => invoke<void>('plugin:opener|open_path', { path })
/** Shows the file in the file manager. */
export const revealItemInDir = (path: string) => invoke<void>('plugin:opener|reveal_item_in_dir', { path })
