import { defineConfig } from 'vitest/config';

// Headless Chromium against the built page; each file starts its own browser.
// The set-up first has the core write the agent's replies the tests load.
// The limits are generous: a fake-clock run of 30 s drives 30 polls, which
// takes long on a busy two-core machine.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    globalSetup: ['tests/browser/replies.setup.ts'],
    testTimeout: 90_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
  },
});
