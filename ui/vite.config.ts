import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import type { Plugin } from 'vite';

// The build's addresses go into the embedded configuration document: "%NAME%" becomes the value
// of the environment variable NAME (the CMake build passes its settings), empty when unset.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const ADDRESS_NAMES = ['DANVELO_WEBSITE_URL', 'DANVELO_FEEDBACK_API_BASE_URL', 'DANVELO_UPDATE_MANIFEST_URL'];
function buildAddresses(): Plugin {
  return {
    name: 'danvelo-build-addresses',
    enforce: 'pre',
    transform(code, id) {
      if (!id.includes('app-config.yaml')) return null;
      let out = code;
      for (const name of ADDRESS_NAMES) {
        const value = env[name] ?? '';
        if (/["\\\s]/.test(value)) throw new Error(`${name} may not hold quotes, backslashes or blanks`);
        out = out.split(`%${name}%`).join(value);
      }
      return { code: out, map: null };
    },
  };
}

// Relative asset paths: the page is served from the embedded bundle by the desktop shell and by
// the test host alike.
export default defineConfig({
  base: './',
  plugins: [buildAddresses(), preact()],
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
