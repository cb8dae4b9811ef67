import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import PopupApp from './PopupApp.vue'
import { installErrorHooks } from './app/errorHooks'
import { useAppI18n } from './i18n'
import { createAppRouter, publishMainRouter, windowKindFromHash } from './router'
import './styles/base.css'
import './styles/analysis.css'
import './styles/writerView.css'

installErrorHooks()

const kind = windowKindFromHash(window.location.hash)
const router = createAppRouter(kind)
if (kind === 'main') publishMainRouter(router)

const app = createApp(kind === 'main' ? App : PopupApp)
app.use(createPinia())
app.use(router)
app.use(useAppI18n())
void router.isReady().then(() => app.mount('#app'))
