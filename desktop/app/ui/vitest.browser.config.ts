import { defineConfig } from 'vitest/config';

// Headless Chromium against the built page; each file starts its own browser.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    testTimeout: 30_000,
    hookTimeout: 30_000,
    maxWorkers: 2,
  },
});
