// Screenshots of the summary of each fixture in headless Chromium:
//   node src/summaries/harness/shoot.mjs OUT_DIR [fixture.pdf ...]
// Uses the dev server, so what is shown is the browser build with pdf.js's worker.
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '../../../..');
const require = createRequire(resolve(top, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');

const out = resolve(process.argv[2] ?? 'shots');
const names = process.argv.slice(3);
mkdirSync(out, { recursive: true });
const server = await createServer({
  configFile: resolve(top, 'frontend/vite.config.ts'),
  root: resolve(top, 'frontend'),
  server: { port: 0, fs: { allow: [top] } },
  logLevel: 'error',
});
await server.listen();
const base = server.resolvedUrls.local[0];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  for (const name of names) {
    const file = `/@fs${resolve(top, 'tests/fixtures/summaries', name)}`;
    await page.goto(`${base}src/summaries/harness/index.html?file=${encodeURIComponent(file)}`);
    await page.waitForSelector('article, [role=note]', { timeout: 120_000 });
    await page.screenshot({ path: resolve(out, `${basename(name, '.pdf')}.png`), fullPage: true });
    console.log('shot', name);
  }
} finally {
  await browser.close();
  await server.close();
}
