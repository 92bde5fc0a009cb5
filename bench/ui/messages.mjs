// Messages screen with 100,000 messages, in Chromium against `norvane --serve`:
//  - opening the screen to the first rows painted,
//  - typing a query letter to the filtered rows painted,
//  - selecting a message to its first PDF page painted (a 10-page document,
//    dense text and tables, set by the build's Typst).
// The archive's answers come from a table served by Playwright routes (the
// same 100,000 records every run), so the figures are the UI's own cost plus
// the bridge's; the query's cost in the database is measured in bench/db.
// Usage: node bench/ui/messages.mjs NORVANE_BINARY [RUNS]
import { execFile } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
process.env.NORVANE_BIN = resolve(process.argv[2] ?? join(here, '../../build/norvane'));
const runs = Number(process.argv[3] ?? 5);
const { makeHome, openBrowser, passSignIn, startServe } = await import('../../tests/e2e/lib.mjs');
const BUILD = dirname(process.env.NORVANE_BIN);
const PAGES = 10;

// Ten A4 pages of a statement: a heading, a paragraph and a table of thirty
// rows on each, as the longer documents of the archive look.
const DOCUMENT = `#set page(paper: "a4", margin: 2cm, numbering: "1 / 1")
#set text(font: "IBM Plex Sans", size: 9pt, lang: "ro")
#for p in range(1, ${PAGES + 1}) [
  #if p > 1 { pagebreak() }
  = Fișă sintetică — pagina #p
  #lorem(80)
  #table(
    columns: (auto, 1fr, auto, auto, auto),
    [*Nr.*], [*Obligație*], [*Scadență*], [*Sumă*], [*Plătit*],
    ..range(1, 31).map(i => ([#(p * 100 + i)], [Impozit pe profit, cod #(1000 + i) — #lorem(4)],
      [#(calc.rem(i, 28) + 1).#(calc.rem(p, 12) + 1).2025], [#(i * 137).00 lei], [#(i * 91).00 lei])).flatten()
  )
]
`;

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
const source = join(home.dirs.root, 'document.typ');
await writeFile(source, DOCUMENT);
await promisify(execFile)(join(BUILD, 'src', 'typst'), ['compile', '--font-path', join(BUILD, 'assets', 'fonts'), source, join(home.dirs.root, 'document.pdf')]);
const pdfB64 = (await readFile(join(home.dirs.root, 'document.pdf'))).toString('base64');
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
    // A row not selected before: its document is not in the screen's cache.
    firstPage.push(
      await page.evaluate(async (row) => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const rows = document.querySelectorAll('[role="option"]');
        const t0 = performance.now();
        console.log('click at', Date.now() % 100000);
        rows[row % rows.length].click();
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
      }, r),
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
  const pages = (await page.getByTestId('page-count').textContent()).trim();
  if (!pages.startsWith(String(PAGES))) throw new Error(`the viewer shows "${pages}", not ${PAGES} pages`);
  console.log(`select -> first PDF page painted:       ${fmt(firstPage)}  (target 500 ms; a ${PAGES}-page document)`);
} finally {
  await browser.close();
  await app.stop();
  await home.cleanup();
}
