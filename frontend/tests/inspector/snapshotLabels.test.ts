import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { defaultMessages as messages } from '../../src/i18n'
import { snapshotLabelText } from '../../src/components/inspector/snapshotLabels'
import { formatStoredTime } from '../../src/components/inspector/times'

// The application's own snapshot labels are said in the interface's words and the writer's date
// format; what a writer typed stays as it is, even when it reads like one of them.

function translator(locale: 'en' | 'es') {
  const i18n = createI18n({ legacy: false, locale, messages })
  return (key: string, values?: Record<string, unknown>) => i18n.global.t(key, values ?? {})
}

describe('snapshot labels', () => {
  const at = '2026-12-19T07:42:40'
  it.each([
    ['en', `Before rollback to ${at}`, `Before restoring the snapshot of ${formatStoredTime(at, 'en')}`],
    ['es', `Before rollback to ${at}`, `Antes de restaurar la instantánea del ${formatStoredTime(at, 'es')}`],
    ['en', 'Before automatic merge (your edit)', 'Before an automatic merge (your edit)'],
    ['es', 'Before automatic merge (incoming)', 'Antes de una fusión automática (la versión recibida)'],
    ['es', 'Before renaming tag "hero" to "villain"', 'Antes de cambiar el nombre de la etiqueta «hero» a «villain»'],
    ['en', 'Before Story Agent edit', 'Before an edit by Story Agent'],
    ['en', 'Chapter as sent to the editor', 'Chapter as sent to the editor'],
  ] as const)('%s: %s', (locale, stored, shown) => {
    expect(snapshotLabelText(stored, 'pre-rollback', translator(locale), locale)).toBe(shown)
  })

  it('leaves a label the writer typed as it is', () => {
    expect(snapshotLabelText(`Before rollback to ${at}`, 'manual', translator('es'), 'es')).toBe(`Before rollback to ${at}`)
    expect(snapshotLabelText('Before big edit', 'auto', translator('en'), 'en')).toBe('Before big edit')
  })
})
