import { describe, expect, it, vi } from 'vitest'
import { CommandDispatcher } from '../src/commands/dispatch'
import { matchesKeybinding, type KeyPress } from '../src/commands/keybinding'
import { CommandRegistry, searchCommands, type AppCommand } from '../src/commands/registry'

const command = (id: string, extra: Partial<AppCommand> = {}): AppCommand => ({
  id,
  title: () => id,
  category: 'app',
  run: () => {},
  ...extra,
})

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
})

describe('registry', () => {
  it('registering an id again replaces the entry in its place', () => {
    const registry = new CommandRegistry()
    registry.register(command('a'))
    registry.register(command('b'))
    registry.register(command('a', { title: () => 'A2' }))
    expect(registry.list().map((c) => c.id)).toEqual(['a', 'b'])
    expect(registry.get('a')!.title()).toBe('A2')
    expect(registry.get('A')).toBeUndefined()
  })
})

describe('palette search', () => {
  const titles = ['Close project', 'Command palette', 'Compile', 'Toggle inspector', 'Import', 'Statistics']
  const commands = titles.map((t) => command(t, { title: () => t }))
  const search = (q: string) => searchCommands(commands, q, 'en').map((c) => c.title())

  it.each([
    ['', titles],
    ['com', ['Command palette', 'Compile']],
    ['CO', ['Command palette', 'Compile', 'Close project', 'Toggle inspector']],
    ['insp', ['Toggle inspector']],
    ['port', ['Import']],
    ['cp', ['Close project', 'Command palette', 'Compile']],
    ['stats', ['Statistics']],
    ['zz', []],
  ])('query %j', (query, expected) => {
    expect(search(query)).toEqual(expected)
  })

  it('orders ties by title in the interface locale', () => {
    const es = ['Zapato', 'Árbol', 'Ola'].map((t) => command(t, { title: () => t }))
    expect(searchCommands(es, 'o', 'es').map((c) => c.title())).toEqual(['Ola', 'Árbol', 'Zapato'])
  })
})

describe('keybinding match', () => {
  it.each<[string, KeyPress, boolean]>([
    ['Mod+P', press('p', { ctrlKey: true }), true],
    ['Mod+P', press('p', { metaKey: true }), true],
    ['Mod+P', press('p'), false],
    ['Mod+P', press('P', { ctrlKey: true }), true],
    ['Mod+Shift+E', press('E', { ctrlKey: true, shiftKey: true }), true],
    ['Mod+Shift+E', press('e', { ctrlKey: true }), false],
    ['Mod+M', press('M', { ctrlKey: true, shiftKey: true }), false],
    ['Mod+M', press('m', { ctrlKey: true, altKey: true }), false],
    ['Mod+M', press('m', { ctrlKey: true, metaKey: true }), true],
    ['Mod+=', press('=', { ctrlKey: true, shiftKey: true }), true],
    ['Mod+-', press('-', { ctrlKey: true }), true],
    ['Mod+,', press(',', { ctrlKey: true }), true],
    ['Ctrl+Meta+F', press('f', { ctrlKey: true, metaKey: true }), true],
    ['Ctrl+Meta+F', press('f', { ctrlKey: true }), false],
  ])('%s against %j', (binding, keyPress, expected) => {
    expect(matchesKeybinding(binding, keyPress)).toBe(expected)
  })
})

