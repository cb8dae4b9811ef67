import { afterEach, describe, expect, it } from 'vitest'
import { createApp, defineComponent, h, nextTick, ref } from 'vue'
import { useDialogFocus } from '../../src/components/common/dialogFocus'

// A dialog as the window's are built: shown while `open` is set, with a field and a list that
// answers Escape itself.
const open = ref(false)
let closes = 0
const Dialog = defineComponent({
  setup() {
    const dialogEl = ref<HTMLElement | null>(null)
    const close = () => {
      closes++
      open.value = false
    }
    useDialogFocus({ open: () => open.value, dialog: dialogEl, close })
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
