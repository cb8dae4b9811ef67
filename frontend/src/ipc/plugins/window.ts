import { invoke } from '../invoke'

// Each call acts on the window whose page makes it.
const call = <T = void>(command: string, args: Record<string, unknown> = {}) =>
  invoke<T>(`plugin:window|${command}`, args)

export const appWindow = {
  close: () => call('close'),
  setTitle: (title: string) => call('set_title', { title }),
  setFullscreen: (fullscreen: boolean) => call('set_fullscreen', { fullscreen }),
  isFullscreen: () => call<boolean>('is_fullscreen'),
  minimize: () => call('minimize'),
  toggleMaximize: () => call('toggle_maximize'),
  startDragging: () => call('start_dragging'),
  setFocus: () => call('set_focus'),
  show: () => call('show'),
  hide: () => call('hide'),
}
