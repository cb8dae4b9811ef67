// Replaces plain typing with typographic characters as the writer types (not in code).
import { Extension, type AnyExtension } from '@tiptap/core'
import { Plugin, PluginKey } from '@tiptap/pm/state'
import { smartReplacement } from './typography'

export interface SmartTypographyOptions {
  enabled(): boolean
  language(): string
}

export const smartTypographyKey = new PluginKey('smartTypography')

export function smartTypographyExtension(options: SmartTypographyOptions): AnyExtension {
  return Extension.create({
    name: 'smartTypography',
    addProseMirrorPlugins: () => [
      new Plugin({
        key: smartTypographyKey,
        props: {
          handleTextInput(view, from, to, text) {
            if (!options.enabled() || view.composing) return false
            const $from = view.state.doc.resolve(from)
            const parent = $from.parent
            if (!parent.isTextblock || parent.type.spec.code || $from.marks().some((m) => m.type.spec.code)) return false
            const start = $from.start()
            const before = view.state.doc.textBetween(start, from, '\n', '\uFFFC')
            const after = view.state.doc.textBetween(to, $from.end(), '\n', '\uFFFC')
            const r = smartReplacement(before, text, after, options.language())
            if (!r) return false
            const removeFrom = from - r.remove
            if (removeFrom < start) return false
            view.dispatch(view.state.tr.insertText(r.insert, removeFrom, to).scrollIntoView())
            return true
          },
        },
      }),
    ],
  })
}
