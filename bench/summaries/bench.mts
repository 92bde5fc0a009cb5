// Time to a summary against pdf.js's own text extraction of the same pages,
// measured in one run on the same bytes:
//   npx --prefix frontend tsx bench/summaries/bench.mts [rounds]
// The 120-page sheet is compiled with Typst first (bench/summaries/run.sh).
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { openPdf } from '../../frontend/src/summaries/open';
import { summariseBytes } from '../../frontend/src/summaries/run';

const top = resolve(import.meta.dirname, '../..');
const rounds = Number(process.argv[2] ?? 7);
const documents = [
  ['3-page declaration receipt', resolve(top, 'tests/fixtures/summaries/declaration-ok.pdf')],
  ['120-page fiscal sheet', process.env.FISCAL_120 ?? '/tmp/norvane-bench-fiscal-120.pdf'],
];

async function extractOnly(data: Uint8Array): Promise<number> {
  const task = await openPdf(data);
  const doc = await task.promise;
  let characters = 0;
  for (let n = 1; n <= doc.numPages; n++) {
    const page = await doc.getPage(n);
    const content = await page.getTextContent();
    for (const item of content.items) if ('str' in item) characters += item.str.length;
    page.cleanup();
  }
  await task.destroy();
  return characters;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

for (const [label, path] of documents) {
  const data = new Uint8Array(readFileSync(path));
  const base: number[] = [];
  const summary: number[] = [];
  let kind = '';
  for (let i = 0; i < rounds + 1; i++) {
    // Alternate the two so that a busy machine slows both alike; the first round warms up.
    let t = performance.now();
    await extractOnly(data);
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
  const mb = median(base);
  const ms = median(summary);
  console.log(
    `${label}: report ${kind}; pdf.js extraction ${mb.toFixed(0)} ms, summary ${ms.toFixed(0)} ms, ` +
      `summary/extraction ${(ms / mb).toFixed(2)} (median of ${rounds})`,
  );
}
