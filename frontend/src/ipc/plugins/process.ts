import { invoke } from '../invoke'

export const relaunch = () => invoke<void>('plugin:process|restart', {})
export const exit = (code = 0) => invoke<void>('plugin:process|exit', { code })
