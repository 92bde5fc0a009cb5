// The page served by `norvane --serve`, in a real Chromium.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BIN, makeHome, openBrowser, passSignIn, secondLaunch, startServe } from './lib.mjs';

if (!BIN) throw new Error('NORVANE_BIN must name the norvane executable');

let browser;

/** Opens the page and waits until it shows the main screen and its event stream is open. */
async function loadPage(page, url) {
  browser.problems.length = 0;
  await page.goto(url);
  await passSignIn(page, loadPage.app);
  await page.getByRole('link', { name: 'Panou principal' }).waitFor();
}

describe('norvane --serve in Chromium', () => {
  let home;
  let app;

  before(async () => {
    home = await makeHome();
    app = await startServe(home);
    loadPage.app = app;
    browser = await openBrowser(home);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await home?.cleanup();
  });

  it('loads the page: title, shell layout and the token kept out of the address bar', async () => {
    const { page, problems } = browser;
    await loadPage(page, app.pageUrl);
    assert.equal(await page.title(), 'Norvane');
    assert.equal(new URL(page.url()).search, '');
    await page.getByRole('link', { name: 'Conversie e-Factura' }).waitFor();
    // The token the page took from its address opens the bridge: a call made
    // with it comes back as an event on the page's own stream.
    const status = await page.evaluate(async () => {
      const r = await fetch('/api/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('norvane-token')}` },
        body: JSON.stringify({ object: 'Test', method: 'Emit', args: ['toast', { id: 'page', message: 'Din pagină', persistent: true }] }),
      });
      return r.status;
    });
    assert.equal(status, 200);
    await page.locator('[data-notice-id="page"]').getByText('Din pagină').waitFor();
    // A reload on another route still works (the server falls back to the page).
    await page.getByRole('link', { name: 'Setări' }).click();
    await page.waitForURL((u) => u.pathname === '/settings');
    await page.reload();
    await passSignIn(page, app);
    await page.getByRole('heading', { level: 1, name: 'Setări' }).waitFor();
    assert.deepEqual(problems, []);
  });

  it('a second launch with --efactura-pdf and a folder with spaces moves the UI to /efactura', async () => {
    const { page, problems } = browser;
    await loadPage(page, app.pageUrl);
    // Spaces, quotes and $(...) must reach the program as one plain argument.
    const folder = join(home.dirs.root, "Facturi SPV 'martie' $(touch pwned)");
    await mkdir(folder, { recursive: true });
    const second = await secondLaunch(home, ['--efactura-pdf', folder], home.dirs.root);
    assert.equal(second.code, 0, `second launch failed: ${second.out}`);
    await page.waitForURL((u) => u.pathname === '/efactura', { timeout: 15_000 });
    // The screen scans the folder it was handed (empty here).
    await page.getByTestId('scanned-path').waitFor();
    assert.equal(await page.getByTestId('scanned-path').textContent(), folder);
    await page.getByText('Nu a fost găsită nicio e-Factură.').waitFor();
    assert.deepEqual(problems, []);
  });

  it('a notice appears and is replaced by one with the same id', async () => {
    const { page, problems } = browser;
    await loadPage(page, app.pageUrl);
    const notices = page.locator('[data-notice-id="e2e-sync"]');
    await app.call('Test', 'Emit', [
      'toast',
      { id: 'e2e-sync', message: 'Se sincronizează mesajele', loading: true, persistent: false, deadline: 0 },
    ]);
    await notices.getByText('Se sincronizează mesajele').waitFor();
    assert.equal(await notices.getByRole('status', { name: 'Se încarcă' }).count(), 1);

    await app.call('Test', 'Emit', [
      'toast',
      { id: 'e2e-sync', message: 'Sincronizare terminată', loading: false, persistent: true, deadline: 0 },
    ]);
    await notices.getByText('Sincronizare terminată').waitFor();
    assert.equal(await notices.count(), 1);
    assert.equal(await page.getByText('Se sincronizează mesajele').count(), 0);
    assert.equal(await notices.getByRole('status', { name: 'Se încarcă' }).count(), 0);

    await notices.getByRole('button', { name: 'Închide' }).click();
    await notices.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
  });
});
