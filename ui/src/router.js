import { createRouter, createWebHistory } from 'vue-router'
import Home from './views/Home.vue'
import FileToolsList from './views/FileToolsList.vue'
import BatchRenamer from './views/BatchRenamer.vue'
import FileCompressor from './views/FileCompressor.vue'
import FileConverter from './views/FileConverter.vue'
import FileSplitter from './views/FileSplitter.vue'
import FileEncryptor from './views/FileEncryptor.vue'
import FileAnalyzer from './views/FileAnalyzer.vue'
import ImageTools from './views/ImageTools.vue'
import TextTools from './views/TextTools.vue'
import SystemTools from './views/SystemTools.vue'
import Settings from './views/Settings.vue'
import About from './views/About.vue'
import Wallpaper from './views/Wallpaper.vue'

// Flat on purpose: a link is current only on its own route, and no view is
// nested in another. Unknown paths match nothing and leave the content empty.
export const routes = [
  { path: '/', name: 'home', component: Home },
  { path: '/file-tools', name: 'file-tools', component: FileToolsList },
  { path: '/file-tools/batch-renamer', name: 'batch-renamer', component: BatchRenamer },
  { path: '/file-tools/file-compressor', name: 'file-compressor', component: FileCompressor },
  { path: '/file-tools/file-converter', name: 'file-converter', component: FileConverter },
  { path: '/file-tools/file-splitter', name: 'file-splitter', component: FileSplitter },
  { path: '/file-tools/file-encryptor', name: 'file-encryptor', component: FileEncryptor },
  { path: '/file-tools/file-analyzer', name: 'file-analyzer', component: FileAnalyzer },
  { path: '/image-tools', name: 'ImageTools', component: ImageTools },
  { path: '/text-tools', name: 'TextTools', component: TextTools },
  { path: '/system-tools', name: 'SystemTools', component: SystemTools },
  { path: '/settings', name: 'Settings', component: Settings },
  { path: '/about', name: 'About', component: About },
  { path: '/wallpaper', name: 'Wallpaper', component: Wallpaper },
]

export function makeRouter(history = createWebHistory('/')) {
  return createRouter({ history, routes })
}

export const router = makeRouter()
