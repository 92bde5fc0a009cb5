// The e-Factura export screen against the real export service: a folder of
// UBL invoices typed in, scanned, turned into a SAGA file and PDFs, and the
// results shown in the file manager.
import assert from 'node:assert/strict';
import { chmod, cp, mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { BIN, makeHome, openBrowser, passSignIn, screenshot, seriousViolations, startServe, waitForFile } from './lib.mjs';

if (!BIN) throw new Error('NORVANE_BIN must name the norvane executable');
const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), 'fixtures', 'efactura');

describe('e-Factura export screen', () => {
  let home;
  let app;
  let browser;
  let folder;
  let openedFile;

  before(async () => {
    home = await makeHome();
    // Without a session bus the program opens folders with xdg-open: the
    // home's stand-in records what it was asked to open.
    openedFile = join(home.dirs.root, 'xdg-open.args');
    folder = join(home.dirs.root, 'Facturi SPV', '2025 martie');
    await mkdir(folder, { recursive: true });
    for (const f of await readdir(FIXTURES)) if (f.endsWith('.xml')) await cp(join(FIXTURES, f), join(folder, f));
    app = await startServe(home);
    browser = await openBrowser(home);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await home?.cleanup();
  });

  it('converts a typed folder to SAGA and PDFs and shows the results', async () => {
    const { page, problems } = browser;
    await page.goto(app.pageUrl);
    await passSignIn(page, app);
    await page.getByRole('link', { name: 'Conversie e-Factura' }).click();
    await page.getByRole('button', { name: 'Alege folder' }).waitFor();
    await screenshot(page, 'export-empty');
    assert.deepEqual(await seriousViolations(page), []);

    await page.getByRole('button', { name: 'Alege folder' }).click();
    await page.getByLabel('Calea folderului sau a fișierului').fill(folder);
    await page.getByRole('button', { name: 'Continuă' }).click();
    await page.getByTestId('scanned-path').waitFor();
    assert.equal(await page.getByTestId('scanned-path').textContent(), folder);
    const summary = await page.getByText(/facturi selectate · \d+ fișiere citite$/).textContent();
    const [, selected, total, read] = summary.match(/^(\d+) din (\d+) facturi selectate · (\d+) fișiere citite$/).map(Number);
    assert.equal(read, 4);
    assert.ok(total >= 3 && selected === total, summary);
    await screenshot(page, 'export-scanned');
    assert.deepEqual(await seriousViolations(page), []);

    // SAGA file, written beside the scanned folder.
    await page.getByRole('button', { name: 'Import Saga' }).click();
    const sagaLine = await page.getByText(/^Fișier generat: /).textContent();
    const sagaPath = sagaLine.replace('Fișier generat: ', '');
    assert.equal(dirname(sagaPath), dirname(folder));
    assert.match(sagaPath, /\/F_\d{8}_\d{6}\.xml$/);
    assert.match(await readFile(sagaPath, 'utf8'), /^<Facturi>/);
    await page.getByRole('button', { name: 'Arată fișierul' }).click();
    await waitForFile(openedFile);
    assert.equal((await readFile(openedFile, 'utf8')).trim(), dirname(folder));
    await screenshot(page, 'export-saga');

    // One combined PDF.
    await page.getByRole('button', { name: 'PDF într-un fișier' }).click();
    const combined = await page.getByText(/^PDF generat cu \d+ facturi: /).textContent({ timeout: 120_000 });
    const combinedPath = combined.replace(/^PDF generat cu \d+ facturi: /, '');
    assert.equal((await readFile(combinedPath)).subarray(0, 5).toString(), '%PDF-');
    assert.equal(await page.getByText(/^Fișier generat: /).count(), 0);
    await screenshot(page, 'export-pdf-combined');

    // One PDF per invoice, in a new folder.
    await page.getByRole('button', { name: 'PDF separate' }).click();
    const separate = await page.getByText(/ PDF-uri generate în /).textContent({ timeout: 120_000 });
    const [, written, outDir] = separate.match(/^(\d+) PDF-uri generate în (.*?)(?: · \d+ eșuate)?$/);
    const pdfs = (await readdir(outDir)).filter((f) => f.endsWith('.pdf'));
    assert.equal(pdfs.length, Number(written));
    assert.equal(Number(written), total);

    // The receipt accounts dialog lists the parties of the scan.
    await page.getByRole('button', { name: 'Conturi' }).click();
    const dialog = page.getByRole('dialog', { name: 'Conturi de trezorerie' });
    await dialog.getByRole('button', { name: 'Adaugă firmă' }).click();
    await dialog.getByText('Alege o firmă din facturile scanate').waitFor();
    await screenshot(page, 'export-accounts');
    assert.deepEqual(await seriousViolations(page), []);
    await dialog.getByRole('button', { name: 'Renunță', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
  });
});
