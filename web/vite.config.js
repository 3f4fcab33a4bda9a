import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// Two pages: the pet window (index.html) and the room window (settings.html). The native build
// passes --outDir so that each build folder embeds its own copy.
export default defineConfig({
  base: '/',
  // The end-to-end test seam (test_seam.js) is compiled in only when the native build asks.
  define: {
    __QM_PAGE_TEST_SEAM__: JSON.stringify(process.env.QM_PAGE_TEST_SEAM === '1'),
    // Whether the native build has an update host; without one it never checks for updates.
    __QM_UPDATE_HOST_SET__: JSON.stringify(process.env.QM_UPDATE_HOST_SET === '1'),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Pages load from memory: inlining assets as data URLs only makes the scripts bigger.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        settings: resolve(import.meta.dirname, 'settings.html'),
      },
    },
  },
  server: {
    port: 5173,
    strictPort: true,
  },
});
