import { describe, expect, it } from 'vitest'
import {
  actionOutcome,
  parseFrequency,
  pickRemark,
  PressTracker,
  REMARKS,
  remarkAllowed,
  routeAction,
  shownAssistantText,
} from '../../src/views/mascot/mascot'
import { createAppI18n, setCatalogueLocale, translateWith } from '../../src/i18n'

describe('mascot remarks', () => {
  it.each([
    // frequency, kind, ms since the last remark (null: none yet), shown
    ['occasional', 'doc_opened', null, false],
    ['occasional', 'snapshot_saved', null, true],
    ['occasional', 'snapshot_saved', 479_999, false],
    ['occasional', 'snapshot_saved', 480_000, true],
    ['occasional', 'idle', null, false],
    ['chatty', 'doc_opened', null, true],
    ['chatty', 'doc_opened', 119_999, false],
    ['chatty', 'whatever', 120_000, true],
    ['off', 'target_hit', null, false],
  ] as const)('%s %s after %s ms: %s', (frequency, kind, since, shown) => {
    const now = 1_000_000
    expect(remarkAllowed(frequency, kind, now, since === null ? null : now - since)).toBe(shown)
  })

  it('keeps the frequency only for known values', () => {
    expect(parseFrequency('chatty')).toBe('chatty')
    expect(parseFrequency('loud')).toBeNull()
    expect(parseFrequency(true)).toBeNull()
  })

  it('speaks the page language and falls back to the generic lines', () => {
    expect(pickRemark('idle', 'en', 0)).toBe('Still there? Sometimes the hardest part is just getting started.')
    expect(pickRemark('idle', 'es', 0)).toBe('¿Todavía por ahí? A veces lo más difícil es simplemente empezar.')
    expect(pickRemark('no_such_kind', 'en', 0.99)).toBe('Happy writing!')
    expect(pickRemark('tip', 'en', 0.999)).toBe(
      'Tip: show the reader what the character wants and fears, and tension writes itself.',
    )
    expect(REMARKS.tip).toHaveLength(7)
    for (const [kind, lines] of Object.entries(REMARKS))
      for (const [en, es] of lines) {
        expect(en, kind).not.toBe('')
        expect(es, kind).not.toBe(en)
      }
  })
})

describe('pressing the sprite', () => {
  it('a 3-pixel wobble is still a click; a 6-pixel move drags once', () => {
    const p = new PressTracker()
    p.press(100, 100, 0)
    expect(p.move(103, 97)).toBe(false)
    expect(p.release(200)).toBe(true)

    p.press(100, 100, 1000)
    expect(p.move(106, 100)).toBe(true)
    expect(p.move(140, 100)).toBe(false)
    expect(p.release(1100)).toBe(false)
  })

  it('a long press is no click', () => {
    const p = new PressTracker()
    p.press(0, 0, 0)
    expect(p.release(401)).toBe(false)
    expect(p.release(402)).toBe(false)
  })
})

describe('assistant actions in the mascot', () => {
  const t = (key: string) => `«${key}»`
  it('routes interface actions to the main window with their arguments', () => {
    expect(routeAction({ name: 'open_settings', args: { category: 'assistant' }, summary: 'Open Settings' })).toEqual({
      kind: 'navigate',
      navigate: 'settings',
      args: { category: 'assistant' },
    })
    expect(routeAction({ name: 'toggle_distraction_free', write: true })).toMatchObject({ navigate: 'distractionFree' })
    expect(routeAction({ name: 'create_snapshot', write: true })).toEqual({ kind: 'confirm' })
    expect(routeAction({ name: 'word_count', write: false })).toEqual({ kind: 'run' })
  })

  it.each([
    [{ kind: 'ok', summary: '12 words in 1 document' }, { mode: 'action-result', text: '12 words in 1 document' }],
    [{ kind: 'ok' }, { mode: 'action-result', text: 'Count words' }],
    [{ kind: 'no_project' }, { mode: 'action-error', text: '«mascot.openProjectFirst»' }],
    [{ kind: 'needs_confirmation' }, { mode: 'action-confirm', text: 'Count words' }],
    [{ kind: 'error', message: 'Open a document first.' }, { mode: 'action-error', text: 'Open a document first.' }],
    [{ kind: 'weird' }, { mode: 'action-error', text: '«mascot.somethingWrong»' }],
  ])('answer %j', (answer, outcome) => {
    expect(actionOutcome(answer, { name: 'word_count', summary: 'Count words' }, t)).toEqual(outcome)
  })
})

describe('the assistant’s texts in the interface’s language', () => {
  const i18n = createAppI18n()
  const inSpanish = (key: string, values?: Record<string, unknown>) => {
    setCatalogueLocale(i18n, 'es')
    return translateWith(i18n, key, values)
  }
  const inEnglish = (key: string, values?: Record<string, unknown>) => {
    setCatalogueLocale(i18n, 'en')
    return translateWith(i18n, key, values)
  }
  it.each([
    // what came, shown in Spanish, shown in English
    ['Open Settings', 'Abrir Ajustes', 'Open Settings'],
    ['Save a snapshot of the current document', 'Guardar una instantánea del documento actual', 'Save a snapshot of the current document'],
    ['Open compile panel (EPUB)', 'Abrir el panel de compilación (EPUB)', 'Open the compile panel (EPUB)'],
    // Already in the writer's language, or no label at all: as it came.
    ['Abrir el panel de estadísticas', 'Abrir el panel de estadísticas', 'Abrir el panel de estadísticas'],
    ['Open Settings, then Appearance.', 'Open Settings, then Appearance.', 'Open Settings, then Appearance.'],
    ['constructor', 'constructor', 'constructor'],
  ])('%j', (came, spanish, english) => {
    expect(shownAssistantText(came, inSpanish)).toBe(spanish)
    expect(shownAssistantText(came, inEnglish)).toBe(english)
  })
})
