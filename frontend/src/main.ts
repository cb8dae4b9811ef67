import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import PopupApp from './PopupApp.vue'
import { installErrorHooks } from './app/errorHooks'
import { useAppI18n } from './i18n'
import { useRecentProjectsStore } from './stores/recentProjects'
import { useSettingsStore } from './stores/settings'
import { createAppRouter, publishMainRouter, windowKindFromHash } from './router'
import './styles/base.css'
import './styles/analysis.css'
import './styles/writerView.css'

// The page's own start-up phases, read by the start-up benchmark.
performance.mark('vantrel:script')
installErrorHooks()

const kind = windowKindFromHash(window.location.hash)
const router = createAppRouter(kind)
if (kind === 'main') publishMainRouter(router)

const app = createApp(kind === 'main' ? App : PopupApp)
const pinia = createPinia()
app.use(pinia)
// The home view's list is asked for first, ahead of the rest of the window's start-up.
if (kind === 'main') void useRecentProjectsStore(pinia).load()
app.use(router)
app.use(useAppI18n())
// The page shows itself once it knows the writer's language, so that no window opens in English
// and turns into the writer's language a moment later. (Loading the preferences never fails: a
// file that cannot be read leaves the defaults.)
void Promise.all([router.isReady(), useSettingsStore(pinia).load()]).then(() => {
  app.mount('#app')
  performance.mark('vantrel:mounted')
})
