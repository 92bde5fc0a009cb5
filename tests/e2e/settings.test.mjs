// Settings against the real executable: changes that survive a restart, the
// downloads folder moved to another file system with the service's progress
// on screen, and an update offered by the update stand-in and refused for a
// bad digest, the running program left as it was.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { copyFile, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { after, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { BIN, makeHome, openBrowser, passSignIn, screenshot, seriousViolations, startServe, waitForFile } from './lib.mjs';

if (!BIN) throw new Error('NORVANE_BIN must name the norvane executable');
const DEVSTACK = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'devstack');
const run = promisify(execFile);

/** Opens the page of a running instance on `path` and passes the sign-in. */
async function show(browser, app, path) {
  await browser.page.goto(new URL(path, app.pageUrl).href.replace(/\?.*/, '') + new URL(app.pageUrl).search);
  await passSignIn(browser.page, app);
}

describe('settings', () => {
  const cleanups = [];
  after(async () => {
    for (const c of cleanups.reverse()) await c();
  });

  it('keeps what was changed across a restart', async () => {
    const home = await makeHome();
    cleanups.push(home.cleanup);
    let app = await startServe(home);
    let browser = await openBrowser(home);
    cleanups.push(() => browser.close());
    const { page } = browser;
    await show(browser, app, '/settings');
    const autoPoll = page.getByRole('switch', { name: 'Verificare automată la fiecare oră' });
    const debug = page.getByRole('switch', { name: 'Activează jurnalul de depanare' });
    const autoStart = page.getByRole('switch', { name: 'Pornește odată cu sesiunea' });
    await autoPoll.waitFor();
    const was = { autoPoll: await autoPoll.getAttribute('aria-checked'), debug: await debug.getAttribute('aria-checked') };
    await autoPoll.click();
    await debug.click();
    await autoStart.click();
    for (const [s, v] of [[autoPoll, was.autoPoll], [debug, was.debug]]) await page.waitForFunction(([el, v]) => el.getAttribute('aria-checked') !== v, [await s.elementHandle(), v]);
    await page.getByLabel('CNP Personal').fill('1850101223344');
    await page.getByRole('status', { name: 'Salvat' }).waitFor();
    await screenshot(page, 'settings-changed');
    assert.deepEqual(await seriousViolations(page), []);
    assert.deepEqual(browser.problems, []);
    await browser.close();
    await app.stop();

    app = await startServe(home);
    browser = await openBrowser(home);
    await show(browser, app, '/settings');
    const p2 = browser.page;
    await p2.getByLabel('CNP Personal').waitFor();
    await p2.waitForFunction(() => document.querySelector('#personal-cnp')?.value === '1850101223344');
    const state = async (name) => p2.getByRole('switch', { name }).getAttribute('aria-checked');
    await p2.getByRole('heading', { name: 'Configurare PKCS#11' }).waitFor();
    assert.equal(await state('Verificare automată la fiecare oră'), was.autoPoll === 'true' ? 'false' : 'true');
    assert.equal(await state('Activează jurnalul de depanare'), was.debug === 'true' ? 'false' : 'true');
    assert.equal(await state('Pornește odată cu sesiunea'), 'true');
    assert.match(await readFile(join(home.dirs.XDG_CONFIG_HOME, 'autostart', 'norvane.desktop'), 'utf8'), /^Exec=/m);
    assert.deepEqual(browser.problems, []);
    await browser.close();
    await app.stop();
  });

  it('moves the downloads folder to another file system, showing the progress', async () => {
    const home = await makeHome();
    cleanups.push(home.cleanup);
    const app = await startServe(home);
    cleanups.push(() => app.stop());
    const from = (await app.call('SpvService', 'GetDownloadsLocation')).path;
    // Enough files that the move takes a while: one folder per company, as the poller files them.
    const files = [];
    for (let c = 0; c < 4; c++) {
      const dir = join(from, `1234567${c}`);
      await mkdir(dir, { recursive: true });
      for (let i = 0; i < 400; i++) {
        const name = join(`1234567${c}`, `${3000 + i}.pdf`);
        await writeFile(join(from, name), `%PDF-1.4\n% ${name}\n${'x'.repeat(8192)}\n%%EOF\n`);
        files.push(name);
      }
    }
    const target = await mkdtemp('/dev/shm/norvane-e2e-move-');
    cleanups.push(() => rm(target, { recursive: true, force: true }));
    const browser = await openBrowser(home);
    cleanups.push(() => browser.close());
    const { page } = browser;
    await show(browser, app, '/settings');
    await page.getByTestId('downloads-path').getByText(from).waitFor();
    // Every progress line the page shows, however briefly.
    await page.evaluate(() => {
      window.__moveProgress = [];
      new MutationObserver(() => {
        const t = document.querySelector('[data-testid="move-progress"]')?.textContent;
        if (t && window.__moveProgress.at(-1) !== t) window.__moveProgress.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole('button', { name: 'Schimbă folderul...' }).click();
    await page.getByLabel('Calea folderului').fill(target);
    await page.getByRole('button', { name: 'Continuă' }).click();
    const confirm = page.getByRole('dialog', { name: 'Schimbă folderul' });
    await confirm.getByText(target).waitFor();
    await screenshot(page, 'settings-move-confirm');
    assert.deepEqual(await seriousViolations(page), []);
    await confirm.getByRole('button', { name: 'Mută fișierele' }).click();
    await page.getByText('Fișierele au fost mutate cu succes.').waitFor({ timeout: 300_000 });
    await page.getByTestId('downloads-path').getByText(target).waitFor();
    await screenshot(page, 'settings-moved');
    const seen = await page.evaluate(() => window.__moveProgress);
    assert.ok(seen.length > 0, 'no progress was shown during the move');
    for (const line of seen) assert.match(line, /^Se mută fișierele: \d+ din \d+$/);
    const moved = (await readdir(target, { recursive: true })).filter((f) => f.endsWith('.pdf')).sort();
    assert.deepEqual(moved, [...files].sort());
    assert.deepEqual(browser.problems, []);
  });

  it('offers an update and refuses it for a bad digest, the program unchanged', async () => {
    const home = await makeHome();
    cleanups.push(home.cleanup);
    const root = home.dirs.root;
    const pki = join(root, 'pki');
    await run('bash', [join(DEVSTACK, 'pki', 'ca.sh'), pki]);
    const hostDir = join(root, 'host');
    await mkdir(hostDir);
    await writeFile(join(hostDir, 'norvane-linux'), 'not the program it claims to be\n');
    await writeFile(join(hostDir, 'version.json'), JSON.stringify({ version: '9.9.9', linux: { filename: 'norvane-linux', checksum: 'e'.repeat(64) } }));
    const ready = join(root, 'updates.json');
    const host = spawn(
      process.execPath,
      [join(DEVSTACK, 'updates', 'server.js'), '--dir', hostDir, '--cert', join(pki, 'server.pem'), '--key', join(pki, 'server.key'), '--port', '0', '--port-file', ready, '--exit-with-stdin'],
      { stdio: ['pipe', 'ignore', 'inherit'] },
    );
    cleanups.push(() => (host.stdin.end(), host.kill()));
    const failed = once(host, 'exit').then(([code]) => Promise.reject(new Error(`update host ended (${code})`)));
    await Promise.race([waitForFile(ready), failed]);
    const { url } = JSON.parse(await readFile(ready, 'utf8'));
    // A copy of the program, so that nothing can replace the one under test.
    home.bin = join(root, 'bin', 'norvane');
    await copyFile(BIN, home.bin);
    await run('chmod', ['755', home.bin]);
    const digest = async () => createHash('sha256').update(await readFile(home.bin)).digest('hex');
    const before = await digest();
    Object.assign(home.env, { NORVANE_UPDATE_URL: url, NORVANE_CA_FILE: join(pki, 'ca.pem'), NORVANE_DEV_BUILD: '0' });
    const app = await startServe(home);
    cleanups.push(() => app.stop());
    const browser = await openBrowser(home);
    cleanups.push(() => browser.close());
    const { page } = browser;
    // The gate at start tries the update; the bad digest lets the application through.
    await show(browser, app, '/settings');
    await page.getByRole('heading', { level: 1, name: 'Setări' }).waitFor();
    await page.getByRole('button', { name: 'Verifică actualizări' }).click();
    const offer = page.getByRole('dialog', { name: 'O versiune nouă este disponibilă' });
    await offer.getByText('→ v9.9.9').waitFor();
    await screenshot(page, 'settings-update-offered');
    assert.deepEqual(await seriousViolations(page), []);
    await offer.getByRole('button', { name: 'Actualizează acum' }).click();
    await offer.getByText('Actualizarea a eșuat. Încercați din nou.').waitFor();
    await screenshot(page, 'settings-update-refused');
    assert.equal(await digest(), before, 'the executable was replaced');
    assert.equal(app.proc.exitCode, null);
    assert.notEqual(await app.call('UpdateService', 'GetCurrentVersion'), '9.9.9');
    await assert.rejects(app.call('UpdateService', 'ApplyUpdate'), /checksum mismatch/);
    // Only console errors of the refused update itself.
    assert.deepEqual(browser.problems.filter((p) => !/ApplyUpdate failed|update gate/.test(p)), []);
  });
});
