'use strict';
// Pieces shared by the local stand-ins of ANAF's services: options, the
// scenario file, scripted answers ("rules") and the request log.
const fs = require('fs');
const path = require('path');

function parseArgs(argv, defaults) {
  const opts = { ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) throw new Error(`unexpected argument ${a}`);
    const eq = a.indexOf('=');
    let key;
    let value;
    if (eq > 0) {
      key = a.slice(2, eq);
      value = a.slice(eq + 1);
    } else {
      key = a.slice(2);
      if (typeof opts[key] === 'boolean') value = true;
      else value = argv[++i];
    }
    if (value === undefined) throw new Error(`missing value for --${key}`);
    if (!(key in opts)) throw new Error(`unknown option --${key}`);
    opts[key] = typeof opts[key] === 'number' ? Number(value) : value;
  }
  return opts;
}

// The scenario is read again whenever its file changes, so a test can script
// the next answers between two calls.
class Scenario {
  constructor(file, fallback) {
    this.file = file;
    this.fallback = fallback;
    this.cache = null;
    this.mtime = 0;
    this.used = new Map(); // rule key -> how many times it answered
  }

  get() {
    if (!this.file) return this.fallback;
    const st = fs.statSync(this.file);
    if (!this.cache || st.mtimeMs !== this.mtime || st.size !== this.size || st.ino !== this.ino) {
      this.cache = { ...this.fallback, ...JSON.parse(fs.readFileSync(this.file, 'utf8')) };
      this.mtime = st.mtimeMs;
      this.size = st.size;
      this.ino = st.ino;
    }
    return this.cache;
  }

  dir() {
    return this.file ? path.dirname(path.resolve(this.file)) : process.cwd();
  }

  // The first rule matching the request that still has answers left.
  matchRule(method, pathname, query) {
    const rules = this.get().rules || [];
    for (const rule of rules) {
      if (rule.method && rule.method.toUpperCase() !== method) continue;
      if (rule.path && rule.path !== pathname) continue;
      if (rule.query) {
        let ok = true;
        for (const [k, v] of Object.entries(rule.query)) {
          if (query.get(k) !== String(v)) ok = false;
        }
        if (!ok) continue;
      }
      const key = JSON.stringify(rule);
      const n = this.used.get(key) || 0;
      if (rule.times !== undefined && n >= rule.times) continue;
      this.used.set(key, n + 1);
      return rule;
    }
    return null;
  }
}

// Sends a scripted answer: status, headers, and one of "json", "text",
// "file" or "bodyBytes" (a size of filler).
function sendRule(res, rule, dir) {
  const headers = { ...(rule.headers || {}) };
  let body = '';
  if (rule.json !== undefined) {
    body = JSON.stringify(rule.json);
    headers['Content-Type'] = rule.contentType ?? 'application/json';
  } else if (rule.text !== undefined) {
    body = rule.text;
    if (rule.contentType !== null) headers['Content-Type'] = rule.contentType ?? 'text/html; charset=utf-8';
  } else if (rule.file !== undefined) {
    body = fs.readFileSync(path.resolve(dir, rule.file));
    if (rule.contentType) headers['Content-Type'] = rule.contentType;
  } else if (rule.bodyBytes !== undefined) {
    body = Buffer.alloc(rule.bodyBytes, 'x');
    headers['Content-Type'] = rule.contentType ?? 'text/plain';
  } else if (rule.contentType) {
    headers['Content-Type'] = rule.contentType;
  }
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
  headers['Content-Length'] = String(buf.length);
  res.writeHead(rule.status || 200, rule.reason, headers);
  res.end(buf);
}

class RequestLog {
  constructor(file) {
    this.file = file;
    if (file) fs.writeFileSync(file, '');
  }
  write(entry) {
    if (this.file) fs.appendFileSync(this.file, JSON.stringify(entry) + '\n');
  }
  // Writes the entry as the answer's head goes out, so that a client that
  // has its answer finds the request in the log.
  attach(res, entry) {
    const writeHead = res.writeHead;
    const self = this;
    res.writeHead = function (status, ...rest) {
      entry.status = status;
      self.write(entry);
      return writeHead.call(this, status, ...rest);
    };
  }
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves once `file` exists: a rule's "holdUntilFile", so that a test
// decides when the answer goes out instead of guessing a delay.
function untilExists(file) {
  return new Promise((resolve) => {
    const dir = path.dirname(file);
    let watcher = null;
    let timer = null;
    const check = () => {
      if (!fs.existsSync(file)) return;
      if (watcher) watcher.close();
      clearInterval(timer);
      resolve();
    };
    try {
      watcher = fs.watch(dir, check);
    } catch {
      // no watch on this folder: the timer alone looks
    }
    // Events can be missed (a rename from another folder): look now and then too.
    timer = setInterval(check, 100);
    check();
  });
}

// What a rule asks for before its answer: the hold, then the delay.
async function beforeAnswer(rule, dir) {
  if (rule.holdUntilFile) await untilExists(path.resolve(dir, rule.holdUntilFile));
  if (rule.delayMs) await delay(rule.delayMs);
}

// Prints the ready line that callers wait for, and writes it to a file too.
function announce(server, opts, name) {
  const port = server.address().port;
  const info = { name, port, url: `https://${opts.host === '0.0.0.0' ? '127.0.0.1' : opts.host}:${port}` };
  if (opts['port-file']) {
    const tmp = `${opts['port-file']}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify(info) + '\n');
    fs.renameSync(tmp, opts['port-file']);
  }
  process.stdout.write(JSON.stringify(info) + '\n');
}

function stopOnSignals(server, opts) {
  const stop = () => {
    server.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // With --exit-with-stdin, a parent that dies (closing our stdin) takes us
  // with it.
  if (opts && opts['exit-with-stdin']) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

module.exports = { parseArgs, Scenario, sendRule, RequestLog, delay, beforeAnswer, announce, stopOnSignals };
