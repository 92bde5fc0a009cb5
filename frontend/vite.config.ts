import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { cpSync, existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vitest/config';

// `npm run dev` can talk to a running `norvane --serve`: set NORVANE_SERVE_URL
// to its address (http://127.0.0.1:PORT) and open the dev page with ?token=.
const serveUrl = process.env.NORVANE_SERVE_URL;

// pdf.js's character maps, standard fonts, colour profiles and image decoders
// ship with the page under /pdf-assets/, so documents render without network.
const pdfAssetDirs = ['cmaps', 'standard_fonts', 'wasm', 'iccs'];
function pdfAssets(): Plugin {
  const from = resolve(__dirname, 'node_modules/pdfjs-dist');
  let outDir = 'dist';
  return {
    name: 'norvane-pdf-assets',
    configResolved(c) {
      outDir = resolve(c.root, c.build.outDir);
    },
    writeBundle() {
      for (const d of pdfAssetDirs) if (existsSync(join(from, d))) cpSync(join(from, d), join(outDir, 'pdf-assets', d), { recursive: true });
    },
    configureServer(server) {
      server.middlewares.use('/pdf-assets', (req, res, next) => {
        const file = join(from, decodeURIComponent((req.url ?? '').split('?')[0]));
        if (!file.startsWith(from) || !existsSync(file)) return next();
        res.end(readFileSync(file));
      });
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), pdfAssets()],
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
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 20_000,
    restoreMocks: true,
  },
});
