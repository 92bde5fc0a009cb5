// Every screen in Chromium, light and dark: drawn, reachable and free of
// serious accessibility faults. The page, its event stream and the export
// service are the real executable's; the archive, settings, account and
// update operations answer from the table below, so that the screens show
// rich content whatever the executable offers. The document shown in the
// messages screen is a PDF the real export service renders in `before`.
import assert from 'node:assert/strict';
import { cp, mkdir, readdir, readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { BIN, makeHome, openBrowser, passSignIn, screenshot, seriousViolations, startServe } from './lib.mjs';

if (!BIN) throw new Error('NORVANE_BIN must name the norvane executable');
const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), 'fixtures', 'efactura');

const DEVICE = 'a1'.repeat(20);
const companies = [
  { cif: '1850101223344', label: 'Personal', message_count: 4, last_sync: '', last_upload: '' },
  { cif: 'RO16777216', label: 'S.C. ALFA CONSTRUCT SRL', message_count: 120, last_sync: '2025-03-01T10:00:00Z', last_upload: '2025-03-01T10:00:00Z' },
  { cif: '40123456', label: 'Beta Trans S.R.L.', message_count: 37, last_sync: '', last_upload: '' },
  { cif: '30999888', label: '', message_count: 2, last_sync: '', last_upload: '' },
];
const TYPES = ['FACTURA TRIMISA', 'RECIPISA D300', 'DECIZIE IMPUNERE', 'EXTRAS DE CONT', 'RASPUNS SOLICITARE'];
const messages = Array.from({ length: 400 }, (_, i) => {
  const c = companies[i % companies.length];
  return {
    id: String(5000000000 + i),
    device_id: DEVICE,
    device_name: 'Token Ana',
    type: TYPES[i % TYPES.length],
    cif: c.cif,
    details: `Mesaj ${i} pentru ${c.cif}: documentul emis de ANAF`,
    created_at: '',
    created_at_iso: new Date(Date.UTC(2025, 2, 20, 9, 0) - i * 3_600_000).toISOString(),
    download_path: i === 1 ? '' : `/arhiva/${i}.pdf`,
    uploaded_at: i % 3 === 0 ? '2025-03-20T10:00:00Z' : '',
    zarn_synced_at: '',
  };
});

const search = (q, cif, type) =>
  messages.filter(
    (m) => (!q || `${m.details} ${m.type}`.toLowerCase().includes(q.toLowerCase())) && (!cif || m.cif === cif) && (!type || m.type === type),
  );

