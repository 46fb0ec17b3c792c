import { createApp } from 'vue'
import { ElButton, ElCard } from 'element-plus'
import 'element-plus/theme-chalk/base.css'
import 'element-plus/theme-chalk/el-button.css'
import 'element-plus/theme-chalk/el-card.css'
import './styles/global.css'
import './styles/tool-view.css'
import App from './App.vue'
import { router } from './router.js'

// The dark values apply while the root's data-color-scheme says "dark". The
// program sets it before any of the page's scripts run and again whenever the
// desktop's scheme changes; where it has not (the page in a browser), the
// browser's own preference decides, followed as it changes.
const root = document.documentElement
if (!root.hasAttribute('data-color-scheme') && typeof window.matchMedia === 'function') {
  const dark = window.matchMedia('(prefers-color-scheme: dark)')
  const follow = () => root.setAttribute('data-color-scheme', dark.matches ? 'dark' : 'light')
  follow()
  dark.addEventListener('change', follow)
}

const app = createApp(App)
// Only the two ready-made components the page uses are registered, so the
// rest of the set stays out of the embedded script.
app.use(ElCard)
app.use(ElButton)
app.use(router)
app.mount('#app')
