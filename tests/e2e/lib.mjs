// Helpers for the browser tests: a norvane --serve instance with its own
// folders, a second launch against it, and Debian's Chromium.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { watch } from 'node:fs';
import { access, chmod, mkdir, mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

export const BIN = process.env.NORVANE_BIN;
const CHROMIUM = process.env.NORVANE_CHROMIUM || '/usr/bin/chromium';
const START_TIMEOUT_MS = 60_000;

/**
 * Resolves with the parsed JSON of `file` once it exists and parses; rejects
 * when `proc` ends first or after the start time-out. Waits on directory
 * events, not on a timer.
 */
function waitForJsonFile(file, proc, output) {
  return new Promise((resolve, reject) => {
    let finished = false;
    const watcher = watch(dirname(file));
    const timer = setTimeout(() => done(new Error(`timed out waiting for ${file}; output so far:\n${output()}`)), START_TIMEOUT_MS);
    const onExit = (code, signal) => done(new Error(`norvane ended (${code ?? signal}) before writing ${file}; output:\n${output()}`));
    function done(err, value) {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      watcher.close();
      proc.off('exit', onExit);
      err ? reject(err) : resolve(value);
    }
    async function attempt() {
      try {
        done(null, JSON.parse(await readFile(file, 'utf8')));
      } catch {
        // not there yet, or still being written: the next event tries again
      }
    }
    watcher.on('change', attempt);
    proc.on('exit', onExit);
    attempt();
  });
}

const DEVSTACK = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'devstack');

/** Starts the ZARN identity provider and platform stand-in; resolves with its address and process. */
async function startZarn(root) {
  const portFile = join(root, 'zarn.json');
  const proc = spawn(process.execPath, [join(DEVSTACK, 'zarn', 'server.js'), '--port', '0', '--port-file', portFile, '--exit-with-stdin'], {
    stdio: ['pipe', 'ignore', 'inherit'],
  });
  const info = await waitForJsonFile(portFile, proc, () => '');
  return { url: info.url, proc };
}

/**
 * Private folders for one instance (config, data, cache, runtime and home),
 * the ZARN stand-in it signs in against, and an `xdg-open` first on PATH that
 * plays the browser for sign-in addresses and records every other path it is
 * asked to open in `<root>/xdg-open.args`.
 */
