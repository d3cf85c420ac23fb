import { defineConfig } from 'vitest/config';

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    environmentOptions: { happyDOM: { url: 'http://127.0.0.1:8080/' } },
    restoreMocks: true,
    setupFiles: ['src/testSetup.ts'],
    // Limits for a busy machine; a test that fails still fails, only later.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
