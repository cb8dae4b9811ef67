import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import type { Router } from 'vue-router'
import { openProjectAt } from '../../src/app/projects'
import SetAsideNotice from '../../src/components/project/SetAsideNotice.vue'
import { ensureProjectOpen } from '../../src/components/project/projectSession'
import { dismissSetAside, setAsideNotice } from '../../src/components/project/setAside'
import { useAppI18n } from '../../src/i18n'
import { installFakeBridge, removeBridge, settle, type FakeBridge } from '../support/fakeBridge'

// The notice that tells the writer which damaged project files the open kept aside.

const ROOT = '/books/Winter.vantrel'
const SET_ASIDE = [
  { what: 'settings', kept: `${ROOT}/settings.json.unreadable-20261219T103000Z` },
  { what: 'binder', kept: `${ROOT}/project.json.unreadable-20261219T103000Z` },
  { what: 'snapshots', kept: `${ROOT}/.vantrel/snapshots/manifest-AB12CD34.json.unreadable-20261219T103000Z` },
]

let bridge: FakeBridge
let mounted: VueApp | null = null

function mountNotice(root: string, locale = 'en'): HTMLElement {
  const i18n = useAppI18n()
  i18n.global.locale.value = locale
  const app = createApp(SetAsideNotice, { root })
  app.use(i18n)
  const el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  mounted = app
  return el
}

beforeEach(() => {
  setActivePinia(createPinia())
  bridge = installFakeBridge()
  dismissSetAside()
})

afterEach(() => {
  mounted?.unmount()
  mounted = null
  document.body.innerHTML = ''
  removeBridge()
})

describe('files the open kept aside', () => {
  it('are named with their kept copies after an open from the projects list, until dismissed', async () => {
    bridge.on('open_project_cmd', () => ({ root: ROOT, name: 'Winter', set_aside: SET_ASIDE }))
    const router = { push: async () => undefined } as unknown as Router
    await openProjectAt(router, ROOT)
    await settle(5)

    const el = mountNotice(ROOT)
    await nextTick()
    const items = [...el.querySelectorAll('[data-testid="set-aside-notice"] li')].map((li) => li.textContent ?? '')
    expect(items).toHaveLength(3)
    expect(items[0]).toContain('opened with default settings')
    expect(items[1]).toContain('custom order was lost')
    expect(items[2]).toContain('rebuilt from the snapshot files')
    SET_ASIDE.forEach((file, i) => expect(items[i]).toContain(file.kept))

    el.querySelector<HTMLButtonElement>('.set-aside-close')!.click()
    await nextTick()
    expect(el.querySelector('[data-testid="set-aside-notice"]')).toBeNull()
    expect(setAsideNotice.files).toEqual([])
  })

  it('come from an open of a page loaded on the project, speak Spanish, and stay with their project', async () => {
    bridge.on('list_binder', () => {
      throw { kind: 'internal', message: 'No project open' }
    })
    bridge.on('open_project_cmd', () => ({ root: ROOT, name: 'Winter', set_aside: SET_ASIDE.slice(1, 2) }))
    await ensureProjectOpen(ROOT)

    const other = mountNotice('/books/Other.vantrel')
    await nextTick()
    expect(other.querySelector('[data-testid="set-aside-notice"]')).toBeNull()
    mounted?.unmount()

    const el = mountNotice(ROOT, 'es')
    await nextTick()
    const text = el.querySelector('[data-testid="set-aside-notice"]')?.textContent ?? ''
    expect(text).toContain('se ha perdido su orden personalizado')
    expect(text).toContain(SET_ASIDE[1].kept)
  })

  it('leave no notice when the open kept nothing aside', async () => {
    bridge.on('open_project_cmd', () => ({ root: ROOT, name: 'Winter' }))
    await openProjectAt({ push: async () => undefined } as unknown as Router, ROOT)
    const el = mountNotice(ROOT)
    await nextTick()
    expect(el.querySelector('[data-testid="set-aside-notice"]')).toBeNull()
  })
})
