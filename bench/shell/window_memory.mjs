// The window's idle memory over a full archive against an empty one, in the
// same run: a signed-in window under Xvfb showing the messages screen, once
// over 100,000 messages (bench/db's archive, written by bench_fill_archive)
// and once over none. After the window has settled (its processes used less
// than 2% of a core for three seconds running), the proportional set size
// (PSS) is summed over the window's process and every process under it.
//
// Usage: node bench/shell/window_memory.mjs NORVANE_BINARY [RUNS] FILL_ARCHIVE_BINARY
//   SCREENSHOTS=DIR writes what each window showed when it was measured.
//   NORVANE_BENCH_MESSAGES / NORVANE_BENCH_COMPANIES: another archive size
//   (an accounting office: 1000000 and 300).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, readdir, readFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';

const bin = resolve(process.argv[2] ?? 'build/norvane');
const runs = Number(process.argv[3] ?? 3);
const fill = resolve(process.argv[4] ?? 'build/bench/shell/bench_fill_archive');
process.env.NORVANE_BIN = bin;
const { makeHome, startServe } = await import('../../tests/e2e/lib.mjs');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const TICK = 100; // clock ticks a second (USER_HZ)

async function exec(cmd, args, env) {
  const p = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const out = [];
  p.stdout.on('data', (c) => out.push(c));
  const [code] = await once(p, 'exit');
  if (code !== 0) throw new Error(`${cmd} ended with ${code}`);
  return Buffer.concat(out);
}

/** The process and every process under it. */
async function tree(pid) {
  const all = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    all.push(p);
    for (const t of await readdir(`/proc/${p}/task`).catch(() => [])) {
      const kids = await readFile(`/proc/${p}/task/${t}/children`, 'utf8').catch(() => '');
      queue.push(...kids.split(/\s+/).filter(Boolean).map(Number));
    }
  }
  return all;
}

async function cpuTicks(pids) {
  let sum = 0;
  for (const p of pids) {
    const stat = await readFile(`/proc/${p}/stat`, 'utf8').catch(() => '');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    sum += Number(f[11] ?? 0) + Number(f[12] ?? 0);
  }
  return sum;
}

/** PSS (kB) of the mappings of files whose path ends with `suffix`, from /proc/PID/smaps. */
function mappedFile(smaps, suffix) {
  let kb = 0;
  let inFile = false;
  for (const line of smaps.split('\n')) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) inFile = line.trimEnd().endsWith(suffix);
    else if (inFile && line.startsWith('Pss:')) kb += Number(line.split(/\s+/)[1]);
  }
  return kb;
}

async function memory(pids) {
  let pss = 0;
  let database = 0;
  const each = [];
  for (const p of pids) {
    const rollup = await readFile(`/proc/${p}/smaps_rollup`, 'utf8').catch(() => '');
    const kb = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    const name = (await readFile(`/proc/${p}/comm`, 'utf8').catch(() => '?')).trim();
    // The database is read through a memory map: its pages are the file's,
    // clean, and given back by the kernel whenever it needs them.
    database += mappedFile(await readFile(`/proc/${p}/smaps`, 'utf8').catch(() => ''), '/norvane.db');
    pss += kb;
    each.push(`${name} ${Math.round(kb / 1024)}`);
  }
  return { pss, database, each };
}

async function startDisplay() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let number = '';
  for await (const c of proc.stdio[3]) {
    number += c;
    if (number.includes('\n')) break;
  }
  return { name: `:${number.trim()}`, proc };
}

/** A signed-in home (the ZARN stand-in approves through the stand-in browser), its archive full or empty. */
async function signedInHome(full) {
  const home = await makeHome();
  delete home.env.NORVANE_TEST_HOOKS;
  home.env.NO_AT_BRIDGE = '1';
  const serve = await startServe(home);
  await serve.call('AuthService', 'Login');
  while (!(await serve.call('AuthService', 'IsLoggedIn'))) await pause(50);
  await serve.stop();
  const shape = [];
  if (process.env.NORVANE_BENCH_MESSAGES) shape.push('--messages', process.env.NORVANE_BENCH_MESSAGES);
  if (process.env.NORVANE_BENCH_COMPANIES) shape.push('--companies', process.env.NORVANE_BENCH_COMPANIES);
  if (full) await exec(fill, [...shape, join(home.dirs.XDG_CONFIG_HOME, 'norvane')], process.env);
  return home;
}

/** Starts the window; resolves with its idle PSS (kB) and the processes it is spread over. */
async function measure(display, home, label) {
  const win = spawn(bin, [], { env: { ...home.env, DISPLAY: display.name }, cwd: home.dirs.HOME, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  for (const s of [win.stdout, win.stderr]) s.on('data', (c) => (out += c));
  try {
    while (!out.includes('first frame with content drawn')) {
      if (win.exitCode !== null) throw new Error(`the window ended:\n${out}`);
      await pause(50);
    }
    // Settled: three seconds in a row under 2% of a core, after at least five.
    await pause(5000);
    let quiet = 0;
    let last = await cpuTicks(await tree(win.pid));
    const deadline = Date.now() + 120_000;
    while (quiet < 3 && Date.now() < deadline) {
      await pause(1000);
      const now = await cpuTicks(await tree(win.pid));
      quiet = now - last <= 0.02 * TICK ? quiet + 1 : 0;
      last = now;
    }
    const pids = await tree(win.pid);
    const m = await memory(pids);
    if (process.env.SCREENSHOTS) {
      await mkdir(process.env.SCREENSHOTS, { recursive: true });
      const raw = await exec('xwd', ['-display', display.name, '-root', '-silent'], process.env);
      const png = spawn('convert', ['xwd:-', '-crop', '1200x800+0+0', '+repage', join(process.env.SCREENSHOTS, `window-memory-${label}.png`)]);
      png.stdin.end(raw);
      await once(png, 'exit');
    }
    return { ...m, procs: pids.length };
  } finally {
    win.kill('SIGTERM');
    await once(win, 'exit');
  }
}

const display = await startDisplay();
const figures = { full: [], empty: [] };
try {
  for (let r = 0; r < runs; r++) {
    // Alternating, so that a change in the machine's load falls on both.
    for (const label of r % 2 ? ['empty', 'full'] : ['full', 'empty']) {
      const home = await signedInHome(label === 'full');
      try {
        const m = await measure(display, home, label);
        figures[label].push(m);
        console.log(
          `run ${r + 1} ${label}: PSS ${Math.round(m.pss / 1024)} MB over ${m.procs} processes (${m.each.join(', ')}; ` +
            `the database file mapped: ${Math.round(m.database / 1024)} MB)`,
        );
      } finally {
        await home.cleanup();
      }
    }
  }
} finally {
  display.proc.kill('SIGTERM');
}
const mb = (xs) => Math.round(median(xs.map((m) => m.pss)) / 1024);
const load = (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');
console.log(`window idle PSS, median of ${runs} (load ${load}):`);
const n = Number(process.env.NORVANE_BENCH_MESSAGES ?? 100000).toLocaleString('en');
console.log(`  ${`${n} messages on the messages screen:`.padEnd(40)} ${mb(figures.full)} MB`);
console.log(`  empty archive:                           ${mb(figures.empty)} MB`);
console.log(`  the archive's cost:                      ${mb(figures.full) - mb(figures.empty)} MB`);
const dbMB = Math.round(median(figures.full.map((m) => m.database)) / 1024);
console.log(`    of which the database file, mapped:    ${dbMB} MB (clean file pages)`);
