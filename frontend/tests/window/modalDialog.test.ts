import { afterEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, ref, type App } from 'vue'
import ModalDialog from '../../src/components/common/ModalDialog.vue'

// The shell every modal dialog of the window is built on: how it closes, where it sits, and
// what the box carries.

let app: App | null = null
let closes = 0
const open = ref(false)

async function show(props: Record<string, unknown> = {}) {
  const host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp({
    render: () =>
      h(
        ModalDialog,
        {
          open: open.value,
          labelledby: 'title',
          'data-testid': 'box',
          onClose: () => {
            closes++
            open.value = false
          },
          ...props,
        },
        () => [h('h2', { id: 'title' }, 'Title'), h('button', { class: 'first' }), h('button', { autofocus: true })],
      ),
  })
  app.mount(host)
  open.value = true
  await nextTick()
  await nextTick()
  return {
    backdrop: document.querySelector<HTMLElement>('.modal-backdrop')!,
    box: document.querySelector<HTMLElement>('[data-testid="box"]')!,
    host,
  }
}

const mouse = (el: Element, type: 'mousedown' | 'click') => el.dispatchEvent(new MouseEvent(type, { bubbles: true }))

afterEach(() => {
  app?.unmount()
  app = null
  open.value = false
  closes = 0
  document.body.innerHTML = ''
})

describe('a modal dialog', () => {
  it('is a labelled modal box that takes the focus on its marked field', async () => {
    const { box } = await show({ role: 'alertdialog', 'aria-describedby': 'text' })
    expect([box.getAttribute('role'), box.getAttribute('aria-modal'), box.getAttribute('aria-labelledby')]).toEqual([
      'alertdialog',
      'true',
      'title',
    ])
    expect(box.getAttribute('aria-describedby')).toBe('text')
    expect(document.activeElement).toBe(box.querySelector('[autofocus]'))
  })

  it('closes on Escape inside it and gives the focus back', async () => {
    const behind = document.createElement('button')
    document.body.appendChild(behind)
    behind.focus()
    const { box } = await show()
    box.querySelector('.first')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await nextTick()
    await nextTick()
    expect(closes).toBe(1)
    expect(document.querySelector('.modal-backdrop')).toBeNull()
    expect(document.activeElement).toBe(behind)
  })

  // What each way of closing on the backdrop answers to: a press, a whole click, or nothing; a
  // press or click inside the box never closes it.
  it.each([
    ['press', 'mousedown', 1],
    ['press', 'click', 0],
    ['click', 'click', 1],
    ['click', 'mousedown', 0],
    ['none', 'mousedown', 0],
    ['none', 'click', 0],
  ] as const)('closing on the backdrop by %s: a %s there closes %i time(s)', async (backdropCloses, type, expected) => {
    const { backdrop, box } = await show({ backdropCloses })
    mouse(box, type)
    expect(closes).toBe(0)
    mouse(backdrop, type)
    expect(closes).toBe(expected)
  })

  it('sits at its layer and top, inside its parent unless teleported to the body', async () => {
    const inline = await show({ layer: 950, top: '8vh' })
    expect(inline.host.contains(inline.backdrop)).toBe(true)
    expect([inline.backdrop.style.zIndex, inline.backdrop.style.paddingTop, inline.backdrop.style.alignItems]).toEqual([
      '950',
      '8vh',
      'flex-start',
    ])
    app!.unmount()
    open.value = false
    const moved = await show({ teleport: true })
    expect(moved.host.contains(moved.backdrop)).toBe(false)
    expect(moved.backdrop.parentElement).toBe(document.body)
  })
})
