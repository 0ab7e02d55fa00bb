import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// Relative asset paths: the page is served from the embedded bundle by the desktop shell and by
// the test host alike.
export default defineConfig({
  base: './',
  plugins: [preact()],
  build: {
    target: 'es2020',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
