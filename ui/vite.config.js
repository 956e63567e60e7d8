import { defineConfig } from 'vite';

// The build gives the output folder (inside the build folder); the host serves those files from
// the program itself. The development server listens where the configuration's development
// address points.
export default defineConfig({
  server: { port: 1420, strictPort: true },
  build: { emptyOutDir: true, modulePreload: { polyfill: false } },
});
