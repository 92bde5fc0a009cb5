// The newcomer's demo (tools/demo/demo.sh --serve) end to end, as a user
// meets it: the printed address opens the sign-in screen, the ZARN stand-in's
// page signs in with one click, the PIN printed in the terminal opens the
// token, the first poll fills the archive, and a document shows its summary.
// Stopping the demo with Ctrl-C (SIGINT to its process group, as a terminal
// sends it) leaves no process and no folder behind.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { BIN, openBrowser, screenshot } from './lib.mjs';

const DEMO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'demo', 'demo.sh');
const WAIT_MS = 240_000;

/** The demo's terminal: its lines, and waits for one that matches. */
class Terminal {
  constructor(proc) {
    this.text = '';
    this.waiters = [];
    for (const s of [proc.stdout, proc.stderr]) {
      s.setEncoding('utf8');
      s.on('data', (c) => {
        this.text += c;
        for (const w of [...this.waiters]) w();
      });
    }
    proc.on('exit', () => {
      this.ended = true;
      for (const w of [...this.waiters]) w();
    });
  }
  /** Resolves with the first capture group of `re` once the output holds it. */
  waitFor(re) {
    return new Promise((resolvePromise, reject) => {
      const timer = setTimeout(() => done(new Error(`timed out waiting for ${re}; output:\n${this.text}`)), WAIT_MS);
      const check = () => {
        const m = re.exec(this.text);
        if (m) return done(null, m[1]);
        if (this.ended) done(new Error(`the demo ended before ${re}; output:\n${this.text}`));
      };
      const done = (err, v) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
        err ? reject(err) : resolvePromise(v);
      };
      this.waiters.push(check);
      check();
    });
  }
}

let demo;
let terminal;
let scratch;
let browser;

before(async () => {
  assert.ok(BIN, 'NORVANE_BIN names the executable');
  scratch = await mkdtemp(join(tmpdir(), 'norvane-demo-test-'));
  const env = { ...process.env, NORVANE_BIN: BIN, TMPDIR: scratch };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY']) delete env[k];
  // Its own process group, as a job started from a terminal has.
  demo = spawn(DEMO, ['--serve', '--feed-seconds', '5'], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  terminal = new Terminal(demo);
});

after(async () => {
  await browser?.close();
  if (demo.exitCode === null && demo.signalCode === null) {
    try {
      process.kill(-demo.pid, 'SIGKILL');
    } catch {}
  }
  await rm(scratch, { recursive: true, force: true });
});

// The processes of process group `pgid`, with their command names, read
// from /proc (zombies included: they still hold the group).
function groupMembers(pgid) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${d}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid) out.push(`${d} ${stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))} ${fields[0]}`);
  }
  return out;
}

test('from sign-in to a summary on screen, then Ctrl-C stops everything', { timeout: 600_000 }, async (t) => {
  const started = Date.now();
  const step = (what) => t.diagnostic(`${what} after ${Date.now() - started} ms`);
  const address = await terminal.waitFor(/open in a browser: (\S+)/);
  const pin = await terminal.waitFor(/PIN of the token: (\d+)/);
  const folder = await terminal.waitFor(/folder: +(\S+)/);
  assert.ok(folder.startsWith(scratch), folder);

  browser = await openBrowser({ dirs: { root: scratch } });
  const { page, context, problems } = browser;
  await page.goto(address);
  await page.locator('html[data-app-ready="1"][data-native-events="open"]').waitFor({ state: 'attached' });

  // The program hands the sign-in address to the demo's xdg-open, which
  // prints it; the user opens it and presses the stand-in's one button.
  await page.getByRole('button', { name: 'Autentificare cu ZARN' }).click();
  const signIn = await terminal.waitFor(/Conectare ZARN: (\S+)/);
  const zarn = await context.newPage();
  await zarn.goto(signIn);
  await zarn.getByRole('button', { name: 'Autentificare' }).click();
  await zarn.waitForLoadState();
  await zarn.close();
  await page.locator('aside').waitFor();
  step('signed in');

  // The token is in the reader without a PIN: the prompt asks for it.
  const prompt = page.getByRole('dialog', { name: /Introduceți PIN-ul pentru/ });
  await prompt.waitFor({ timeout: WAIT_MS });
  await screenshot(page, 'demo-pin-prompt');
  await prompt.getByPlaceholder('PIN token').fill(pin);
  await prompt.getByRole('button', { name: 'Salvează PIN' }).click();
  await prompt.waitFor({ state: 'detached' });

  step('PIN stored');
  // The stored PIN starts the first full check by itself.
  await terminal.waitFor(/(PIN stored)/);
  const filled = await terminal.waitFor(/archive filled: (\d+) documents/);
  step(`archive filled (${/archive filled: .*/.exec(terminal.text)[0]})`);
  assert.ok(Number(filled) > 300, `archive of ${filled} documents`);

  // The pre-filled VAT return, found by its details, opens with its summary.
  await page.getByPlaceholder('Caută mesaje...').fill('Decont precompletat');
  // The rows of the search, not the list shown until its answer comes.
  const row = page
    .getByRole('listbox', { name: 'Mesaje' })
    .getByRole('option')
    .filter({ hasText: 'Decont precompletat RO e-TVA' })
    .first();
  await row.waitFor({ timeout: WAIT_MS });
  await row.click();
  const summary = page.getByRole('article', { name: 'Sumar document' });
  await summary.waitFor({ timeout: WAIT_MS });
  assert.match(await summary.textContent(), /Decont precompletat RO e-TVA/);
  assert.match(await summary.textContent(), /EXEMPLU CONSTRUC/);
  await screenshot(page, 'demo-summary');
  step('summary shown');

  // New messages keep arriving while the demo runs.
  await terminal.waitFor(/(mesaj nou în SPV)/);
  assert.deepEqual(problems, []);

  // Ctrl-C: the terminal sends SIGINT to the whole foreground group.
  const exited = once(demo, 'exit');
  process.kill(-demo.pid, 'SIGINT');
  await exited;
  assert.match(terminal.text, /demo: stopped/);
  // Processes killed at the very end may still wait to be reaped by init
  // for a moment after the script has exited.
  const deadline = Date.now() + 10_000;
  while (groupMembers(demo.pid).length > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(groupMembers(demo.pid), [], 'a process of the demo outlived it');
  assert.equal(existsSync(folder), false, 'the demo folder is removed');
});