describe('dispatch', () => {
  function setup(projectShown = true) {
    const ran: string[] = []
    let now = 0
    const registry = new CommandRegistry()
    const add = (id: string, keybinding: string, enabled?: () => boolean) =>
      registry.register(command(id, { keybinding, enabled, run: (source) => void ran.push(`${id}:${source}`) }))
    add('view.toggleInspector', 'Mod+M')
    add('app.compile', 'Mod+Shift+E', () => projectShown)
    add('editor.addComment', 'Mod+Shift+M')
    add('editor.alignCenter', 'Mod+Shift+E')
    const dispatcher = new CommandDispatcher(registry, { now: () => now })
    return { ran, dispatcher, advance: (ms: number) => (now += ms) }
  }

  const keydown = (key: string, init: KeyboardEventInit) =>
    new KeyboardEvent('keydown', { key, cancelable: true, ...init })

  it('Mod+Shift+E opens the compile dialog on the project route and aligns elsewhere', () => {
    for (const [projectShown, expected] of [
      [true, 'app.compile:key'],
      [false, 'editor.alignCenter:key'],
    ] as const) {
      const { ran, dispatcher } = setup(projectShown)
      const event = keydown('E', { ctrlKey: true, shiftKey: true })
      dispatcher.handleKeydown(event)
      expect(ran).toEqual([expected])
      expect(event.defaultPrevented).toBe(true)
    }
  })

  it('Mod+Shift+M adds a comment rather than toggling the inspector', () => {
    const { ran, dispatcher } = setup()
    dispatcher.handleKeydown(keydown('M', { ctrlKey: true, shiftKey: true }))
    expect(ran).toEqual(['editor.addComment:key'])
  })

  it('leaves key presses without a command alone', () => {
    const { ran, dispatcher } = setup()
    const event = keydown('k', { ctrlKey: true })
    dispatcher.handleKeydown(event)
    expect(ran).toEqual([])
    expect(event.defaultPrevented).toBe(false)
  })

  it('runs a native accelerator that arrives as key press and menu click once', () => {
    const { ran, dispatcher, advance } = setup()
    dispatcher.handleKeydown(keydown('m', { ctrlKey: true }))
    advance(120)
    dispatcher.handleMenuInvoke('view.toggleInspector')
    expect(ran).toEqual(['view.toggleInspector:key'])
  })

  it.each([
    ['another source 299 ms later is skipped', 'menu', 299, 1],
    ['another source 300 ms later runs', 'menu', 300, 2],
    ['the same source again runs', 'key', 10, 2],
  ] as const)('%s', (_label, secondSource, gap, runs) => {
    const { ran, dispatcher, advance } = setup()
    dispatcher.runDeduplicated('view.toggleInspector', 'key')
    advance(gap)
    dispatcher.runDeduplicated('view.toggleInspector', secondSource)
    expect(ran).toHaveLength(runs)
  })

  it('records skipped attempts too', () => {
    const { ran, dispatcher, advance } = setup()
    dispatcher.runDeduplicated('view.toggleInspector', 'key')
    advance(200)
    dispatcher.runDeduplicated('view.toggleInspector', 'menu')
    advance(200)
    dispatcher.runDeduplicated('view.toggleInspector', 'key')
    expect(ran).toEqual(['view.toggleInspector:key'])
  })

  it('menu-invoke runs only registered, enabled commands', () => {
    const { ran, dispatcher } = setup(false)
    dispatcher.handleMenuInvoke('app.compile')
    dispatcher.handleMenuInvoke('no.such')
    dispatcher.handleMenuInvoke(42)
    expect(ran).toEqual([])
  })

  it('copy and paste run the binder commands only when they are enabled', () => {
    const ran: string[] = []
    let treeFocused = false
    const registry = new CommandRegistry()
    registry.register(command('binder.copy', { enabled: () => treeFocused, run: () => void ran.push('copy') }))
    const dispatcher = new CommandDispatcher(registry)
    const uninstall = dispatcher.install(window)
    const copy = () => {
      const e = new Event('copy', { cancelable: true })
      document.body.dispatchEvent(e)
      return e.defaultPrevented
    }
    const paste = new Event('paste', { cancelable: true })
    expect(copy()).toBe(false)
    treeFocused = true
    expect(copy()).toBe(true)
    document.body.dispatchEvent(paste)
    expect(paste.defaultPrevented).toBe(false)
    uninstall()
    expect(copy()).toBe(false)
    expect(ran).toEqual(['copy'])
  })

  it('a failing command is reported, not thrown', async () => {
    const onError = vi.fn()
    const registry = new CommandRegistry()
    registry.register(command('x', { run: async () => Promise.reject(new Error('nope')) }))
    new CommandDispatcher(registry, { onError }).runDeduplicated('x', 'palette')
    await new Promise((r) => setTimeout(r, 0))
    expect(onError).toHaveBeenCalledWith('x', expect.objectContaining({ message: 'nope' }))
  })
})
