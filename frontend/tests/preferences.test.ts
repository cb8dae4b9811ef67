import { describe, expect, it } from 'vitest'
import { DEFAULT_TOOLBAR } from '../src/commands/ids'
import { acceptStored, readPreferences, type PreferenceKey } from '../src/model/preferences'

const reader = (stored: Record<string, unknown>) => async (key: string) => stored[key]

describe('preference values at load', () => {
  it.each<[PreferenceKey, unknown, unknown]>([
    ['readAloud.rate', 5, 2],
    ['readAloud.rate', 0.1, 0.5],
    ['readAloud.rate', 1.25, 1.25],
    ['readAloud.rate', '1.5', 1],
    ['assistant.autoIndex.debounceSeconds', 3, 10],
    ['assistant.autoIndex.debounceSeconds', 9999, 600],
    ['grammarEngine', 'qwen3', 'languagetool'],
    ['grammarEngine', 'other', 'languagetool'],
    ['dfBackgroundKind', 'video', 'video'],
    ['dfBackgroundKind', 'gif', 'none'],
    ['rhymeMode', 'ambos', 'ambos'],
    ['rhymeMode', 'Ambos', 'consonante'],
    ['repetitionDistance', 0, 10],
    ['repetitionDistance', -3, 10],
    ['rhymeDistance', 4, 4],
    ['rhymeMinTailLength', 0, 0],
    ['rhymeMinTailLength', -1, 1],
    ['didYouKnowNextTipIndex', 40, 40],
    ['commentAuthor', '   ', 'You'],
    ['commentAuthor', 'Ana', 'Ana'],
    ['locale', '', 'system'],
    ['locale', 'es', 'es'],
    ['canvasTheme', '', 'white'],
    ['grammarEnabled', 'true', false],
    ['smartTypographyEnabled', false, false],
    ['smartTypographyEnabled', null, true],
    ['readAloud.voices', ['a'], {}],
    ['readAloud.voices', { en: 'x' }, { en: 'x' }],
    ['ambientSounds.favorites', 'rain', []],
    ['backups.intervalMinutes', 15, 15],
    ['dfPageOpacity', 'half', 1],
    ['lastSeenVersion', 3, ''],
  ])('%s stored as %j loads as %j', (key, stored, expected) => {
    expect(acceptStored(key, stored)).toEqual(expected)
  })

  it.each([
    ['drops ids that are no longer commands', ['editor.bold', 'editor.sparkle', 'editor.italic']],
    ['appends the alignment and read-aloud commands when missing', ['editor.bold']],
  ])('toolbar: %s', (_label, stored) => {
    expect(acceptStored('toolbarCommands', stored)).toEqual([
      ...stored.filter((id) => id !== 'editor.sparkle'),
      'editor.alignLeft',
      'editor.alignCenter',
      'editor.alignRight',
      'editor.alignJustify',
      'editor.readAloud',
    ])
  })

  it('toolbar: keeps a complete saved order, and an empty list gives the default toolbar', () => {
    const saved = ['editor.readAloud', 'editor.alignJustify', 'editor.alignRight', 'editor.alignCenter', 'editor.alignLeft']
    expect(acceptStored('toolbarCommands', saved)).toEqual(saved)
    expect(acceptStored('toolbarCommands', [])).toEqual(DEFAULT_TOOLBAR)
  })

  it.each([
    ['dark', 'system-dark'],
    ['light', 'system-light'],
    ['sepia', 'system'],
    [undefined, 'system'],
  ])('chromeTheme absent, older theme %j, loads as %s', async (theme, expected) => {
    const prefs = await readPreferences(reader({ theme }))
    expect(prefs.chromeTheme).toBe(expected)
  })

  it('a stored chromeTheme wins over the older theme key, an empty one gives the default', async () => {
    expect((await readPreferences(reader({ chromeTheme: 'ink', theme: 'dark' }))).chromeTheme).toBe('ink')
    expect((await readPreferences(reader({ chromeTheme: '', theme: 'dark' }))).chromeTheme).toBe('system')
  })
})
