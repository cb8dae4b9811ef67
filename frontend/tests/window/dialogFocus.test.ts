import { afterEach, describe, expect, it } from 'vitest'
import { createApp, defineComponent, h, nextTick, ref } from 'vue'
import { useDialogFocus, type DialogFocus } from '../../src/components/common/dialogFocus'

// A dialog as the window's are built: shown while `open` is set, with a field and a list that
// answers Escape itself.
const open = ref(false)
let closes = 0
let options: Pick<DialogFocus, 'escapeFirst' | 'returnFocus'> = {}
const Dialog = defineComponent({
  setup() {
    const dialogEl = ref<HTMLElement | null>(null)
    const close = () => {
      closes++
      open.value = false
    }
    useDialogFocus({ open: () => open.value, dialog: dialogEl, close, ...options })
    return () =>
      open.value
        ? h('div', { class: 'backdrop' }, [
            h('div', { ref: dialogEl, role: 'dialog', tabindex: '-1' }, [
              h('input', { class: 'field' }),
              h('select', {
                class: 'own',
                onKeydown: (e: KeyboardEvent) => {
                  if (e.key === 'Escape') e.preventDefault()
                },
              }),
            ]),
          ])
        : null
  },
})

const escape = (target: Element) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))

afterEach(() => {
  open.value = false
  closes = 0
  options = {}
  document.body.innerHTML = ''
})

async function opened() {
  const behind = document.createElement('button')
  document.body.appendChild(behind)
  behind.focus()
  const host = document.createElement('div')
  document.body.appendChild(host)
  const wrapper = createApp(Dialog)
  wrapper.mount(host)
  open.value = true
  await nextTick()
  await nextTick()
  return { behind, wrapper, dialog: document.querySelector<HTMLElement>('[role="dialog"]')! }
}

describe('the focus of a dialog', () => {
  it('moves into the dialog when it opens and goes back when it closes', async () => {
    const { behind, dialog, wrapper } = await opened()
    expect(document.activeElement).toBe(dialog)
    escape(dialog)
    await nextTick()
    expect(open.value).toBe(false)
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(document.activeElement).toBe(behind)
    wrapper.unmount()
  })

  it.each([
    ['the dialog itself', '[role="dialog"]'],
    ['a field inside it', '.field'],
  ])('Escape with the focus on %s closes it', async (_, selector) => {
    const { wrapper } = await opened()
    const target = document.querySelector<HTMLElement>(selector)!
    target.focus()
    escape(target)
    expect([closes, open.value]).toEqual([1, false])
    wrapper.unmount()
  })

  it('leaves open a dialog whose own list took the key, and ignores Escape outside it', async () => {
    const { behind, wrapper } = await opened()
    escape(document.querySelector('.own')!)
    escape(document.querySelector('.backdrop')!)
    escape(behind)
    expect([closes, open.value]).toEqual([0, true])
    wrapper.unmount()
  })
})

describe('a dialog that takes Escape first or always gives the focus back', () => {
  it('closes on Escape pressed anywhere, before its own list or the window see the key', async () => {
    options = { escapeFirst: true }
    const seen: string[] = []
    const onWindow = (e: KeyboardEvent) => seen.push(e.key)
    window.addEventListener('keydown', onWindow)
    const { behind, wrapper } = await opened()
    escape(behind)
    expect([closes, open.value, seen]).toEqual([1, false, []])
    open.value = true
    await nextTick()
    await nextTick()
    escape(document.querySelector('.own')!)
    expect([closes, open.value, seen]).toEqual([2, false, []])
    // Closed, it leaves the key alone.
    await nextTick()
    escape(behind)
    expect([closes, seen]).toEqual([2, ['Escape']])
    window.removeEventListener('keydown', onWindow)
    wrapper.unmount()
  })

  it.each([
    { returnFocus: 'held' as const, back: false },
    { returnFocus: 'always' as const, back: true },
    { returnFocus: 'none' as const, back: false },
  ])('with returnFocus $returnFocus, a focus moved out of the dialog goes back on close: $back', async ({ returnFocus, back }) => {
    options = { returnFocus }
    const { behind, wrapper } = await opened()
    const elsewhere = document.createElement('input')
    document.body.appendChild(elsewhere)
    elsewhere.focus()
    open.value = false
    await nextTick()
    expect(document.activeElement).toBe(back ? behind : elsewhere)
    wrapper.unmount()
  })

  it('with returnFocus none, a focus the dialog held stays where closing leaves it', async () => {
    options = { returnFocus: 'none' }
    const { behind, dialog, wrapper } = await opened()
    escape(dialog)
    await nextTick()
    expect(open.value).toBe(false)
    expect(document.activeElement).not.toBe(behind)
    wrapper.unmount()
  })
})
