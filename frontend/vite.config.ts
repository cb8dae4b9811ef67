import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The page runs under a strict content-security policy: no inline script and no eval.
// Vue's templates are compiled here (the runtime build ships no template compiler) and
// vue-i18n interprets its messages without generating code.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  define: {
    __VUE_OPTIONS_API__: 'true',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'true',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
    __INTLIFY_JIT_COMPILATION__: 'true',
    __INTLIFY_DROP_MESSAGE_COMPILER__: 'false',
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Every asset is a file of its own: inlined data: URLs for scripts are not allowed.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    // Tests that mount whole views take seconds on a busy two-core machine.
    testTimeout: 30000,
    // One worker per processor: the default leaves one processor idle, half of a two-core machine.
    maxWorkers: '100%',
    // Each file still gets a fresh context (its own globals, DOM and modules), but inside a worker
    // that stays: a new process or thread per file spent most of the run setting up the DOM again.
    pool: 'vmThreads',
  },
})
