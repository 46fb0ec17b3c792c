import { createApp } from 'vue'
import { ElButton, ElCard } from 'element-plus'
import 'element-plus/theme-chalk/base.css'
import 'element-plus/theme-chalk/el-button.css'
import 'element-plus/theme-chalk/el-card.css'
import './styles/global.css'
import './styles/tool-view.css'
import App from './App.vue'
import { router } from './router.js'
import { followColorScheme } from './lib/colorScheme.js'
import { startQuietly } from './lib/quietStart.js'

followColorScheme(document.documentElement, window.matchMedia && ((query) => window.matchMedia(query)))

const app = createApp(App)
// Only the two ready-made components the page uses are registered, so the
// rest of the set stays out of the embedded script.
app.use(ElCard)
app.use(ElButton)
app.use(router)
startQuietly(document.documentElement, router)
app.mount('#app')