function answers(pdfBase64, state) {
  return {
    'AuthService.IsLoggedIn': () => true,
    'AuthService.Logout': () => null,
    'ApiService.GetMe': () => ({ profile: { full_name: 'Ana Popescu', initials: 'AP', email: 'ana.popescu@example.ro' } }),
    'ApiService.GetApp': () => ({ tenants: [{ vatid: 'RO16777216', name: 'Alfa Construct' }, { vatid: '99887766', name: 'Gama Cloud' }, { name: 'Fără cod' }] }),
    'UpdateService.CheckForUpdates': () => false,
    'UpdateService.GetCurrentVersion': () => '0.4.2',
    'UpdateService.GetUpdateInfo': () => ({ available: true, current_version: '0.4.2', latest_version: '0.5.0' }),
    'SpvService.SearchMessagesPage': ([q, cif, type, , , cursor, limit]) => {
      const found = search(q, cif, type);
      const at = Number(cursor || 0);
      return { rows: found.slice(at, at + limit), next: at + limit < found.length ? String(at + limit) : '', total: q ? -1 : found.length };
    },
    'SpvService.SearchMessagesCount': ([q, cif, type]) => search(q, cif, type).length,
    'SpvService.GetCIFsWithLabels': () => companies,
    'SpvService.GetUniqueMonths': () => ['2025-03', '2025-02'],
    'SpvService.GetUniqueTypes': () => TYPES,
    'SpvService.ListDevices': () => [
      { id: DEVICE, friendly_name: 'Token Ana', hardware_name: 'SafeNet eToken 5110', has_password: true, last_seen: '2025-03-20T08:30:00Z' },
      { id: 'b2'.repeat(20), friendly_name: '', hardware_name: 'Gemalto IDPrime 940', has_password: false, last_seen: '2025-03-20T08:31:00Z' },
    ],
    'SpvService.HasEnabledSoftCerts': () => true,
    'SpvService.GetEnabledSoftCerts': () => ({ ['c'.repeat(40)]: true }),
    'SpvService.ListStoreCerts': () => [
      { thumbprint: 'c'.repeat(40), subject: 'CN=Ana Popescu', common_name: 'Ana Popescu', serial_number: '01', issuer: 'certSIGN Qualified CA', not_before: '2024-01-10T00:00:00Z', not_after: '2027-01-10T00:00:00Z', has_private_key: true },
      { thumbprint: 'd'.repeat(40), subject: 'CN=Vechi', common_name: '', serial_number: '02', issuer: 'DigiSign CA', not_before: '2020-01-10T00:00:00Z', not_after: '2022-01-10T00:00:00Z', has_private_key: false },
    ],
    'SpvService.TestSoftCertWithCert': () => 'TLS: OK\nSPV: 200 (12 mesaje)',
    'SpvService.GetZarnUploadCIFs': () => ({ RO16777216: true }),
    'SpvService.IsPollRunning': () => false,
    'SpvService.GetLastPollTime': () => Date.UTC(2025, 2, 20, 8, 45),
    'SpvService.GetDebugLogging': () => true,
    'SpvService.GetAutoPollEnabled': () => true,
    'SpvService.GetAutoStartEnabled': () => false,
    'SpvService.GetSettings': () => ({ pkcs11: { poll_days: 50, poll_interval_minutes: 60, personal_cnp: '1850101223344' } }),
    'SpvService.GetDownloadsLocation': () => ({ path: '/home/ana/.config/norvane/downloads', is_default: true, default: '/home/ana/.config/norvane/downloads' }),
    'SpvService.IgnoredCompanies': () => ['RO11223344'],
    'SpvService.GetZarnLastSync': () => new Date(Date.now() - 5 * 60_000).toISOString(),
    'SpvService.GetZarnSyncStatus': () => ({ running: false, last_sync: '', pending: 0, error: '' }),
    'SpvService.GetMessagePDF': () => pdfBase64,
    'SpvService.NotifyFrontendReady': () => null,
    'SpvService.StorePassword': (args) => {
      state.stored.push(args);
      return null;
    },
  };
}

