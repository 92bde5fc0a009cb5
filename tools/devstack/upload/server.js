#!/usr/bin/env node
'use strict';
// A local stand-in of a document upload endpoint: receives the multipart
// POSTs the upload service sends and answers as scripted (success, any
// status with a body, a stall, a slow answer). See README.md in the folder above.
//
//   node tools/devstack/upload/server.js [--cert C --key K] [--port 0] [--port-file F]
//        [--log uploads.jsonl] [--exit-with-stdin]
//
// Control (same server, not under the upload path):
//   POST /__script  {"answers":[{"status":500,"body":"boom"},{"stall":true},{"delayMs":200}, ...]}
//                   answers are used in order, one per upload; then 200 "ok"
//   GET  /__received  the uploads received so far, as a JSON list
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { parseArgs, RequestLog, stopOnSignals } = require('../spv/standin-lib');

const opts = parseArgs(process.argv.slice(2), {
  host: '127.0.0.1',
  port: 0,
  cert: '',
  key: '',
  log: '',
  'port-file': '',
  'exit-with-stdin': false,
});

const log = new RequestLog(opts.log);
let answers = [];
const received = [];
const stalled = [];

// Splits a multipart body into its parts: {name, filename, data}.
function parseMultipart(body, contentType) {
  const m = /boundary=("?)([^";]+)\1/.exec(contentType || '');
  if (!m) return null;
  const delim = Buffer.from(`--${m[2]}`);
  const parts = [];
  let pos = body.indexOf(delim);
  if (pos !== 0) return null;
  for (;;) {
    pos += delim.length;
    if (body.slice(pos, pos + 2).toString() === '--') return parts;
    if (body.slice(pos, pos + 2).toString() !== '\r\n') return null;
    pos += 2;
    const headEnd = body.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) return null;
    const head = body.slice(pos, headEnd).toString();
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), headEnd + 4);
    if (next < 0) return null;
    const disp = /content-disposition:\s*form-data;\s*name="((?:[^"\\]|\\.)*)"(?:;\s*filename="((?:[^"\\]|\\.)*)")?/i.exec(head);
    if (!disp) return null;
    const unq = (s) => (s === undefined ? undefined : s.replace(/\\(.)/g, '$1'));
    parts.push({ name: unq(disp[1]), filename: unq(disp[2]), data: body.slice(headEnd + 4, next) });
    pos = next + 2;
  }
}

function handleUpload(req, res, body) {
  const parts = parseMultipart(body, req.headers['content-type']);
  const rec = {
    time: new Date().toISOString(),
    authorization: req.headers.authorization || null,
    contentType: req.headers['content-type'] || '',
    valid: parts !== null,
    fields: {},
    fieldOrder: [],
    file: null,
  };
  for (const p of parts || []) {
    if (p.filename !== undefined) {
      rec.file = { field: p.name, name: p.filename, size: p.data.length, sha256: crypto.createHash('sha256').update(p.data).digest('hex') };
    } else {
      rec.fields[p.name] = p.data.toString();
      rec.fieldOrder.push(p.name);
    }
  }
  const answer = answers.length ? answers.shift() : {};
  rec.answer = answer;
  received.push(rec);
  log.write(rec);
  if (answer.stall) {
    stalled.push(res);  // never answered; the client gives up
    return;
  }
  const send = () => {
    res.writeHead(answer.status || 200, { 'content-type': 'text/plain' });
    res.end(answer.body !== undefined ? String(answer.body) : 'ok');
  };
  if (answer.delayMs) setTimeout(send, answer.delayMs);
  else send();
}

function handler(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/__script' && req.method === 'POST') {
      try {
        answers = JSON.parse(body.toString()).answers || [];
        res.writeHead(204).end();
      } catch (e) {
        res.writeHead(400).end(String(e));
      }
      return;
    }
    if (url.pathname === '/__received' && req.method === 'GET') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(received));
      return;
    }
    if (req.method !== 'POST') {
      res.writeHead(405).end('method not allowed');
      return;
    }
    handleUpload(req, res, body);
  });
}

const tls = opts.cert && opts.key;
const server = tls
  ? https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) }, handler)
  : http.createServer(handler);
server.listen(opts.port, opts.host, () => {
  const port = server.address().port;
  const info = { name: 'upload', port, url: `${tls ? 'https' : 'http'}://${opts.host}:${port}/upload` };
  if (opts['port-file']) {
    fs.writeFileSync(`${opts['port-file']}.tmp`, JSON.stringify(info) + '\n');
    fs.renameSync(`${opts['port-file']}.tmp`, opts['port-file']);
  }
  process.stdout.write(JSON.stringify(info) + '\n');
});
stopOnSignals(server, opts);
