// Messages screen with 100,000 messages, in Chromium against `norvane --serve`:
//  - opening the screen to the first rows painted,
//  - typing a query letter to the filtered rows painted,
//  - selecting a message to its first PDF page painted (a multi-page PDF the
//    executable's own export renders from the repository's UBL examples).
// The archive's answers come from a table served by Playwright routes (the
// same 100,000 records every run), so the figures are the UI's own cost plus
// the bridge's; the query's cost in the database is measured in bench/db.
// Usage: node bench/ui/messages.mjs NORVANE_BINARY [RUNS]
import { cp, mkdir, readdir, readFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
process.env.NORVANE_BIN = resolve(process.argv[2] ?? join(here, '../../build/norvane'));
const runs = Number(process.argv[3] ?? 5);
const { makeHome, openBrowser, passSignIn, startServe } = await import('../../tests/e2e/lib.mjs');
const FIXTURES = join(here, '../../tests/e2e/fixtures/efactura');

const N = 100_000;
const TYPES = ['FACTURA TRIMISA', 'RECIPISA D300', 'DECIZIE IMPUNERE', 'EXTRAS DE CONT', 'RASPUNS SOLICITARE'];
const messages = Array.from({ length: N }, (_, i) => ({
  id: String(5_000_000_000 + i),
  device_id: 'a1'.repeat(20),
  device_name: 'Token',
  type: TYPES[i % 5],
  cif: String(10_000_000 + (i % 250)),
  details: `Mesaj ${i} ${['alfa', 'beta', 'gama', 'delta'][i % 4]}`,
  created_at: '',
  created_at_iso: new Date(Date.UTC(2025, 0, 1) + i * 60_000).toISOString(),
  download_path: `/arhiva/${i}.pdf`,
  uploaded_at: '',
  zarn_synced_at: '',
}));
const all = JSON.stringify({ ok: true, result: messages });
// Each run types a query not typed before (each finds the same 25,000
// "gama" messages), so no run is served from the screen's cache; the answers
// are serialised beforehand: the harness's own JSON work is not the UI's.
const QUERIES = ['g', 'ga', 'gam', 'gama', 'am', 'ama', 'm', 'ma'];
const answers = new Map(
  QUERIES.map((q) => [q, JSON.stringify({ ok: true, result: messages.filter((m) => m.details.includes(q)) })]),
);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const home = await makeHome();
const app = await startServe(home);
const folder = join(home.dirs.root, 'in');
await mkdir(folder, { recursive: true });
for (const f of await readdir(FIXTURES)) if (f.endsWith('.xml')) await cp(join(FIXTURES, f), join(folder, f));
const scan = await app.call('Service', 'ScanPath', [folder]);
const pdf = await app.call('Service', 'GeneratePDF', [scan.invoices.map((i) => i.key), true]);
const pdfB64 = (await readFile(pdf.outputPath)).toString('base64');
const browser = await openBrowser(home);
const { page } = browser;
if (process.env.TRACE) page.on('console', (m) => console.log('page:', m.text()));
await page.route('**/api/call', async (route) => {
  const b = route.request().postDataJSON();
  const k = `${b.object}.${b.method}`;
  if (k === 'SpvService.SearchMessages') {
    const q = b.args[0];
    if (!q) return route.fulfill({ contentType: 'application/json', body: all });
    const body = answers.get(q) ?? JSON.stringify({ ok: true, result: messages.filter((m) => m.details.includes(q)) });
    return route.fulfill({ contentType: 'application/json', body });
  }
  const table = {
    'AuthService.IsLoggedIn': true,
    'UpdateService.CheckForUpdates': false,
    'SpvService.GetMessagePDF': pdfB64,
    'SpvService.HasEnabledSoftCerts': true,
    'SpvService.IsPollRunning': false,
  };
  if (process.env.TRACE && k === 'SpvService.GetMessagePDF') console.log('GetMessagePDF at', Date.now() % 100000);
  if (k in table) return route.fulfill({ json: { ok: true, result: table[k] } });
  if (b.object === 'Test' || b.object === 'Service') return route.continue();
  return route.fulfill({ json: { ok: true, result: null } });
});

const open = [];
const typing = [];
const firstPage = [];
try {
  await page.goto(app.pageUrl);
  await passSignIn(page, app);
  if (process.env.TRACE) await page.evaluate(() => (window.__trace = true));
  for (let r = 0; r < runs; r++) {
    await page.getByRole('link', { name: 'Conversie e-Factura' }).click();
    await page.getByRole('button', { name: 'Alege folder' }).waitFor();
    open.push(
      await page.evaluate(async () => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const t0 = performance.now();
        document.querySelector('a[href="/"]').click();
        while (!document.querySelector('[role="option"]')) await frame();
        await frame();
        return performance.now() - t0;
      }),
    );
    typing.push(
      await page.evaluate(async (query) => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const input = document.querySelector('input[type="search"]');
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        const t0 = performance.now();
        set.call(input, query);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        for (;;) {
          const first = document.querySelector('[role="option"]');
          if (first && first.textContent.includes('gama')) break;
          await frame();
        }
        await frame();
        const done = performance.now() - t0;
        if (window.__trace) {
          const calls = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/call') && e.startTime >= t0);
          console.log('typing', done.toFixed(0), calls.map((e) => `${(e.startTime - t0).toFixed(0)}..${(e.responseEnd - t0).toFixed(0)} (${e.encodedBodySize})`).join(' '));
        }
        return done;
      }, QUERIES[r % QUERIES.length]),
    );
    firstPage.push(
      await page.evaluate(async () => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const t0 = performance.now();
        console.log('click at', Date.now() % 100000);
        document.querySelector('[role="option"]').click();
        let drawn = false;
        for (;;) {
          const c = document.querySelector('canvas[data-pdf-page="1"]');
          if (c && c.width > 0 && !drawn) {
            drawn = true;
            console.log('canvas sized at', Date.now() % 100000);
          }
          if (c && c.width > 0 && !c.parentElement.querySelector('[role="status"]')) break;
          await frame();
        }
        console.log('text layer done at', Date.now() % 100000, document.querySelectorAll('.textLayer span').length);
        await frame();
        return performance.now() - t0;
      }),
    );
  }
  // The floor of a search: the same answer fetched and decoded in the page,
  // nothing drawn.
  const floor = [];
  for (let r = 0; r < runs; r++) {
    floor.push(
      await page.evaluate(async (query) => {
        const t0 = performance.now();
        const res = await fetch('/api/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ object: 'SpvService', method: 'SearchMessages', args: [query, '', '', '', ''] }),
        });
        const { result } = await res.json();
        if (result.length !== 25_000) throw new Error(`unexpected answer: ${result.length} rows`);
        return performance.now() - t0;
      }, QUERIES[r % QUERIES.length]),
    );
  }
  const fmt = (xs) => `${median(xs).toFixed(0)} ms (runs: ${xs.map((x) => x.toFixed(0)).join(', ')})`;
  console.log(`messages: ${N}, runs: ${runs}, load: ${(await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}`);
  console.log(`open screen -> first rows painted:      ${fmt(open)}  (target 300 ms)`);
  console.log(`type a letter -> filtered rows painted: ${fmt(typing)}  (target 150 ms)`);
  console.log(`  floor: the same answer fetched and decoded, nothing drawn: ${fmt(floor)}`);
  console.log(`select -> first PDF page painted:       ${fmt(firstPage)}  (target 500 ms; ${pdf.written} invoices, multi-page)`);
} finally {
  await browser.close();
  await app.stop();
  await home.cleanup();
}
