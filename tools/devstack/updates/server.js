#!/usr/bin/env node
'use strict';
// A local stand-in of the update host: serves the version manifest at
// /desktop/norvane/version.json and the files it names under
// /desktop/norvane/, from a folder the caller fills. See README.md in the
// folder above.
//
//   node tools/devstack/updates/server.js --dir DIR [--cert C --key K] [--port 0]
//        [--port-file F] [--log requests.jsonl] [--exit-with-stdin]
//
// DIR/version.json and DIR/<file> are read at every request, so a test can
// publish a new version between two calls. DIR/behaviour.json (optional)
// changes the answers:
//   {"status": {"version.json": 503}, "cutShort": ["norvane-9.9.9"], "stall": ["x"]}
// "cutShort" files are announced with their full length and the connection
// is closed after half of them.
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { parseArgs, RequestLog, stopOnSignals } = require('../spv/standin-lib');

const opts = parseArgs(process.argv.slice(2), {
  host: '127.0.0.1',
  port: 0,
  dir: '',
  cert: '',
  key: '',
  log: '',
  'port-file': '',
  'exit-with-stdin': false,
});
if (!opts.dir) throw new Error('--dir is required');
const log = new RequestLog(opts.log);
const PREFIX = '/desktop/norvane/';

function behaviour() {
  try {
    return JSON.parse(fs.readFileSync(path.join(opts.dir, 'behaviour.json'), 'utf8'));
  } catch {
    return {};
  }
}

function handler(req, res) {
  const url = new URL(req.url, 'http://x');
  log.write({ time: new Date().toISOString(), method: req.method, path: url.pathname });
  if (req.method !== 'GET' || !url.pathname.startsWith(PREFIX)) {
    res.writeHead(404).end('not found');
    return;
  }
  const name = decodeURIComponent(url.pathname.slice(PREFIX.length));
  if (!name || name.includes('/') || name.startsWith('.') || name === 'behaviour.json') {
    res.writeHead(404).end('not found');
    return;
  }
  const b = behaviour();
  if (b.status && b.status[name]) {
    res.writeHead(b.status[name], { 'content-type': 'text/plain' }).end('scripted status');
    return;
  }
  if ((b.stall || []).includes(name)) return;  // never answered
  let data;
  try {
    data = fs.readFileSync(path.join(opts.dir, name));
  } catch {
    res.writeHead(404).end('not found');
    return;
  }
  const type = name.endsWith('.json') ? 'application/json' : 'application/octet-stream';
  res.writeHead(200, { 'content-type': type, 'content-length': String(data.length) });
  if ((b.cutShort || []).includes(name)) {
    res.write(data.slice(0, Math.floor(data.length / 2)), () => res.socket.destroy());
    return;
  }
  res.end(data);
}

const tls = opts.cert && opts.key;
const server = tls
  ? https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) }, handler)
  : http.createServer(handler);
server.listen(opts.port, opts.host, () => {
  const port = server.address().port;
  const info = { name: 'updates', port, url: `${tls ? 'https' : 'http'}://${opts.host}:${port}` };
  if (opts['port-file']) {
    fs.writeFileSync(`${opts['port-file']}.tmp`, JSON.stringify(info) + '\n');
    fs.renameSync(`${opts['port-file']}.tmp`, opts['port-file']);
  }
  process.stdout.write(JSON.stringify(info) + '\n');
});
stopOnSignals(server, opts);
