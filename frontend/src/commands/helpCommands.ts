// The help commands of the main window: the product tour and the manual update check.
import type { Router } from 'vue-router'
import { startTour } from '../app/tour'
import { translate } from '../i18n'
import { useAppUpdateStore } from '../stores/appUpdate'
import type { AppCommand, CommandRegistry } from './registry'

export function registerHelpCommands(registry: CommandRegistry, ctx: { router: Router }): void {
  const add = (command: Omit<AppCommand, 'title'>) =>
    registry.register({ ...command, title: () => translate(`cmd.${command.id}`) })
  add({
    id: 'app.checkForUpdates',
    category: 'app',
    run: async () => {
      await useAppUpdateStore().check()
    },
  })
  add({
    id: 'help.startTour',
    category: 'app',
    run: async () => {
      await startTour(ctx.router)
    },
  })
}
