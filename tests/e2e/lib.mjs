// Helpers for the browser tests: a norvane --serve instance with its own
// folders, a second launch against it, and Debian's Chromium.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmod, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const BIN = process.env.NORVANE_BIN;
const CHROMIUM = process.env.NORVANE_CHROMIUM || '/usr/bin/chromium';
const START_TIMEOUT_MS = 60_000;

/** Resolves with the first line of `stream` that matches `re`, or rejects when the process ends first. */
function waitForLine(proc, stream, re, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => done(new Error(`timed out waiting for ${what}; output so far:\n${buf}`)), START_TIMEOUT_MS);
    const onData = (chunk) => {
      buf += chunk;
      const m = buf.match(re);
      if (m) done(null, m);
    };
    const onExit = (code, signal) => done(new Error(`norvane ended (${code ?? signal}) before ${what}; output:\n${buf}`));
    function done(err, m) {
      clearTimeout(timer);
      stream.off('data', onData);
      proc.off('exit', onExit);
      err ? reject(err) : resolve(m);
    }
    stream.setEncoding('utf8');
    stream.on('data', onData);
    proc.on('exit', onExit);
  });
}

/** Private folders for one instance: config, data, cache, runtime and home. */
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
  return { dirs, env, cleanup: () => rm(root, { recursive: true, force: true }) };
}

/** Starts `norvane --serve --port 0 --serve-info FILE`; resolves once it listens. */
export async function startServe(home, extraArgs = []) {
  const infoFile = join(home.dirs.root, 'serve-info.json');
  const proc = spawn(BIN, ['--serve', '--port', '0', '--serve-info', infoFile, ...extraArgs], {
    env: home.env,
    cwd: home.dirs.HOME,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (c) => (stderr += c));
  try {
    await waitForLine(proc, proc.stdout, /http:\/\/127\.0\.0\.1:\d+\/\S*/, 'the serve address');
  } catch (e) {
    proc.kill('SIGKILL');
    e.message += `\nstderr:\n${stderr}`;
    throw e;
  }
  proc.stdout.resume(); // keep draining the process log
  const info = JSON.parse(await readFile(infoFile, 'utf8'));
  return {
    proc,
    info,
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

/** Chromium with a new empty profile and no background traffic. */
export async function openBrowser(home) {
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
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  return { context, page, problems, close: () => context.close() };
}
