import type { Router } from 'vue-router'
import { copyInTree, openContinuous, pasteInTree } from '../components/binder/binderActions'
import { translate } from '../i18n'
import { useNodeClipboardStore } from '../stores/nodeClipboard'
import { useProjectMetaStore } from '../stores/projectMeta'
import { useTabsStore } from '../stores/tabs'
import type { TreeScope } from '../stores/tree'
import type { AppCommand, CommandRegistry } from './registry'

// The commands of the project view: opening a continuous view, splitting and joining the
// editor panes, and copying and pasting binder nodes.

export interface ViewCommandContext {
  router: Router
}

/** The tree (binder or story bible) that holds the keyboard focus, outside any text field. */
export function focusedTreeScope(active: Element | null = document.activeElement): TreeScope | null {
  if (!active) return null
  if (active.closest('input, textarea, select, [contenteditable="true"], [contenteditable=""]')) return null
  const scope = active.closest('[data-tree-scope]')?.getAttribute('data-tree-scope')
  return scope === 'manuscript' || scope === 'bible' ? scope : null
}

export function registerViewCommands(registry: CommandRegistry, ctx: ViewCommandContext): void {
  const { router } = ctx
  const tabs = useTabsStore()
  const clipboard = useNodeClipboardStore()
  const projectMeta = useProjectMetaStore()
  const projectShown = () => router.currentRoute.value.name === 'project'
  const add = (command: Omit<AppCommand, 'title'>) =>
    registry.register({ ...command, title: () => translate(`cmd.${command.id}`) })

  add({
    id: 'view.openContinuous',
    category: 'view',
    keybinding: 'Mod+Shift+C',
    enabled: projectShown,
    run: () => {
      openContinuous()
    },
  })
  add({
    id: 'view.toggleHideChrome',
    category: 'view',
    keybinding: 'Mod+Shift+D',
    enabled: () => projectShown() && projectMeta.loaded,
    isActive: () => projectMeta.meta.writing_mode.distraction_free,
    run: async () => {
      await projectMeta.toggleDistractionFree()
    },
  })
  add({
    id: 'view.splitHorizontal',
    category: 'view',
    enabled: () => projectShown() && !tabs.isSplit,
    run: () => tabs.split('h'),
  })
  add({
    id: 'view.splitVertical',
    category: 'view',
    enabled: () => projectShown() && !tabs.isSplit,
    run: () => tabs.split('v'),
  })
  add({
    id: 'view.unsplit',
    category: 'view',
    enabled: () => projectShown() && tabs.isSplit,
    run: () => tabs.unsplit(),
  })
  add({
    id: 'binder.copy',
    category: 'binder',
    keybinding: 'Mod+C',
    enabled: () => projectShown() && focusedTreeScope() === 'manuscript',
    run: () => {
      const scope = focusedTreeScope()
      if (scope) copyInTree(scope)
    },
  })
  add({
    id: 'binder.paste',
    category: 'binder',
    keybinding: 'Mod+V',
    enabled: () => {
      const scope = focusedTreeScope()
      return projectShown() && scope !== null && clipboard.content?.scope === scope
    },
    run: async () => {
      const scope = focusedTreeScope()
      if (scope) await pasteInTree(scope)
    },
  })
}
