// Document summaries in the messages screen: each kind of document opened
// from the list shows its report beside the viewer, a document of no known
// kind shows only the PDF, and a page link in a report moves the viewer to
// that page. The page, pdf.js and the summaries run as the user meets them;
// only the archive's list and documents answer from the fixtures below
// (tests/fixtures/summaries, built from their Typst sources).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { BIN, makeHome, openBrowser, passSignIn, screenshot, seriousViolations, startServe } from './lib.mjs';

if (!BIN) throw new Error('NORVANE_BIN must name the norvane executable');
const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'summaries');
const DEVICE = 'e5'.repeat(20);

// One message per document: the file, the type the archive gives it, and the
// heading its report shows (null: no report, the PDF alone).
const documents = [
  ['declaration-ok.pdf', 'RECIPISA D300', 'Recipisă declarație D300'],
  ['opme-ok.pdf', 'RECIPISA OPME', 'Recipisă ordin de plată · Trezorerie'],
  ['treasury-ok.pdf', 'EXTRAS DE CONT', 'Extras de cont · Trezorerie'],
  ['vat-ok.pdf', 'DECONT RO E-TVA', 'Decont precompletat RO e-TVA'],
  ['fiscal-ok.pdf', 'FISA SINTETICA', 'Fișă sintetică fiscală'],
  ['vector-ok.pdf', 'VECTOR FISCAL', 'Date fiscale ale societății'],
  ['summons-ok.pdf', 'SOMATIE', 'Somație de plată'],
  ['decision-ok.pdf', 'DECIZIE ACCESORII', 'Decizie de dobânzi și penalități'],
  ['unknown.pdf', 'NOTIFICARE', null],
];
const messages = documents.map(([file, type], i) => ({
  id: String(7_100_000_000 + i),
  device_id: DEVICE,
  device_name: 'Token',
  type,
  cif: '12345678',
  details: `Document ${file}`,
  created_at: '',
  created_at_iso: new Date(Date.UTC(2025, 2, 20, 9, 0) - i * 3_600_000).toISOString(),
  download_path: `/arhiva/${file}`,
  uploaded_at: '',
  zarn_synced_at: '',
}));

describe('document summaries in the messages screen', () => {
  let home;
  let app;
  let browser;
  const pdfs = new Map();

  before(async () => {
    for (const [file] of documents) pdfs.set(file, (await readFile(join(FIXTURES, file))).toString('base64'));
    home = await makeHome();
    app = await startServe(home);
    browser = await openBrowser(home);
    await browser.page.route('**/api/call', async (route) => {
      const { object, method, args } = route.request().postDataJSON();
      if (object !== 'SpvService') return route.continue();
      if (method === 'SearchMessagesPage') return route.fulfill({ json: { ok: true, result: { rows: messages, next: '', total: messages.length } } });
      if (method === 'GetMessagePDF') {
        const m = messages.find((x) => x.id === args[1]);
        return route.fulfill({ json: { ok: true, result: m ? pdfs.get(m.download_path.slice('/arhiva/'.length)) : '' } });
      }
      return route.continue();
    });
    await browser.page.goto(app.pageUrl);
    await passSignIn(browser.page, app);
    await browser.page.getByRole('heading', { level: 1, name: 'Mesaje' }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await home?.cleanup();
  });

  /** Selects the message of `file` and waits for its first page and summary to settle. */
  async function openDocument(file) {
    const { page } = browser;
    await page.getByRole('option').filter({ hasText: `Document ${file}` }).click();
    const pane = page.getByRole('article', { name: 'Detalii mesaj' });
    await pane.getByText(`Document ${file}`).waitFor();
    await pane.locator('canvas[data-pdf-page="1"]').waitFor();
    await pane.locator('.textLayer span').first().waitFor();
    // The summary has finished reading: a report, a note, or nothing at all.
    await pane.getByText(/^Se citește documentul/).waitFor({ state: 'detached' });
    return pane;
  }

  it('shows the report of each known kind beside its first page, and none for an unknown document', async () => {
    const { page, problems } = browser;
    for (const [file, , heading] of documents) {
      const pane = await openDocument(file);
      const summary = pane.getByRole('article', { name: 'Sumar document' });
      if (heading === null) {
        assert.equal(await summary.count(), 0, `${file} has no known kind, yet a summary shows`);
        assert.equal(await pane.getByRole('note').count(), 0, `${file}: a note shows for a document of no known kind`);
        continue;
      }
      await summary.getByRole('heading', { level: 2, name: heading }).waitFor();
      assert.equal(await summary.getByRole('alert').count(), 0, `${file}: warnings in a report that adds up`);
      // Beside the viewer: both on screen together.
      assert.ok(await summary.isVisible());
      assert.ok(await pane.locator('canvas[data-pdf-page="1"]').isVisible());
      if (file === 'summons-ok.pdf' || file === 'fiscal-ok.pdf') {
        await screenshot(page, `summary-${file.replace(/\.pdf$/, '')}`);
        assert.deepEqual(await seriousViolations(page), [], file);
      }
    }
    assert.deepEqual(problems, []);
  });

  it('follows a page link in the report: the viewer shows that page', async () => {
    const { page, problems } = browser;
    const pane = await openDocument('summons-ok.pdf');
    const textLayer = pane.locator('.textLayer');
    // Page 1 is the summons itself; the second enforcement title (D112) is on page 3.
    assert.doesNotMatch(await textLayer.textContent(), /D112/);
    const summary = pane.getByRole('article', { name: 'Sumar document' });
    // The second enforcement title, folded under its heading, names its page.
    await summary.getByText(/^Titlu executoriu 9002/).click();
    await summary.getByRole('button', { name: 'Pagina 3' }).click();
    await pane.locator('canvas[data-pdf-page="3"]').waitFor();
    await page.waitForFunction(() => /D112/.test(document.querySelector('.textLayer')?.textContent ?? ''));
    assert.equal(await pane.getByLabel('Pagina PDF').inputValue(), '3');
    assert.equal(await pane.locator('canvas[data-pdf-page="1"]').count(), 0);
    assert.equal(await pane.getByRole('button', { name: 'Următor' }).isDisabled(), true);
    // And back through another link.
    await summary.getByText(/^Titlu executoriu 9001/).click();
    await summary.getByRole('button', { name: 'Pagina 2' }).click();
    await pane.locator('canvas[data-pdf-page="2"]').waitFor();
    await page.waitForFunction(() => /Nr\. 9001 din/.test(document.querySelector('.textLayer')?.textContent ?? ''));
    assert.equal(await pane.getByLabel('Pagina PDF').inputValue(), '2');
    await screenshot(page, 'summary-page-link');
    assert.deepEqual(problems, []);
  });
});
