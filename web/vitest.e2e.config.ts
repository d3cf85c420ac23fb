import { defineConfig } from 'vitest/config';

// Browser tests: real node processes and the stand-in account server, one test file at a time.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
