// Every screen in the real window under Xvfb, driven as a user drives it:
// pointer clicks and typing through xdotool, nothing reached inside the page.
// The program runs against the devstack stand-ins (ZARN, SPV, the registry)
// with a virtual token in a private pcscd: the sign-in button hands the
// address to a stand-in browser, the token's PIN is typed into the prompt,
// the poll fills the archive, a document opens, a folder handed over by a
// second launch is scanned on the export screen, and the settings screens,
// the log panel and the user menu are opened; started again under a dark
// system theme, the window follows it. Each screen is written to
// <screenshots>/window/NAME.png once the screen stops changing.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { watch } from 'node:fs';
import { cp, mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { BIN, makeHome, SCREENSHOTS, startCard, startServe, startSpvStack } from '../e2e/lib.mjs';

if (!BIN) throw new Error('NORVANE_BIN must name the norvane executable');
const HERE = dirname(fileURLToPath(import.meta.url));
const INVOICES = resolve(HERE, '..', 'e2e', 'fixtures', 'efactura');
const VCARD = process.env.NORVANE_VCARD || join(dirname(BIN), 'tools', 'devstack', 'vcard', 'norvane-vcard');
const OUT = join(SCREENSHOTS, 'window');
const WAIT_MS = 60_000;
const QUIET_MS = 800;
const WIDTH = 1200;
const HEIGHT = 800;
const PIN = '4321';
const run = promisify(execFile);

const COMPANIES = { '12345678': 'EXEMPLU SOFTWARE SRL', '87654321': 'BETA LOGISTIC SRL' };
const scenario = {
  allowedCifs: Object.keys(COMPANIES),
  messages: [
    ['3001', '12345678', 'FACTURA PRIMITA', 'Factura cu id_incarcare=4001 emisa de cif_emitent=11111111 pentru cif_beneficiar=12345678', 30],
    ['3002', '12345678', 'RECIPISA', 'Recipisa declaratiei D300 pentru ianuarie', 90],
    ['3003', '12345678', 'FACTURA TRIMISA', 'Factura cu id_incarcare=4003 emisa de cif_emitent=12345678 pentru cif_beneficiar=22222222', 150],
    ['3004', '87654321', 'FACTURA PRIMITA', 'Factura cu id_incarcare=4004 emisa de cif_emitent=33333333 pentru cif_beneficiar=87654321', 60],
  ].map(([id, cif, tip, detalii, ageMinutes]) => ({ id, cif, tip, detalii, ageMinutes, id_solicitare: String(Number(id) + 1000), pdfText: `Document ${id}` })),
};

// Where things are in the 1200x800 window (the layout's fixed frame: the
// 288-pixel sidebar, its 52-pixel header, the rows of its navigation).
const AT = {
  signIn: [600, 513],
  settings: [260, 26],
  back: [260, 26],
  exportScreen: [117, 110],
  firstMessage: [500, 178],
  general: [75, 106],
  devices: [86, 146],
  zarn: [67, 186],
  userMenu: [100, 765],
  logButton: [1166, 766],
  logClose: [1157, 489],
  rest: [700, 20], // the empty header of the main area: hovers nothing
};

/** Runs a program; resolves with its standard output as bytes. */
function tool(cmd, args, input) {
  return new Promise((resolvePromise, reject) => {
    const p = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    let err = '';
    p.stdout.on('data', (c) => out.push(c));
    p.stderr.on('data', (c) => (err += c));
    p.on('error', reject);
    p.on('exit', (code) => (code === 0 ? resolvePromise(Buffer.concat(out)) : reject(new Error(`${cmd} ${args.join(' ')}: ${code}: ${err}`))));
    p.stdin.end(input);
  });
}

/** A process's output, kept whole, with waits for what it prints. */
class Output {
  constructor(proc) {
    this.text = '';
    this.waiters = new Set();
    this.ended = false;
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
  /** Where the output ends now: a later wait looks only after it. */
  mark() {
    return this.text.length;
  }
  /** Resolves with the match of `re` in the output after `from`. */
  waitFor(re, from = 0) {
    return new Promise((resolvePromise, reject) => {
      const timer = setTimeout(() => done(new Error(`timed out waiting for ${re}; output:\n${this.text.slice(-6000)}`)), WAIT_MS);
      const check = () => {
        const m = re.exec(this.text.slice(from));
        if (m) return done(null, m);
        if (this.ended) done(new Error(`the program ended before ${re}; output:\n${this.text.slice(-6000)}`));
      };
      const done = (err, v) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        err ? reject(err) : resolvePromise(v);
      };
      this.waiters.add(check);
      check();
    });
  }
}

/** Xvfb with a screen a little larger than the window, which opens at its top left corner. */
class Display {
  static async start() {
    const d = new Display();
    d.proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let number = '';
    for await (const c of d.proc.stdio[3]) {
      number += c;
      if (number.includes('\n')) break;
    }
    assert.match(number, /^\d+\n/, 'Xvfb gave no display number');
    d.name = `:${number.trim()}`;
    return d;
  }
  env() {
    return { DISPLAY: this.name };
  }
  async xdotool(...args) {
    await run('xdotool', args, { env: { ...process.env, DISPLAY: this.name } });
  }
  /** The window's area as raw pixels (xwd), for comparing. */
  async capture() {
    return tool('xwd', ['-display', this.name, '-root', '-silent']);
  }
  /**
   * Resolves with a capture once the screen has stopped changing: alike for
   * QUIET_MS (a spinner, a page being drawn or a list filling in all change
   * it; data on its way shows its loading text a moment first). `unlike`,
   * when given, must differ from the result: what the screen showed before
   * an action.
   */
  async settled(unlike) {
    const hashOf = (b) => createHash('sha256').update(b).digest('hex');
    const before = unlike && hashOf(unlike);
    const deadline = Date.now() + WAIT_MS;
    let last = '';
    let since = 0;
    for (;;) {
      const raw = await this.capture();
      const h = hashOf(raw);
      if (h !== last) {
        last = h;
        since = Date.now();
      } else if (h !== before && Date.now() - since >= QUIET_MS) {
        return raw;
      }
      if (Date.now() > deadline) throw new Error(`the screen did not ${h === before ? 'change' : 'settle'} within ${WAIT_MS} ms`);
    }
  }
  async click([x, y]) {
    await this.xdotool('mousemove', '--sync', String(x), String(y), 'click', '1');
    // Away from what was clicked, so that no hover colours the screenshot.
    await this.xdotool('mousemove', '--sync', String(AT.rest[0]), String(AT.rest[1]));
  }
  async type(text) {
    await this.xdotool('type', '--delay', '40', text);
  }
  async key(name) {
    await this.xdotool('key', name);
  }
  /** Writes the window's area of `raw` as OUT/NAME.png. */
  async save(raw, name) {
    await mkdir(OUT, { recursive: true });
    const png = await tool('convert', ['xwd:-', '-crop', `${WIDTH}x${HEIGHT}+0+0`, '+repage', 'png:-'], raw);
    await writeFile(join(OUT, `${name}.png`), png);
  }
  async stop() {
    if (this.proc.exitCode !== null) return;
    const exited = once(this.proc, 'exit');
    this.proc.kill('SIGTERM');
    await exited;
  }
}

/** Resolves once the SPV stand-in's request log holds `count` requests that `pred` accepts. */
function waitForRequests(log, pred, count) {
  return new Promise((resolvePromise, reject) => {
    const watcher = watch(dirname(log));
    const timer = setTimeout(() => done(new Error(`the SPV stand-in was asked fewer than ${count} times`)), WAIT_MS);
    function done(err) {
      clearTimeout(timer);
      watcher.close();
      err ? reject(err) : resolvePromise();
    }
    const check = async () => {
      const lines = (await readFile(log, 'utf8').catch(() => '')).split('\n').filter(Boolean);
      if (lines.map((l) => JSON.parse(l)).filter(pred).length >= count) done();
    };
    watcher.on('change', () => void check().catch(() => {}));
    void check().catch(() => {});
  });
}

describe('the window, screen by screen', () => {
  let home;
  let display;
  let win;
  let out;
  let card;
  let requestLog;
  const stops = [];
  // What the screen showed after the last step: the next one must change it.
  let screen;

  /** Does `action`, waits for what it must print (if anything) and for the screen to change and settle; saves it as `name`. */
  async function step(name, action, printed) {
    const from = out.mark();
    await action();
    if (printed) await out.waitFor(printed, from);
    screen = await display.settled(screen);
    await display.save(screen, name);
  }

  before(async () => {
    await rm(OUT, { recursive: true, force: true });
    home = await makeHome();
    const stack = await startSpvStack(home, { scenario, companies: COMPANIES, pin: PIN });
    stops.push(...stack.stops);
    requestLog = stack.requestLog;
    // The token goes in once the user has signed in: the prompt for its PIN
    // is for a signed-in user.
    card = await startCard(VCARD);
    stops.push(card.stop);
    Object.assign(home.env, { PCSCLITE_CSOCK_NAME: card.socket, ...stack.env, NO_AT_BRIDGE: '1' });
    delete home.env.NORVANE_TEST_HOOKS;
    // The debug log (and with it the log panel) switched on as a user
    // switches it, through the program's own setting.
    const serve = await startServe(home);
    await serve.call('SpvService', 'SetDebugLogging', [true]);
    await serve.stop();
    // A caret that does not blink: a screen with a text field in focus
    // settles like any other.
    await mkdir(join(home.dirs.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
    await writeFile(join(home.dirs.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\n');

    display = await Display.start();
    stops.push(() => display.stop());
    startWindow();
  });

  function startWindow() {
    win = spawn(BIN, [], { env: { ...home.env, ...display.env() }, cwd: home.dirs.HOME, stdio: ['ignore', 'pipe', 'pipe'] });
    out = new Output(win);
  }

  async function stopWindow() {
    const exited = once(win, 'exit');
    win.kill('SIGTERM');
    const [code] = await exited;
    assert.equal(code, 0, 'the window ends cleanly');
  }

  after(async () => {
    if (win && win.exitCode === null && win.signalCode === null) win.kill('SIGKILL');
    for (const stop of stops.reverse()) await stop();
    await home?.cleanup();
  });

  it('signs in from the sign-in screen', async () => {
    await out.waitFor(/shell: first frame with content drawn/);
    screen = await display.settled();
    await display.save(screen, 'login');
    // The button hands the address to xdg-open: the stand-in browser follows
    // it and the ZARN stand-in approves at once.
    await step('messages-empty', () => display.click(AT.signIn));
    const state = await (await fetch(`${home.zarn.url}/_control/state`)).json();
    assert.equal(state.exchanges, 1);
  });

  it('asks for the PIN of a token put in the reader, and the poll fills the list', async () => {
    await step('pin-prompt', () => card.plug(), /manager: password missing for/);
    const downloaded = (r) => r.path === '/SPVWS2/rest/descarcare' && r.status === 200;
    await step('messages', async () => {
      await display.type(PIN);
      await display.key('Return');
      await out.waitFor(/manager: password stored/);
      await waitForRequests(requestLog, downloaded, scenario.messages.length);
    });
    await step('messages-document', () => display.click(AT.firstMessage));
  });

  it('scans a folder handed over by a second launch on the export screen', async () => {
    await step('export-empty', () => display.click(AT.exportScreen), /shell: route \/efactura/);
    const folder = join(home.dirs.root, 'Facturi SPV');
    await mkdir(folder, { recursive: true });
    for (const f of await readdir(INVOICES)) if (f.endsWith('.xml')) await cp(join(INVOICES, f), join(folder, f));
    await step('export-scanned', async () => {
      const second = spawn(BIN, ['--efactura-convert', folder], { env: { ...home.env, ...display.env() }, stdio: 'ignore' });
      const [code] = await once(second, 'exit');
      assert.equal(code, 0);
    });
  });

  it('opens the settings screens, the log panel and the user menu', async () => {
    await step('settings-general', () => display.click(AT.settings), /shell: route \/settings\n/);
    await step('log-panel', () => display.click(AT.logButton));
    await display.click(AT.logClose);
    await step('settings-devices', () => display.click(AT.devices), /shell: route \/settings\/devices/);
    await step('settings-zarn', () => display.click(AT.zarn), /shell: route \/settings\/zarn/);
    await step('user-menu', () => display.click(AT.userMenu));
    await display.key('Escape');
  });

  it('closes cleanly, with no error from the page', async () => {
    await stopWindow();
    assert.doesNotMatch(out.text, /shell: page error/);
  });

  it('follows a dark system theme', async () => {
    await writeFile(join(home.dirs.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\ngtk-application-prefer-dark-theme=true\n');
    startWindow();
    await out.waitFor(/shell: first frame with content drawn/);
    screen = await display.settled(screen);
    await step('messages-dark', () => display.click(AT.firstMessage));
    await stopWindow();
    assert.doesNotMatch(out.text, /shell: page error/);
  });
});
