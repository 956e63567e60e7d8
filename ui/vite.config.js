import { defineConfig } from 'vite';

// The host serves ui/dist from the program itself; the development server listens where the
// configuration's development address points.
export default defineConfig({
  server: { port: 1420, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, modulePreload: { polyfill: false } },
});
