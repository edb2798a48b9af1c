import { defineConfig } from 'vitest/config';

// One script module, one style sheet and the icon: the desktop app embeds
// exactly these files, so nothing may be split or inlined.
export default defineConfig({
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: { codeSplitting: false, assetFileNames: 'assets/index-[hash][extname]' },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
  },
});
