#!/usr/bin/env node
'use strict';
// A local stand-in of the ZARN identity provider (OpenID Connect,
// authorisation code with PKCE) and of the ZARN platform's tasks, on one
// plain-HTTP port of 127.0.0.1. See README.md in the folder above.
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const { URL, URLSearchParams } = require('url');
const { parseArgs, delay, stopOnSignals } = require('../spv/standin-lib');

const AUTH_PATH = '/realms/zarn/protocol/openid-connect/auth';
const TOKEN_PATH = '/realms/zarn/protocol/openid-connect/token';
const CLIENT_ID = 'zarn-norvane';

const opts = parseArgs(process.argv.slice(2), {
  host: '127.0.0.1',
  port: 0,
  'port-file': '',
  'exit-with-stdin': false,
});

// What tests switch through POST /_control (merged, platform merged deeply).
const settings = {
  authMode: 'approve', // approve | error | wrong-state | bad-code | page | none
  authError: 'access_denied',
  exchangeMode: 'ok', // ok | refuse
  accessTtl: 300, // seconds
  rejectRefresh: false, // answer refreshes with 400 invalid_grant
  refreshStatus: 0, // another status for refreshes (e.g. 400 without invalid_grant, 500)
  refreshDelayMs: 0,
  platform: {
    mode: 'ok', // ok | 204 | 403 | fail | slow
    delayMs: 0,
    failIds: [], // message identifiers answered with failMode
    failMode: 'success_false', // success_false | 403 | 500
    failMessage: 'rejected by platform',
  },
  profile: { full_name: 'Ana Popescu', initials: 'AP', email: 'ana@example.ro' },
  tenants: [
    { vatid: '12345678', name: 'EXEMPLU SOFTWARE SRL' },
    { vatid: '87654321', name: 'CONTABILITATE DEMO SRL' },
  ],
};

const state = {
  authorizations: 0,
  exchanges: 0,
  refreshes: 0,
  received: [], // SyncSpvMessage bodies
  requests: [], // platform requests: path, method, headers of interest
};
const codes = new Map(); // code -> {challenge, redirectUri, clientId}
const accessTokens = new Map(); // token -> expiry (ms)
const refreshTokens = new Set();
const pendingPages = new Map(); // page id -> redirect address

const rand = (n) => crypto.randomBytes(n).toString('hex');
const b64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function issueTokens() {
  const access = `at-${rand(16)}`;
  const refresh = `rt-${rand(16)}`;
  accessTokens.set(access, Date.now() + settings.accessTtl * 1000);
  refreshTokens.add(refresh);
  return {
    access_token: access,
    refresh_token: refresh,
    expires_in: settings.accessTtl,
    token_type: 'Bearer',
    id_token: `id-${rand(8)}`,
  };
}