describe('screens', () => {
  let home;
  let app;
  let browser;
  const state = { stored: [], called: [] };

  before(async () => {
    home = await makeHome();
    app = await startServe(home);
    // A real multi-page document, rendered by the executable's own export.
    const folder = join(home.dirs.root, 'in');
    await mkdir(folder, { recursive: true });
    for (const f of await readdir(FIXTURES)) if (f.endsWith('.xml')) await cp(join(FIXTURES, f), join(folder, f));
    const scan = await app.call('Service', 'ScanPath', [folder]);
    const pdf = await app.call('Service', 'GeneratePDF', [scan.invoices.map((i) => i.key), true]);
    const table = answers((await readFile(pdf.outputPath)).toString('base64'), state);
    browser = await openBrowser(home);
    await browser.page.route('**/api/call', async (route) => {
      const body = route.request().postDataJSON();
      const f = table[`${body.object}.${body.method}`];
      if (!f && ['AuthService', 'ApiService', 'UpdateService', 'SpvService'].includes(body.object)) {
        state.called.push(`${body.object}.${body.method}`);
        return route.fulfill({ json: { ok: true, result: null } });
      }
      if (!f) return route.continue();
      return route.fulfill({ json: { ok: true, result: f(body.args) } });
    });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await home?.cleanup();
  });

  async function open(path) {
    await browser.page.goto(new URL(path, app.pageUrl.replace(/\?.*/, '')).href + (app.pageUrl.match(/\?.*/)?.[0] ?? ''));
    await passSignIn(browser.page, app);
  }

  it('messages: companies, filters, a document page by page with its text layer', async () => {
    const { page, problems } = browser;
    await open('/');
    await page.getByRole('heading', { level: 1, name: 'Mesaje' }).waitFor();
    // Display names without the legal form; a code without a label stays a code.
    const firms = page.getByRole('list', { name: 'Firme' });
    for (const name of ['ALFA CONSTRUCT', 'Beta Trans', '30999888']) await firms.getByText(name, { exact: true }).waitFor();
    await firms.getByText('CNP: 1850101223344').waitFor();
    // The list is virtualised: far fewer rows in the document than messages.
    const rows = page.getByRole('option');
    await rows.first().waitFor();
    assert.ok((await rows.count()) < 60, `rows drawn: ${await rows.count()}`);

    await page.getByRole('searchbox', { name: 'Caută mesaje' }).fill('Mesaj 7 ');
    await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 1);
    assert.match(await page.getByRole('option').textContent(), /Mesaj 7 pentru/);
    await page.getByRole('searchbox', { name: 'Caută mesaje' }).fill('');

    await page.getByRole('option').first().click();
    const canvas = page.locator('canvas[data-pdf-page="1"]');
    await canvas.waitFor();
    await page.locator('.textLayer span').first().waitFor();
    await page.getByRole('status', { name: 'Se încarcă' }).waitFor({ state: 'detached' });
    const count = Number((await page.getByTestId('page-count').textContent()).match(/\d+/)[0]);
    assert.ok(count >= 2, `pages: ${count}`);
    await screenshot(page, 'messages');
    assert.deepEqual(await seriousViolations(page), []);

    await page.getByRole('button', { name: 'Următor' }).click();
    await page.locator('canvas[data-pdf-page="2"]').waitFor();
    assert.equal(await page.getByLabel('Pagina PDF').inputValue(), '2');
    await page.getByLabel('Pagina PDF').fill(String(count));
    await page.getByLabel('Pagina PDF').press('Enter');
    await page.locator(`canvas[data-pdf-page="${count}"]`).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Următor' }).isDisabled(), true);

    // A filter that hides the selected message empties the pane.
    await page.getByRole('button', { name: /^Tip:/ }).click();
    await page.getByRole('menuitemradio', { name: 'RECIPISA D300' }).click();
    await page.getByText('Selectați un mesaj pentru a vedea detaliile').waitFor();
    await page.getByRole('button', { name: /^Perioadă:/ }).click();
    await page.getByRole('menuitemradio', { name: 'Martie 2025' }).waitFor();
    await screenshot(page, 'messages-period-menu');
    await page.keyboard.press('Escape');

    // A company's menu and its removal dialog.
    await firms.getByText('Beta Trans', { exact: true }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Verifică ultimele 60 de zile' }).waitFor();
    await page.getByRole('menuitem', { name: 'Elimină firma...' }).click();
    const dialog = page.getByRole('dialog', { name: 'Elimină firma Beta Trans' });
    await dialog.getByText(/iar cele 37 mesaje/).waitFor();
    await screenshot(page, 'messages-remove-company');
    assert.deepEqual(await seriousViolations(page), []);
    await dialog.getByRole('button', { name: 'Anulează' }).click();

    await page.emulateMedia({ colorScheme: 'dark' });
    // Message 1 was never downloaded: its pane says so and shows no viewer.
    await page.getByRole('option').filter({ hasText: 'Mesaj 1 pentru' }).click();
    await page.getByText('PDF-ul nu a fost încă descărcat').waitFor();
    await page.getByRole('option').filter({ hasText: 'Mesaj 6 pentru' }).click();
    await page.locator('canvas[data-pdf-page="1"]').waitFor();
    await page.locator('.textLayer span').first().waitFor();
    await page.getByRole('status', { name: 'Se încarcă' }).waitFor({ state: 'detached' });
    await screenshot(page, 'messages-dark');
    assert.deepEqual(await seriousViolations(page), []);
    await page.emulateMedia({ colorScheme: 'light' });

    // A selected company: its row and message-count badge, in both schemes.
    await firms.getByText('ALFA CONSTRUCT', { exact: true }).click();
    await firms.locator('[aria-current="page"]').waitFor();
    assert.deepEqual(await seriousViolations(page), []);
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.deepEqual(await seriousViolations(page), []);
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(problems, []);
  });

  it('settings: general, devices, ZARN, the update dialog, the PIN prompt and the log panel', async () => {
    const { page, problems } = browser;
    await open('/settings');
    await page.getByRole('heading', { level: 1, name: 'Setări' }).waitFor();
    await page.getByRole('heading', { name: 'Configurare PKCS#11' }).waitFor();
    await page.getByRole('button', { name: 'Readu firma' }).waitFor();
    await page.getByText('Norvane v0.4.2').waitFor();
    await screenshot(page, 'settings-general');
    assert.deepEqual(await seriousViolations(page), []);

    await page.getByRole('button', { name: 'Verifică actualizări' }).click();
    await page.getByRole('dialog', { name: 'O versiune nouă este disponibilă' }).getByText('v0.4.2 → v0.5.0').waitFor();
    await screenshot(page, 'settings-update-dialog');
    assert.deepEqual(await seriousViolations(page), []);
    await page.getByRole('button', { name: 'Mai târziu' }).click();

    // The log panel shows what the executable emits.
    await app.call('Test', 'Emit', ['log:entry', { time: '10:15:02.004', level: 'warn', tag: 'Poller', message: 'token lipsă la interogare' }]);
    await page.getByRole('button', { name: 'Deschide jurnalul' }).click();
    await page.getByRole('region', { name: 'Jurnal' }).getByText('token lipsă la interogare').waitFor();
    await app.call('Test', 'Emit', ['log:entry', { time: '10:15:03.100', level: 'error', tag: 'Device', message: 'cititor deconectat' }]);
    await page.getByText('cititor deconectat').waitFor();
    await screenshot(page, 'log-panel');
    assert.deepEqual(await seriousViolations(page), []);
    await page.getByRole('button', { name: 'Închide' }).click();

    await page.getByRole('link', { name: 'Dispozitive' }).click();
    await page.getByRole('heading', { level: 1, name: 'Dispozitive' }).waitFor();
    await page.getByText('PIN lipsă', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Test' }).first().click();
    await page.getByText('SPV: 200 (12 mesaje)').waitFor();
    await screenshot(page, 'settings-devices');
    assert.deepEqual(await seriousViolations(page), []);

    // The PIN prompt, opened by the device manager's event.
    await app.call('Test', 'Emit', ['device-event', { type: 'PasswordMissing', device_id: 'b2'.repeat(20), device_name: 'Gemalto IDPrime 940' }]);
    const pin = page.getByRole('dialog', { name: 'Introduceți PIN-ul pentru Gemalto IDPrime 940' });
    await pin.getByPlaceholder('PIN token').fill(' 4321 ');
    await screenshot(page, 'pin-prompt');
    assert.deepEqual(await seriousViolations(page), []);
    await pin.getByRole('button', { name: 'Salvează PIN' }).click();
    await pin.waitFor({ state: 'detached' });
    assert.deepEqual(state.stored, [['b2'.repeat(20), '4321']]);

    await page.getByRole('link', { name: 'ZARN' }).click();
    await page.getByRole('heading', { level: 1, name: 'Integrare ZARN' }).waitFor();
    await page.getByText('acum 5 minute').waitFor();
    await page.getByRole('heading', { name: 'Conectare posibila' }).waitFor();
    await page.getByRole('heading', { name: 'Alte companii' }).waitFor();
    await screenshot(page, 'settings-zarn');
    assert.deepEqual(await seriousViolations(page), []);

    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'settings-zarn-dark');
    await page.getByRole('link', { name: 'General' }).click();
    await page.getByRole('heading', { level: 1, name: 'Setări' }).waitFor();
    await screenshot(page, 'settings-general-dark');
    assert.deepEqual(await seriousViolations(page), []);
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(problems, []);
    assert.deepEqual(state.called, [], 'operations without an answer in the table');
  });

  it('the sign-in screen and the update gate', async () => {
    const { page } = browser;
    await page.goto(app.pageUrl.replace('/?', '/login?'));
    await page.getByRole('button', { name: 'Autentificare cu ZARN' }).waitFor();
    await screenshot(page, 'login');
    assert.deepEqual(await seriousViolations(page), []);
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'login-dark');
    assert.deepEqual(await seriousViolations(page), []);
    await page.emulateMedia({ colorScheme: 'light' });
  });
});
