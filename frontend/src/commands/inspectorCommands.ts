// The commands of the inspector and of backups: showing the inspector, adding a comment on the
// selection, and backing the project up now.
import type { Router } from 'vue-router'
import { canAddComment, startComment } from '../components/inspector/inspector'
import { translate } from '../i18n'
import { useBackupsStore } from '../stores/backups'
import { useUiStore } from '../stores/ui'
import type { AppCommand, CommandRegistry } from './registry'

export function registerInspectorCommands(registry: CommandRegistry, ctx: { router: Router }): void {
  const ui = useUiStore()
  const projectShown = () => ctx.router.currentRoute.value.name === 'project'
  const add = (command: Omit<AppCommand, 'title'>) =>
    registry.register({ ...command, title: () => translate(`cmd.${command.id}`) })

  add({
    id: 'view.toggleInspector',
    category: 'view',
    keybinding: 'Mod+M',
    enabled: projectShown,
    isActive: () => ui.inspectorOpen,
    run: () => {
      ui.inspectorOpen = !ui.inspectorOpen
    },
  })
  add({
    id: 'editor.addComment',
    category: 'editor',
    keybinding: 'Mod+Shift+M',
    enabled: () => projectShown() && canAddComment(),
    run: () => {
      startComment()
    },
  })
  add({
    id: 'app.backupNow',
    category: 'app',
    enabled: projectShown,
    run: async () => {
      // The backup is made where its outcome shows: the settings' list of backups.
      ui.openSettings('snapshots')
      await useBackupsStore().backUpNow()
    },
  })
}