function authorize(url, res) {
  const p = url.searchParams;
  const redirectUri = p.get('redirect_uri') || '';
  const problems = [];
  if (p.get('client_id') !== CLIENT_ID) problems.push('unknown client_id');
  if (p.get('response_type') !== 'code') problems.push('response_type must be code');
  if (p.get('code_challenge_method') !== 'S256') problems.push('code_challenge_method must be S256');
  if (!/^[A-Za-z0-9_-]{43}$/.test(p.get('code_challenge') || '')) problems.push('bad code_challenge');
  if (!/^http:\/\/127\.0\.0\.1:\d+\/callback$/.test(redirectUri)) problems.push('redirect_uri not registered');
  if (!(p.get('scope') || '').split(' ').includes('openid')) problems.push('scope must include openid');
  if (problems.length) {
    res.writeHead(400, { 'Content-Type': 'text/plain' });
    res.end(problems.join('\n'));
    return;
  }
  state.authorizations++;
  const back = new URL(redirectUri);
  const st = p.get('state') || '';
  switch (settings.authMode) {
    case 'error':
      back.searchParams.set('error', settings.authError);
      back.searchParams.set('state', st);
      break;
    case 'wrong-state':
      back.searchParams.set('code', 'c-' + rand(16));
      back.searchParams.set('state', rand(16));
      break;
    case 'bad-code':
      back.searchParams.set('code', 'c-unknown');
      back.searchParams.set('state', st);
      break;
    case 'none':
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!DOCTYPE html><title>ZARN</title><p>Waiting.</p>');
      return;
    default: {
      const code = 'c-' + rand(16);
      codes.set(code, { challenge: p.get('code_challenge'), redirectUri, clientId: CLIENT_ID });
      back.searchParams.set('code', code);
      back.searchParams.set('state', st);
    }
  }
  if (settings.authMode === 'page') {
    const id = rand(8);
    pendingPages.set(id, back.toString());
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><html><head><meta charset="utf-8"><title>ZARN</title></head>
<body style="font-family: sans-serif; display:flex; justify-content:center; align-items:center; height:100vh">
<form method="get" action="/approve"><input type="hidden" name="id" value="${id}">
<p>ZARN (local stand-in): sign in as ${settings.profile.email}?</p><button type="submit">Autentificare</button></form>
</body></html>`);
    return;
  }
  res.writeHead(302, { Location: back.toString() });
  res.end();
}

async function token(req, res) {
  const form = new URLSearchParams((await readBody(req)).toString('utf8'));
  const grant = form.get('grant_type');
  if (form.get('client_id') !== CLIENT_ID) return json(res, 401, { error: 'invalid_client' });
  if (grant === 'authorization_code') {
    state.exchanges++;
    const code = form.get('code') || '';
    const entry = codes.get(code);
    codes.delete(code); // one use only
    if (settings.exchangeMode === 'refuse' || !entry)
      return json(res, 400, { error: 'invalid_grant', error_description: 'Code not valid' });
    if (entry.redirectUri !== form.get('redirect_uri'))
      return json(res, 400, { error: 'invalid_grant', error_description: 'Incorrect redirect_uri' });
    const verifier = form.get('code_verifier') || '';
    const challenge = b64url(crypto.createHash('sha256').update(verifier).digest());
    if (!/^[A-Za-z0-9._~-]{43,128}$/.test(verifier) || challenge !== entry.challenge)
      return json(res, 400, { error: 'invalid_grant', error_description: 'PKCE verification failed' });
    return json(res, 200, issueTokens());
  }
  if (grant === 'refresh_token') {
    state.refreshes++;
    if (settings.refreshDelayMs) await delay(settings.refreshDelayMs);
    const rt = form.get('refresh_token') || '';
    if (settings.rejectRefresh || !refreshTokens.has(rt))
      return json(res, 400, { error: 'invalid_grant', error_description: 'Token is not active' });
    if (settings.refreshStatus) return json(res, settings.refreshStatus, { error: 'temporarily_unavailable' });
    refreshTokens.delete(rt); // rotated
    return json(res, 200, issueTokens());
  }
  return json(res, 400, { error: 'unsupported_grant_type' });
}

function parseMultipart(buf, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/.exec(contentType || '');
  if (!m) return null;
  const delim = Buffer.from('--' + (m[1] || m[2]));
  const fields = {};
  const files = {};
  let pos = buf.indexOf(delim);
  while (pos >= 0) {
    pos += delim.length;
    if (buf.slice(pos, pos + 2).toString() === '--') break;
    pos += 2;
    const headEnd = buf.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) return null;
    const head = buf.slice(pos, headEnd).toString('utf8');
    const next = buf.indexOf(delim, headEnd + 4);
    if (next < 0) return null;
    const content = buf.slice(headEnd + 4, next - 2);
    const name = /name="((?:[^"\\]|\\.)*)"/.exec(head);
    const filename = /filename="((?:[^"\\]|\\.)*)"/.exec(head);
    if (name) {
      if (filename) {
        files[name[1]] = {
          filename: filename[1].replace(/\\(.)/g, '$1'),
          size: content.length,
          sha256: crypto.createHash('sha256').update(content).digest('hex'),
        };
      } else {
        fields[name[1]] = content.toString('utf8');
      }
    }
    pos = next;
  }
  return { fields, files };
}

async function platform(req, res, url) {
  const task = url.pathname.slice('/api/tasks/'.length);
  const body = req.method === 'POST' ? await readBody(req) : Buffer.alloc(0);
  state.requests.push({
    method: req.method,
    task,
    appSlug: req.headers['x-app-slug'] === undefined ? null : req.headers['x-app-slug'],
    tenant: req.headers['x-tenant-id'] === undefined ? null : req.headers['x-tenant-id'],
    contentType: req.headers['content-type'] || '',
  });
  const auth = req.headers.authorization || '';
  const tok = auth.startsWith('Bearer ') ? auth.slice(7) : '';
  const exp = accessTokens.get(tok);
  if (!exp || exp < Date.now()) return json(res, 401, { success: false, message: 'unauthorized' });
  const p = settings.platform;
  if (p.mode === 'slow' && p.delayMs) await delay(p.delayMs);
  if (p.mode === '403') return json(res, 403, { success: false, message: 'forbidden' });
  if (task === 'zarn_framework.me') return json(res, 200, { profile: settings.profile });
  if (task === 'zarn_framework.getapp') {
    return json(res, 200, { slug: req.headers['x-app-slug'] || '', tenants: settings.tenants });
  }
  if (task === 'company.SyncSpvMessage') {
    if (req.method !== 'POST') return json(res, 405, { success: false, message: 'POST only' });
    const form = parseMultipart(body, req.headers['content-type']);
    if (!form || !form.files.file) return json(res, 400, { success: false, message: 'multipart with file expected' });
    const id = form.fields.identifier;
    if (p.failIds.includes(id)) {
      if (p.failMode === '403') return json(res, 403, { success: false, message: p.failMessage });
      if (p.failMode === '500') return json(res, 500, { success: false, message: p.failMessage });
      return json(res, 200, { success: false, message: p.failMessage });
    }
    state.received.push({ ...form.fields, file: form.files.file });
    if (p.mode === '204') {
      res.writeHead(204);
      return res.end();
    }
    if (p.mode === 'fail') return json(res, 200, { success: false, message: p.failMessage });
    return json(res, 200, { success: true, message: 'ok' });
  }
  return json(res, 404, { success: false, message: `unknown task ${task}` });
}

async function control(req, res, url) {
  if (url.pathname === '/_control/state') return json(res, 200, { settings, ...state });
  // A signed-in user's tokens without the browser (tests of the platform side).
  if (url.pathname === '/_control/token') return json(res, 200, issueTokens());
  if (req.method !== 'POST') return json(res, 405, {});
  const change = JSON.parse((await readBody(req)).toString('utf8') || '{}');
  if (change.reset) {
    state.received = [];
    state.requests = [];
    state.exchanges = state.refreshes = state.authorizations = 0;
  }
  if (change.expireAll) for (const k of accessTokens.keys()) accessTokens.set(k, 0);
  for (const [k, v] of Object.entries(change)) {
    if (k === 'platform') Object.assign(settings.platform, v);
    else if (k in settings) settings[k] = v;
  }
  return json(res, 200, settings);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  let work;
  if (req.method === 'GET' && url.pathname === AUTH_PATH) work = Promise.resolve(authorize(url, res));
  else if (req.method === 'GET' && url.pathname === '/approve') {
    const to = pendingPages.get(url.searchParams.get('id'));
    pendingPages.delete(url.searchParams.get('id'));
    if (!to) return json(res, 404, { error: 'unknown request' });
    res.writeHead(302, { Location: to });
    return res.end();
  } else if (req.method === 'POST' && url.pathname === TOKEN_PATH) work = token(req, res);
  else if (url.pathname.startsWith('/api/tasks/')) work = platform(req, res, url);
  else if (url.pathname.startsWith('/_control')) work = control(req, res, url);
  else return json(res, 404, { error: 'not found' });
  work.catch((e) => {
    if (!res.headersSent) json(res, 500, { success: false, message: String(e && e.message) });
  });
});

server.listen(opts.port, opts.host, () => {
  const port = server.address().port;
  const info = { name: 'zarn', port, url: `http://${opts.host}:${port}` };
  if (opts['port-file']) {
    fs.writeFileSync(`${opts['port-file']}.tmp`, JSON.stringify(info) + '\n');
    fs.renameSync(`${opts['port-file']}.tmp`, opts['port-file']);
  }
  process.stdout.write(JSON.stringify(info) + '\n');
});
stopOnSignals(server, opts);
