// The messages screen against the whole devstack: a token (SoftHSM2 behind a
// virtual card in a private pcscd) is seen, its PIN typed in the prompt, and
// the poll against the SPV stand-in fills the list; then the filters, the
// search, a company fetched again, removed and restored. Nothing here is
// answered by the test: every call reaches the executable and the stand-ins.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { watch } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BIN, makeHome, openBrowser, passSignIn, screenshot, seriousViolations, startServe, startSpvStack, traced } from './lib.mjs';

if (!BIN) throw new Error('NORVANE_BIN must name the norvane executable');
const VCARD = process.env.NORVANE_VCARD || join(dirname(BIN), 'tools', 'devstack', 'vcard', 'norvane-vcard');
const PIN = '4321';

// Two companies and a person, a few types; each document a PDF naming it.
const COMPANIES = { '12345678': 'EXEMPLU SOFTWARE SRL', '87654321': 'BETA LOGISTIC SRL' };
const scenario = {
  allowedCifs: Object.keys(COMPANIES),
  messages: [
    ['3001', '12345678', 'FACTURA PRIMITA', 'Factura cu id_incarcare=4001 emisa de cif_emitent=11111111 pentru cif_beneficiar=12345678', 30],
    ['3002', '12345678', 'RECIPISA', 'Recipisa declaratiei D300 pentru ianuarie', 90],
    ['3003', '12345678', 'FACTURA TRIMISA', 'Factura cu id_incarcare=4003 emisa de cif_emitent=12345678 pentru cif_beneficiar=22222222', 150],
    ['3004', '87654321', 'FACTURA PRIMITA', 'Factura cu id_incarcare=4004 emisa de cif_emitent=33333333 pentru cif_beneficiar=87654321', 60],
    // Twenty days old: in an earlier month than the others (most days of the year).
    ['3005', '87654321', 'RECIPISA', 'Recipisa declaratiei D112 pentru februarie', 20 * 24 * 60],
  ].map(([id, cif, tip, detalii, ageMinutes]) => ({ id, cif, tip, detalii, ageMinutes, id_solicitare: String(Number(id) + 1000), pdfText: `Document ${id}` })),
};

const MONTHS = ['Ianuarie', 'Februarie', 'Martie', 'Aprilie', 'Mai', 'Iunie', 'Iulie', 'August', 'Septembrie', 'Octombrie', 'Noiembrie', 'Decembrie'];
const monthName = (d) => `${MONTHS[d.getMonth()]} ${d.getFullYear()}`;

/** Resolves with the first request in the stand-in's log (one JSON line each) that `pred` accepts. */
function waitForRequest(log, pred) {
  return new Promise((resolvePromise, reject) => {
    const watcher = watch(log);
    const timer = setTimeout(() => done(new Error('the SPV stand-in was not asked')), 120_000);
    function done(err, value) {
      clearTimeout(timer);
      watcher.close();
      err ? reject(err) : resolvePromise(value);
    }
    const check = async () => {
      const lines = (await readFile(log, 'utf8')).split('\n').filter(Boolean);
      const hit = lines.map((l) => JSON.parse(l)).find(pred);
      if (hit) done(null, hit);
    };
    watcher.on('change', () => void check().catch(() => {}));
    void check().catch(() => {});
  });
}

/** A private pcscd with the virtual reader and a card in it; resolves with its socket. */
async function plugToken() {
  const proc = spawn(VCARD, ['--pcscd'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout });
  let socket = '';
  let plugged = false;
  for await (const line of lines) {
    if (line.startsWith('PCSCLITE_CSOCK_NAME=')) socket = line.slice('PCSCLITE_CSOCK_NAME='.length);
    if (line.startsWith('plugged 0')) {
      plugged = true;
      break;
    }
  }
  assert.ok(socket, 'norvane-vcard printed no socket');
  // Without this the test would go on with an empty reader and fail much later, at "PIN lipsă".
  assert.ok(plugged, 'norvane-vcard ended before the card was in its reader (its error is above)');
  return { socket, stop: () => (proc.stdin.end('quit\n'), proc.kill()) };
}

