// Time to a summary against pdf.js's own text extraction of the same pages,
// in Chromium: the front end's modules run in the page (served by Vite, with
// pdf.js's worker as in the application), each round extracting the text
// layer alone and then summarising, alternately, on the same bytes.
//   node bench/summaries/chromium.mjs [rounds]     (FISCAL_120=sheet.pdf)
// bench/summaries/run.sh compiles the 120-page sheet and runs this too.
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '../..');
const { createServer } = createRequire(resolve(top, 'frontend/package.json'))('vite');
const { chromium } = createRequire(resolve(top, 'tests/e2e/package.json'))('playwright-core');

const rounds = Number(process.argv[2] ?? 7);
const documents = [
  ['3-page declaration receipt', resolve(top, 'tests/fixtures/summaries/declaration-ok.pdf')],
  ['120-page fiscal sheet', process.env.FISCAL_120 ?? '/tmp/norvane-bench-fiscal-120.pdf'],
];

const server = await createServer({
  configFile: resolve(top, 'frontend/vite.config.ts'),
  root: resolve(top, 'frontend'),
  server: { port: 0, fs: { allow: [top, dirname(documents[1][1])] } },
  logLevel: 'error',
});
await server.listen();
const base = server.resolvedUrls.local[0];
const browser = await chromium.launch({
  executablePath: process.env.NORVANE_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const page = await browser.newPage();
  await page.goto(`${base}src/summaries/harness/index.html`);
  for (const [label, path] of documents) {
    const figures = await page.evaluate(
      async ({ file, rounds }) => {
        const { openPdf } = await import('/src/summaries/open.ts');
        const { summariseBytes, summariseDocument } = await import('/src/summaries/run.ts');
        const data = new Uint8Array(await (await fetch(file)).arrayBuffer());
        async function extractOnly() {
          const task = await openPdf(data);
          const doc = await task.promise;
          let characters = 0;
          for (let n = 1; n <= doc.numPages; n++) {
            const p = await doc.getPage(n);
            const content = await p.getTextContent();
            for (const item of content.items) if ('str' in item) characters += item.str.length;
            p.cleanup();
          }
          await task.destroy();
          return characters;
        }
        const base = [];
        const summary = [];
        let kind = '';
        // The first round warms up (modules, worker, fonts) and is not counted.
        for (let i = 0; i < rounds + 1; i++) {
          let t = performance.now();
          await extractOnly();
          const b = performance.now() - t;
          t = performance.now();
          const result = await summariseBytes(data, new AbortController().signal);
          const s = performance.now() - t;
          kind = result.report ? result.report.kind : `none (${result.reason})`;
          if (i > 0) {
            base.push(b);
            summary.push(s);
          }
        }
        // In the application the summary reads the document the viewer has
        // open: both sides then start from an open document.
        const task = await openPdf(data);
        const open = await task.promise;
        const openBase = [];
        const openSummary = [];
        for (let i = 0; i < rounds + 1; i++) {
          let t = performance.now();
          for (let n = 1; n <= open.numPages; n++) await (await open.getPage(n)).getTextContent();
          const b = performance.now() - t;
          t = performance.now();
          await summariseDocument(open, new AbortController().signal);
          const s = performance.now() - t;
          if (i > 0) {
            openBase.push(b);
            openSummary.push(s);
          }
        }
        await task.destroy();
        return { base, summary, kind, openBase, openSummary };
      },
      { file: `/@fs${path}`, rounds },
    );
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const mb = median(figures.base);
    const ms = median(figures.summary);
    console.log(
      `Chromium, ${label}: report ${figures.kind}; pdf.js extraction ${mb.toFixed(0)} ms, summary ${ms.toFixed(0)} ms, ` +
        `summary/extraction ${(ms / mb).toFixed(2)} (median of ${rounds})`,
    );
    const ob = median(figures.openBase);
    const os = median(figures.openSummary);
    console.log(
      `Chromium, ${label}, the viewer's open document: pdf.js extraction ${ob.toFixed(0)} ms, summary ${os.toFixed(0)} ms, ` +
        `summary/extraction ${(os / ob).toFixed(2)} (median of ${rounds})`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
