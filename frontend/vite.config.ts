import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// `npm run dev` can talk to a running `norvane --serve`: set NORVANE_SERVE_URL
// to its address (http://127.0.0.1:PORT) and open the dev page with ?token=.
const serveUrl = process.env.NORVANE_SERVE_URL;

export default defineConfig({
  plugins: [react(), tailwindcss()],
  // Assets are addressed from the root so that a reload on any route works.
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Embedded in the executable: no source maps, one asset folder.
    sourcemap: false,
    assetsDir: 'assets',
  },
  server: serveUrl ? { proxy: { '/api': { target: serveUrl, changeOrigin: true } } } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