export async function makeHome() {
  const root = await mkdtemp(join(tmpdir(), 'norvane-e2e-'));
  const dirs = {
    root,
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_RUNTIME_DIR: join(root, 'run'),
  };
  for (const [k, v] of Object.entries(dirs)) if (k !== 'root') await mkdir(v, { recursive: true });
  await chmod(dirs.XDG_RUNTIME_DIR, 0o700);
  const env = { ...process.env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[k];
  Object.assign(env, {
    HOME: dirs.HOME,
    XDG_CONFIG_HOME: dirs.XDG_CONFIG_HOME,
    XDG_DATA_HOME: dirs.XDG_DATA_HOME,
    XDG_CACHE_HOME: dirs.XDG_CACHE_HOME,
    XDG_RUNTIME_DIR: dirs.XDG_RUNTIME_DIR,
    NORVANE_TEST_HOOKS: '1',
  });
  const zarn = await startZarn(root);
  env.NORVANE_ZARN_AUTH_URL = zarn.url;
  env.NORVANE_ZARN_API_URL = zarn.url;
  const bin = join(root, 'bin');
  const opened = join(root, 'xdg-open.args');
  await mkdir(bin, { recursive: true });
  await writeFile(
    join(bin, 'xdg-open'),
    `#!/bin/sh\ncase "$1" in http://*|https://*) exec '${process.execPath}' '${join(DEVSTACK, 'zarn', 'fake-browser.js')}' "$@";; esac\n` +
      `printf '%s\\n' "$@" > '${opened}.tmp' && mv '${opened}.tmp' '${opened}'\n`,
  );
  await chmod(join(bin, 'xdg-open'), 0o755);
  env.PATH = `${bin}:${env.PATH}`;
  return {
    dirs,
    env,
    zarn,
    cleanup: async () => {
      zarn.proc.stdin.end();
      zarn.proc.kill();
      await rm(root, { recursive: true, force: true });
    },
  };
}

/** Starts `norvane --serve --port 0 --serve-info FILE`; resolves once it listens. */
export async function startServe(home, extraArgs = []) {
  const infoFile = join(home.dirs.root, 'serve-info.json');
  // `home.bin` runs another copy of the executable (one a test may let update itself).
  const proc = spawn(home.bin ?? BIN, ['--serve', '--port', '0', '--serve-info', infoFile, ...extraArgs], {
    env: home.env,
    cwd: home.dirs.HOME,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  for (const stream of [proc.stdout, proc.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (c) => {
      if (output.length < 64_000) output += c;
    });
  }
  let info;
  try {
    info = await waitForJsonFile(infoFile, proc, () => output);
  } catch (e) {
    proc.kill('SIGKILL');
    throw e;
  }
  return {
    proc,
    info,
    /** What the process wrote so far (for failure messages). */
    output: () => output,
    /** The page's address with its token. */
    pageUrl: `${info.url.replace(/\/?(\?.*)?$/, '/')}?token=${encodeURIComponent(info.token)}`,
    origin: new URL(info.url).origin,
    async call(object, method, args = []) {
      const res = await fetch(`${new URL(info.url).origin}/api/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${info.token}` },
        body: JSON.stringify({ object, method, args }),
      });
      const body = await res.json();
      if (!body.ok) throw new Error(`${object}.${method}: ${res.status} ${body.error}`);
      return body.result;
    },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const exited = once(proc, 'exit');
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 15_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

/** Runs a second `norvane ARGS…` (no shell) in `cwd`; resolves with its exit code and output. */
export async function secondLaunch(home, args, cwd) {
  const proc = spawn(BIN, args, { env: home.env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (c) => (out += c));
  proc.stderr.on('data', (c) => (out += c));
  const timer = setTimeout(() => proc.kill('SIGKILL'), START_TIMEOUT_MS);
  const [code, signal] = await once(proc, 'exit');
  clearTimeout(timer);
  return { code, signal, out };
}

/** Chromium with a new empty profile and no background traffic; `trace` records a trace for `traced`. */
export async function openBrowser(home, { trace = false } = {}) {
  const profile = join(home.dirs.root, 'chromium-profile');
  await mkdir(profile, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1200, height: 800 },
  });
  // Recorded all along when asked for, kept only for a step that fails (see `traced`).
  if (trace) await context.tracing.start({ screenshots: true, snapshots: true });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  // Operations the executable under test does not offer yet answer 404
  // "unknown method"; they are listed apart so that a test can say which.
  const unbound = new Set();
  page.on('pageerror', (e) => {
    problems.push(`page error: ${e.message}`);
    console.error(`page error: ${e.stack ?? e.message}`);
  });
  page.on('response', (r) => {
    if (r.status() === 404 && new URL(r.url()).pathname === '/api/call') {
      const body = r.request().postDataJSON?.() ?? {};
      unbound.add(`${body.object}.${body.method}`);
      return;
    }
    if (r.status() >= 400) problems.push(`${r.status()} for ${r.request().method()} ${r.url().replace(/token=[^&]*/, 'token=…')}`);
  });
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    if (/unknown method/.test(text)) return;
    if (/status of 404/.test(text) && new URL(m.location().url || 'http://x/').pathname === '/api/call') return;
    problems.push(`console error: ${text}`);
  });
  return { context, page, problems, unbound, close: () => context.close() };
}

/**
 * Waits for the page's event stream, then, when the sign-in screen is shown,
 * signs in for real: the button starts the sign-in, the stand-in browser
 * follows the address and the ZARN stand-in approves at once.
 */
export async function passSignIn(page, app) {
  await page.locator('html[data-app-ready="1"][data-native-events="open"]').waitFor({ state: 'attached' });
  const login = page.getByRole('button', { name: 'Autentificare cu ZARN' });
  const shell = page.locator('aside');
  await login.or(shell).first().waitFor();
  if (await login.isVisible()) {
    await login.click();
    await shell.waitFor();
  }
}

