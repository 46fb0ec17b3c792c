import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The program serves dist/ from its own URL scheme at the root, so every
// asset path is absolute. One script and one stylesheet keep the embedded
// asset table small and its names stable between identical builds.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
  },
})
