import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import PopupApp from './PopupApp.vue'
import { installErrorHooks } from './app/errorHooks'
import { useAppI18n } from './i18n'
import { useRecentProjectsStore } from './stores/recentProjects'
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
void router.isReady().then(() => {
  app.mount('#app')
  performance.mark('vantrel:mounted')
})