/** Runs axe-core on the page; resolves with the serious and critical violations. */
export async function seriousViolations(page) {
  const { default: AxeBuilder } = await import('@axe-core/playwright');
  // A notice fading in has, for a moment, the contrast of a half-transparent
  // text; the check looks at the screen once such movements have ended
  // (endless ones, a spinner's, are left running).
  // A movement that began while the check ran (a poll's notice arriving
  // under load) gives a finding of a moment in between: a finding is only
  // taken when it is still there once that movement has ended too.
  const settle = () =>
    page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
          .map((a) => a.finished.catch(() => {})),
      ),
    );
  await settle();
  let result = await new AxeBuilder({ page }).analyze();
  for (let again = 0; again < 2 && result.violations.some((v) => v.impact === 'serious' || v.impact === 'critical'); again++) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    await settle();
    result = await new AxeBuilder({ page }).analyze();
  }
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`);
}

/** Where the tests write their screenshots (under the build tree). */
export const SCREENSHOTS =
  process.env.NORVANE_SCREENSHOTS || resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'build', 'screenshots');

/**
 * `body` as one step of a browser test: when it fails, the Playwright trace
 * of the step (every action, with the page's snapshots, console and network)
 * and a screenshot of the page at that moment are kept under
 * `SCREENSHOTS/failures/`, and the error names them, so that a failure seen
 * once says why. A step that passes keeps nothing.
 */
export async function traced(browser, name, body) {
  await browser.context.tracing.startChunk({ title: name });
  try {
    await body();
  } catch (e) {
    const dir = join(SCREENSHOTS, 'failures');
    await mkdir(dir, { recursive: true });
    const file = (ext) => join(dir, `${name.replace(/[^A-Za-z0-9_-]+/g, '-')}.${ext}`);
    const kept = [];
    await browser.page
      .screenshot({ path: file('png'), timeout: 10_000 })
      .then(() => kept.push(file('png')))
      .catch(() => {});
    await browser.context.tracing
      .stopChunk({ path: file('trace.zip') })
      .then(() => kept.push(`${file('trace.zip')} (npx playwright-core show-trace FILE)`))
      .catch(() => {});
    if (e instanceof Error) e.message += `\nkept for this failure: ${kept.join(', ') || 'nothing (the browser is gone)'}`;
    throw e;
  }
  await browser.context.tracing.stopChunk();
}

export async function screenshot(page, name) {
  await mkdir(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

/** Resolves once `file` exists; waits on directory events, not on a timer. */
export function waitForFile(file) {
  return new Promise((resolvePromise, reject) => {
    const watcher = watch(dirname(file));
    const timer = setTimeout(() => {
      watcher.close();
      reject(new Error(`timed out waiting for ${file}`));
    }, START_TIMEOUT_MS);
    const check = () =>
      access(file).then(
        () => {
          clearTimeout(timer);
          watcher.close();
          resolvePromise();
        },
        () => {},
      );
    watcher.on('change', check);
    check();
  });
}

/** Starts a devstack server that writes its ready file by rename once it listens; resolves with its address. */
export async function startStandIn(script, args, readyFile) {
  const proc = spawn(process.execPath, [join(DEVSTACK, script), ...args, '--port', '0', '--port-file', readyFile, '--exit-with-stdin'], {
    stdio: ['pipe', 'ignore', 'inherit'],
  });
  const failed = once(proc, 'exit').then(([code]) => Promise.reject(new Error(`${script} ended (${code}) before it listened`)));
  await Promise.race([waitForFile(readyFile), failed]);
  const info = JSON.parse(await readFile(readyFile, 'utf8'));
  return { url: info.url, stop: () => (proc.stdin.end(), proc.kill()) };
}

/**
 * A private pcscd with the virtual reader (`norvane-vcard --pcscd`), its
 * token out of the reader: `plug()` and `unplug()` move it, each resolving
 * once the card program reports it done.
 */
export async function startCard(vcard) {
  const proc = spawn(vcard, ['--pcscd'], { stdio: ['pipe', 'pipe', 'inherit'] });
  proc.stdout.setEncoding('utf8');
  let text = '';
  const waiters = new Set();
  proc.stdout.on('data', (c) => {
    text += c;
    for (const w of [...waiters]) w();
  });
  const waitLine = (prefix) =>
    new Promise((resolvePromise, reject) => {
      const from = text.length;
      const check = () => {
        const line = text.slice(from).split('\n').find((l) => l.startsWith(prefix) || l.startsWith('error'));
        if (line === undefined && proc.exitCode === null) return;
        waiters.delete(check);
        line?.startsWith(prefix) ? resolvePromise(line) : reject(new Error(`norvane-vcard: ${line ?? 'ended'}`));
      };
      waiters.add(check);
      proc.on('exit', check);
    });
  // The card starts in the reader; the first lines name the socket.
  const started = text.includes('plugged 0') ? Promise.resolve() : waitLine('plugged 0');
  await started;
  const socket = /^PCSCLITE_CSOCK_NAME=(.*)$/m.exec(text)?.[1];
  if (!socket) throw new Error('norvane-vcard printed no socket');
  const command = (cmd, answer) => {
    const done = waitLine(answer);
    proc.stdin.write(`${cmd}\n`);
    return done;
  };
  await command('unplug 0', 'unplugged 0');
  return {
    socket,
    plug: () => command('plug 0', 'plugged 0'),
    unplug: () => command('unplug 0', 'unplugged 0'),
    stop: () => (proc.stdin.end('quit\n'), proc.kill()),
  };
}

/**
 * The SPV side of a journey: ZARN told the companies' names (so that its
 * tenants and the registry agree, whichever names a company first), a CA and
 * a SoftHSM token holding the client certificate, the SPV and registry
 * stand-ins with their scenarios, and an empty NSS folder. Returns the
 * program's environment for them, the SPV request log and the stand-ins'
 * stops.
 */
export async function startSpvStack(home, { scenario, companies, pin }) {
  const run = promisify(execFile);
  const tenants = Object.entries(companies).map(([vatid, name]) => ({ vatid, name }));
  const told = await fetch(`${home.zarn.url}/_control`, { method: 'POST', body: JSON.stringify({ tenants }) });
  if (told.status !== 200) throw new Error(`the ZARN stand-in refused the tenants: ${told.status}`);
  const root = home.dirs.root;
  const pki = join(root, 'pki');
  await run('bash', [join(DEVSTACK, 'pki', 'ca.sh'), pki]);
  const { stdout: softhsmConf } = await run('bash', [join(DEVSTACK, 'pki', 'softhsm-token.sh'), join(root, 'token'), pki, pin, 'rsa']);
  const scenarioFile = join(root, 'scenario.json');
  await writeFile(`${scenarioFile}.tmp`, JSON.stringify(scenario));
  await rename(`${scenarioFile}.tmp`, scenarioFile);
  const requestLog = join(root, 'spv-requests.jsonl');
  const tls = ['--cert', join(pki, 'server.pem'), '--key', join(pki, 'server.key')];
  const stops = [];
  const spv = await startStandIn('spv/server.js', [...tls, '--ca', join(pki, 'ca.pem'), '--scenario', scenarioFile, '--log', requestLog], join(root, 'spv.json'));
  stops.push(spv.stop);
  const registryScenario = join(root, 'registry.json');
  await writeFile(registryScenario, JSON.stringify({ companies }));
  const registry = await startStandIn('registry/server.js', [...tls, '--scenario', registryScenario], join(root, 'registry.json.ready'));
  stops.push(registry.stop);
  await mkdir(join(root, 'nss'), { recursive: true });
  return {
    requestLog,
    stops,
    env: {
      SOFTHSM2_CONF: softhsmConf.trim(),
      SPV_PKCS11_MODULE: '/usr/lib/softhsm/libsofthsm2.so',
      NORVANE_SPV_URL: spv.url,
      NORVANE_REGISTRY_URL: registry.url,
      NORVANE_CA_FILE: join(pki, 'ca.pem'),
      NSS_DB_DIR: join(root, 'nss'),
    },
  };
}
