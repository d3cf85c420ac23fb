import { defineConfig } from 'vite';

// One script, one stylesheet and the logos as hashed files under assets/; the page itself carries the
// Content-Security-Policy, so nothing may be inlined into it.
export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
