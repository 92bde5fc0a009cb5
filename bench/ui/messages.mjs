// Messages screen over the benchmarks' archive, in Chromium against
// `norvane --serve`; the screen reads the archive a page at a time:
//  - opening the screen to the first rows painted,
//  - typing a query letter to the filtered rows painted,
//  - dragging the list down to its 50,000th row to that row painted (the
//    list has room for the whole answer and reads the page at the rows in
//    view, not the pages in between),
//  - selecting a message to its first PDF page painted (a 10-page document,
//    dense text and tables, set by the build's Typst),
//  - the page's memory at rest after the deep scroll (JavaScript heap and
//    document nodes; the whole window's memory is bench/shell/window_memory.mjs).
// The archive is bench/db's (written by bench_fill_archive beside the
// binary's build), searched by the program itself: the figures hold the
// database, the answer's JSON, the transfer and the screen. Only the
// document's bytes come from a Playwright route (the archive's paths name no
// files).
// Usage: node bench/ui/messages.mjs NORVANE_BINARY [RUNS]
//   SCREENSHOTS=DIR: what the list showed far down, and while jumping.
//   NORVANE_BENCH_MESSAGES / NORVANE_BENCH_COMPANIES: another archive size
//   (an accounting office: 1000000 and 300).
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

const DEEP_ROW = 50_000;
// Each run types a query not typed before, so no run is served from the
// screen's cache: a word of one message type, which finds an eighth of the
// archive (12,500 messages).
const QUERIES = ['trimisa', 'primita', 'erori', 'recipisa', 'cerere', 'solicitare', 'notificare', 'decizie'];
const fill = join(BUILD, 'bench', 'shell', 'bench_fill_archive');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const home = await makeHome();
const shape = [];
if (process.env.NORVANE_BENCH_MESSAGES) shape.push('--messages', process.env.NORVANE_BENCH_MESSAGES);
if (process.env.NORVANE_BENCH_COMPANIES) shape.push('--companies', process.env.NORVANE_BENCH_COMPANIES);
await promisify(execFile)(fill, [...shape, join(home.dirs.XDG_CONFIG_HOME, 'norvane')], { maxBuffer: 1 << 24 });
const app = await startServe(home);
const source = join(home.dirs.root, 'document.typ');
await writeFile(source, DOCUMENT);
await promisify(execFile)(join(BUILD, 'src', 'typst'), ['compile', '--font-path', join(BUILD, 'assets', 'fonts'), source, join(home.dirs.root, 'document.pdf')]);
const pdfB64 = (await readFile(join(home.dirs.root, 'document.pdf'))).toString('base64');
const browser = await openBrowser(home);
const { page } = browser;
if (process.env.TRACE) {
  const t0 = Date.now();
  const at = () => ((Date.now() - t0) / 1000).toFixed(1);
  page.on('console', (m) => console.log(at(), 'page:', m.text()));
  page.on('requestfinished', (r) => {
    if (!r.url().includes('/api/call')) return;
    const b = r.postDataJSON();
    console.log(at(), `${b.object}.${b.method}`, JSON.stringify(b.args).slice(0, 60), `${r.timing().responseEnd.toFixed(0)} ms`);
  });
}
await page.route('**/api/call', async (route) => {
  const b = route.request().postDataJSON();
  const k = `${b.object}.${b.method}`;
  // The archive's own answers, but for the document's bytes; the session
  // and the updates stand aside.
  if (b.object === 'SpvService' && b.method !== 'GetMessagePDF') return route.continue();
  const table = {
    'AuthService.IsLoggedIn': true,
    'UpdateService.CheckForUpdates': false,
    'SpvService.GetMessagePDF': pdfB64,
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
        // Filtered once the first rows are all of the query's type (the
        // whole list's first rows are of every type).
        for (;;) {
          const first = [...document.querySelectorAll('[role="option"]')].slice(0, 8);
          if (first.length === 8 && first.every((row) => row.textContent.toLowerCase().includes(query))) break;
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
          if (performance.now() - t0 > 30_000) {
            const status = document.querySelector('[role="status"]');
            throw new Error(`no page after 30 s; status: ${status ? status.textContent : 'none'}, canvas: ${c ? c.width : 'none'}`);
          }
          await frame();
        }
        console.log('text layer done at', Date.now() % 100000, document.querySelectorAll('.textLayer span').length);
        if (window.__trace)
          for (const e of performance.getEntriesByType('resource'))
            if (!e.name.includes('/api/')) console.log('resource', e.name.slice(-48), `${(e.startTime - t0).toFixed(0)}..${(e.responseEnd - t0).toFixed(0)} ms from the click`);
        await frame();
        return performance.now() - t0;
      }, r),
    );
  }
  const pages = (await page.getByTestId('page-count').textContent()).trim();
  // Down to the 50,000th row of the whole archive, as a user dragging the
  // scrollbar there would; until its page is in, the row is an empty
  // placeholder without data-index, so the wait is for the real row.
  const deep = [];
  for (let r = 0; r < runs; r++) {
    // A fresh page each run: the rows held by an earlier run would be shown
    // at once. The page keeps its token across a reload.
    await page.reload();
    await page.getByRole('option').first().waitFor();
    deep.push(
      await page.evaluate(async (target) => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const list = document.querySelector('[data-testid="message-list"]');
        const t0 = performance.now();
        while (!document.querySelector(`[data-index="${target}"]`)) {
          const held = list.scrollHeight;
          list.scrollTop = Math.min(held, (target + 1) * 83);
          await frame();
          if (performance.now() - t0 > 300_000) throw new Error(`row ${target} not reached; rows held: ${Math.round(held / 83)}`);
        }
        await frame();
        return performance.now() - t0;
      }, DEEP_ROW - 1),
    );
  }
  // SCREENSHOTS=DIR: the list landed far down, and a farther jump caught
  // before its rows come (the rows not held yet drawn as placeholders).
  if (process.env.SCREENSHOTS) {
    await page.screenshot({ path: join(process.env.SCREENSHOTS, 'bench-messages-deep.png') });
    await page.evaluate(() => {
      document.querySelector('[data-testid="message-list"]').scrollTop += 20_000 * 83;
    });
    await page.screenshot({ path: join(process.env.SCREENSHOTS, 'bench-messages-jumping.png') });
  }
  // At rest after the deep scroll: garbage collected, then the page's heap.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await new Promise((r) => setTimeout(r, 3000));
  await cdp.send('HeapProfiler.collectGarbage');
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const heap = metrics.JSHeapUsedSize;
  const nodes = metrics.Nodes;
  const fmt = (xs) => `${median(xs).toFixed(0)} ms (runs: ${xs.map((x) => x.toFixed(0)).join(', ')})`;
  console.log(`runs: ${runs}, load: ${(await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}`);
  console.log(`open screen -> first rows painted:      ${fmt(open)}  (target 300 ms)`);
  console.log(`type a letter -> filtered rows painted: ${fmt(typing)}  (target 150 ms)`);
  console.log(`scroll to row ${DEEP_ROW} -> rows painted:  ${fmt(deep)}  (target 300 ms)`);
  console.log(`page at rest after it: JS heap ${(heap / 2 ** 20).toFixed(1)} MiB, ${nodes} document nodes`);
  if (!pages.startsWith(String(PAGES))) throw new Error(`the viewer shows "${pages}", not ${PAGES} pages`);
  console.log(`select -> first PDF page painted:       ${fmt(firstPage)}  (target 500 ms; a ${PAGES}-page document)`);
} catch (e) {
  if (process.env.TRACE) await page.screenshot({ path: '/tmp/bench-failure.png' });
  throw e;
} finally {
  await browser.close();
  await app.stop();
  await home.cleanup();
}