describe('messages against the devstack', () => {
  let home;
  let app;
  // A wait that fails shows what the program printed meanwhile.
  const withOutput = (e) => assert.fail(`${e.message}\nthe program's output:\n${app.output().slice(-6000)}`);
  let browser;
  const stops = [];
  let requestLog;

  before(async () => {
    home = await makeHome();
    const stack = await startSpvStack(home, { scenario, companies: COMPANIES, pin: PIN });
    stops.push(...stack.stops);
    requestLog = stack.requestLog;
    const token = await plugToken();
    stops.push(token.stop);
    Object.assign(home.env, { PCSCLITE_CSOCK_NAME: token.socket, ...stack.env });
    app = await startServe(home);
    browser = await openBrowser(home, { trace: true });
    await traced(browser, 'devstack-sign-in', async () => {
      await browser.page.goto(app.pageUrl);
      await passSignIn(browser.page, app);
    });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    for (const stop of stops.reverse()) stop();
    await home?.cleanup();
  });

  const spvRequests = async () =>
    (await readFile(requestLog, 'utf8'))
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));

  it('sees the token, takes its PIN in the prompt, and the poll fills the list', () =>
    traced(browser, 'devstack-pin-and-poll', async () => {
      const { page, problems } = browser;
      const prompt = page.getByRole('dialog', { name: /^Introduceți PIN-ul pentru/ });
      const setPin = page.getByRole('button', { name: 'Setează PIN' });
      // The poller may ask for the PIN at any moment, over whichever screen is
      // open. Until the devices screen shows the missing PIN, such a prompt is
      // put off as a user would put it off (Escape).
      await page.addLocatorHandler(prompt, () => page.keyboard.press('Escape'));
      await page.getByRole('link', { name: 'Setări' }).click();
      await page.getByRole('link', { name: /Dispozitive/ }).click();
      await page.getByText('PIN lipsă', { exact: true }).waitFor();
      await page.removeLocatorHandler(prompt);
      await screenshot(page, 'devstack-devices-pin-missing');
      assert.deepEqual(await seriousViolations(page), []);
      // Then the PIN goes into a prompt: the poller's, or the one the row's
      // button opens (a click the poller's prompt covers is tried again).
      const until = Date.now() + 120_000;
      while (!(await prompt.isVisible())) {
        assert.ok(Date.now() < until, 'no PIN prompt opened, by the poller or by the button');
        await setPin.click({ timeout: 2_000 }).catch(() => {});
      }
      await prompt.getByLabel(/PIN/).fill(PIN);
      await screenshot(page, 'devstack-pin-prompt');
      assert.deepEqual(await seriousViolations(page), []);
      await prompt.getByRole('button', { name: 'Salvează PIN' }).click();
      await prompt.waitFor({ state: 'detached' });
      await page.getByText('PIN setat').waitFor();

      await page.getByRole('link', { name: 'Înapoi' }).click();
      await page.getByRole('heading', { level: 1, name: 'Mesaje' }).waitFor();
      // The stored PIN starts a check at once, though one ran seconds ago
      // (the one that found no PIN when the token arrived): nothing to press.
      // Every message of the scenario arrives, each with its document.
      await page
        .waitForFunction((n) => document.querySelectorAll('[role="option"]').length === n, scenario.messages.length, { timeout: 120_000 })
        .catch(withOutput);
      const firms = page.getByRole('list', { name: 'Firme' });
      for (const name of ['EXEMPLU SOFTWARE', 'BETA LOGISTIC']) await firms.getByText(name, { exact: true }).waitFor({ timeout: 60_000 });
      await page.getByRole('option').filter({ hasText: 'Recipisa declaratiei D300' }).click();
      await page.locator('canvas[data-pdf-page="1"]').waitFor();
      await page.locator('.textLayer span').first().waitFor();
      await page.waitForFunction(() => /Document 3002/.test(document.querySelector('.textLayer')?.textContent ?? ''));
      await screenshot(page, 'devstack-messages');
      assert.deepEqual(await seriousViolations(page), []);
      const listed = (await spvRequests()).filter((r) => r.path === '/SPVWS2/rest/listaMesaje' && r.status === 200);
      assert.ok(listed.length > 0 && listed.every((r) => r.clientCert), 'listings went out with the token certificate');
      assert.deepEqual(problems, []);
    }));

  it('filters by company and type, and searches the text', () =>
    traced(browser, 'devstack-filters', async () => {
      const { page, problems } = browser;
      const rows = page.getByRole('option');
      const firms = page.getByRole('list', { name: 'Firme' });
      await firms.getByText('BETA LOGISTIC', { exact: true }).click();
      await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 2);
      for (const text of await rows.allTextContents()) assert.match(text, /87654321|D112|4004/);
      await page.getByRole('button', { name: /^Tip:/ }).click();
      await page.getByRole('menuitemradio', { name: 'RECIPISA', exact: true }).click();
      await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 1);
      assert.match(await rows.first().textContent(), /D112/);
      await screenshot(page, 'devstack-filtered');
      assert.deepEqual(await seriousViolations(page), []);

      await page.getByRole('link', { name: 'Panou principal' }).click();
      await page.getByRole('button', { name: /^Tip:/ }).click();
      await page.getByRole('menuitemradio', { name: 'Toate tipurile' }).click();
      await page.waitForFunction((n) => document.querySelectorAll('[role="option"]').length === n, scenario.messages.length);
      // By month: the twenty-day-old message alone, unless the month just began for all of them.
      const old = monthName(new Date(Date.now() - 20 * 86_400_000));
      if (old !== monthName(new Date(Date.now() - 150 * 60_000))) {
        await page.getByRole('button', { name: /^Perioadă:/ }).click();
        await page.getByRole('menuitemradio', { name: old, exact: true }).click();
        await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 1);
        assert.match(await rows.first().textContent(), /D112/);
        await page.getByRole('button', { name: /^Perioadă:/ }).click();
        await page.getByRole('menuitemradio', { name: 'Tot', exact: true }).click();
        await page.waitForFunction((n) => document.querySelectorAll('[role="option"]').length === n, scenario.messages.length);
      }
      await page.getByRole('searchbox', { name: 'Caută mesaje' }).fill('id_incarcare=4003');
      await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 1);
      assert.match(await rows.first().textContent(), /4003/);
      await page.getByRole('searchbox', { name: 'Caută mesaje' }).fill('');
      await page.waitForFunction((n) => document.querySelectorAll('[role="option"]').length === n, scenario.messages.length);
      assert.deepEqual(problems, []);
    }));

  it('fetches a company again, removes it and restores it', () =>
    traced(browser, 'devstack-company-again', async () => {
      const { page, problems } = browser;
      const firms = page.getByRole('list', { name: 'Firme' });
      await firms.getByText('BETA LOGISTIC', { exact: true }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Verifică ultimele 60 de zile' }).click();
      // The fetch asks the service for the longest history it gives: 59 days.
      const asked = await waitForRequest(requestLog, (r) => r.path === '/SPVWS2/rest/listaMesaje' && r.query.cif === '87654321');
      assert.equal(asked.query.zile, '59');

      await firms.getByText('BETA LOGISTIC', { exact: true }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Elimină firma...' }).click();
      const dialog = page.getByRole('dialog', { name: /^Elimină firma/ });
      await screenshot(page, 'devstack-remove-company');
      assert.deepEqual(await seriousViolations(page), []);
      await dialog.getByRole('button', { name: 'Elimină firma' }).click();
      await dialog.waitFor({ state: 'detached' });
      await firms.getByText('BETA LOGISTIC', { exact: true }).waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 3);

      await page.getByRole('link', { name: 'Setări' }).click();
      const removed = page.getByRole('listitem').filter({ hasText: '87654321' });
      await removed.waitFor();
      await screenshot(page, 'devstack-removed-companies');
      assert.deepEqual(await seriousViolations(page), []);
      await removed.getByRole('button', { name: 'Readu firma' }).click();
      await removed.waitFor({ state: 'detached' });
      await page.getByRole('link', { name: 'Înapoi' }).click();
      // Restoring brings back the last 60 days, as the screen promised: the
      // company's recent message and its twenty-day-old one, though a cycle
      // after today's fetch would ask for three days only.
      await firms.getByText('BETA LOGISTIC', { exact: true }).waitFor({ timeout: 120_000 }).catch(withOutput);
      await page
        .waitForFunction((n) => document.querySelectorAll('[role="option"]').length === n, scenario.messages.length, { timeout: 120_000 })
        .catch(withOutput);
      const history = (await spvRequests()).filter((r) => r.path === '/SPVWS2/rest/listaMesaje' && r.query.cif === '87654321');
      assert.equal(history.at(-1).query.zile, '59');
      assert.deepEqual(problems, []);
    }));
});
