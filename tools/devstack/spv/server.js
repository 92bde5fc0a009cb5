#!/usr/bin/env node
'use strict';
// A local stand-in of ANAF's SPV web service over HTTPS. See README.md in
// the folder above for options, the scenario file and the request log.
//
// Like the real service it completes the TLS handshake without asking for a
// client certificate and asks for one by renegotiation once a request has
// arrived (TLS 1.2); with --mode tls13 it asks during the handshake instead.
// Requests without a certificate issued by --ca are answered 403.
const fs = require('fs');
const https = require('https');
const crypto = require('crypto');
const path = require('path');
const { parseArgs, Scenario, sendRule, RequestLog, beforeAnswer, announce, stopOnSignals } = require('./standin-lib');

const LIST_PATH = '/SPVWS2/rest/listaMesaje';
const DOWNLOAD_PATH = '/SPVWS2/rest/descarcare';

const opts = parseArgs(process.argv.slice(2), {
  host: '127.0.0.1',
  port: 0,
  cert: '',
  key: '',
  ca: '',
  mode: 'reneg', // reneg | tls13
  scenario: '',
  log: '',
  'port-file': '',
  'exit-with-stdin': false,
});
for (const k of ['cert', 'key', 'ca']) if (!opts[k]) throw new Error(`--${k} is required`);
if (!['reneg', 'tls13'].includes(opts.mode)) throw new Error(`unknown --mode ${opts.mode}`);

const defaultScenario = {
  cnp: '1800101000000',
  cui: '',
  serial: '',
  titlu: 'Lista Mesaje disponibile din ultimele {zile} zile',
  messages: [],
  allowedCifs: null, // null: every CIF
  listAll: false, // list every message whatever "zile" asks (the demo's year of archive)
  setCookie: 'JSESSIONID={random}; Path=/; Secure; HttpOnly',
  rules: [],
};
const scenario = new Scenario(opts.scenario, defaultScenario);
const log = new RequestLog(opts.log);

// "dd.MM.yyyy HH:mm:ss" in local time, as the service writes dates.
function spvDate(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getDate())}.${p(d.getMonth() + 1)}.${d.getFullYear()} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

function parseSpvDate(s) {
  const m = /^(\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d)$/.exec(s || '');
  if (!m) return null;
  return new Date(+m[3], +m[2] - 1, +m[1], +m[4], +m[5], +m[6]);
}

// The creation time of a scenario message: "data_creare" as given, or
// "ageMinutes" before now.
function messageDate(m, now) {
  if (m.data_creare) return { text: m.data_creare, date: parseSpvDate(m.data_creare) };
  const d = new Date(now.getTime() - (m.ageMinutes || 0) * 60_000);
  return { text: spvDate(d), date: d };
}

// A small valid PDF with one line of text; "size" pads it with a comment
// stream to about that many bytes.
function makePdf(text, size) {
  const esc = String(text).replace(/[\\()]/g, (c) => '\\' + c).replace(/[^\x20-\x7e]/g, '?');
  const content = `BT /F1 14 Tf 72 760 Td (${esc}) Tj ET`;
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  const pad = Math.max(0, (size || 0) - 700);
  if (pad > 0) objs.push(`<< /Length ${pad} >>\nstream\n${'%'.repeat(pad)}\nendstream`);
  let out = '%PDF-1.4\n%\xe2\xe3\xcf\xd3\n';
  const offsets = [];
  objs.forEach((o, i) => {
    offsets.push(Buffer.byteLength(out, 'latin1'));
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// The scenario's messages with the generated ones after them, and an index
// by id; computed once per version of the scenario file.
const expanded = new WeakMap();
function messagesOf(sc) {
  let e = expanded.get(sc);
  if (e) return e;
  const list = [...(sc.messages || [])];
  const g = sc.generate;
  if (g && g.count > 0) {
    const cifs = g.cifs && g.cifs.length ? g.cifs : ['12345678'];
    const tips = g.tips && g.tips.length ? g.tips : ['RECIPISA'];
    const start = Number(g.idStart || 9000000);
    for (let i = 0; i < g.count; i++) {
      list.push({
        id: String(start + i),
        cif: cifs[i % cifs.length],
        tip: tips[i % tips.length],
        ageMinutes: (g.ageMinutesStep ?? 1) * (i + 1),
        detalii: `Mesaj generat ${i + 1} din ${g.count}`,
        pdfSize: g.pdfSize,
      });
    }
  }
  e = { list, byId: new Map(list.map((m) => [String(m.id), m])) };
  expanded.set(sc, e);
  return e;
}

function json(res, status, obj, extraHeaders) {
  const body = Buffer.from(JSON.stringify(obj), 'utf8');
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...extraHeaders });
  res.end(body);
}

function listing(res, query, sc) {
  const zileText = query.get('zile');
  const zile = Number(zileText);
  const cif = query.get('cif');
  const head = { titlu: sc.titlu.replace('{zile}', zileText ?? ''), cnp: sc.cnp, cui: sc.cui, serial: sc.serial };
  if (!/^\d+$/.test(zileText || '') || zile < 1 || zile > 60) {
    return json(res, 200, { eroare: 'Numarul de zile trebuie sa fie intre 1 si 60', titlu: head.titlu });
  }
  if (cif && !/^\d+$/.test(cif)) return json(res, 200, { eroare: `CIF introdus= ${cif} nu este un numar`, titlu: head.titlu });
  if (cif && sc.allowedCifs && !sc.allowedCifs.includes(cif)) {
    return json(res, 200, { eroare: `Nu aveti dreptul de inrolare pentru CIF=${cif}`, titlu: head.titlu });
  }
  const now = new Date();
  const since = now.getTime() - zile * 86_400_000;
  const mesaje = [];
  for (const m of messagesOf(sc).list) {
    if (cif && m.cif !== cif) continue;
    const { text, date } = messageDate(m, now);
    if (!sc.listAll && date && date.getTime() < since) continue;
    mesaje.push({
      data_creare: text,
      cif: m.cif,
      id_solicitare: m.id_solicitare === undefined ? null : m.id_solicitare,
      detalii: m.detalii || '',
      tip: m.tip || 'RECIPISA',
      id: String(m.id),
    });
  }
  if (mesaje.length === 0) {
    return json(res, 200, { eroare: `Nu exista mesaje in ultimele ${zile} zile`, titlu: head.titlu });
  }
  return json(res, 200, { mesaje, serial: head.serial, cui: head.cui || [...new Set(mesaje.map((m) => m.cif))].join(','), titlu: head.titlu });
}

function download(res, query, sc) {
  const id = query.get('id');
  if (!id) return json(res, 200, { eroare: 'Parametrul id este obligatoriu', titlu: 'Descarcare mesaj' });
  const m = messagesOf(sc).byId.get(id);
  if (!m) return json(res, 200, { eroare: `Nu exista mesaj cu id=${id}`, titlu: 'Descarcare mesaj' });
  let body;
  let type = m.contentType || 'application/pdf';
  if (m.file) body = fs.readFileSync(path.resolve(scenario.dir(), m.file));
  else body = makePdf(m.pdfText || `Mesaj ${id} - ${m.tip || 'RECIPISA'} - CIF ${m.cif}`, m.pdfSize);
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, 'Content-Disposition': `attachment; filename="${id}.pdf"` });
  res.end(body);
}

const caCert = new crypto.X509Certificate(fs.readFileSync(opts.ca));

// True when the client presented a certificate that --ca issued and that is
// valid now (OpenSSL has already checked that the client holds its key).
function issuedByOurCA(sock) {
  const c = sock.getPeerX509Certificate && sock.getPeerX509Certificate();
  if (!c) return false;
  const now = Date.now();
  if (now < Date.parse(c.validFrom) || now > Date.parse(c.validTo)) return false;
  return Boolean(c.checkIssued(caCert)) && c.verify(caCert.publicKey);
}

function peerInfo(sock) {
  const c = sock.getPeerCertificate();
  if (!c || !c.subject) return null;
  return { subject: c.subject.CN || '', issuer: (c.issuer && c.issuer.CN) || '', fingerprint256: c.fingerprint256 || '' };
}

const serverOpts = {
  cert: fs.readFileSync(opts.cert),
  key: fs.readFileSync(opts.key),
  ca: fs.readFileSync(opts.ca),
  ALPNProtocols: ['http/1.1'],
};
if (opts.mode === 'reneg') {
  serverOpts.minVersion = 'TLSv1.2';
  serverOpts.maxVersion = 'TLSv1.2';
  serverOpts.requestCert = false;
} else {
  serverOpts.minVersion = 'TLSv1.3';
  serverOpts.requestCert = true;
  serverOpts.rejectUnauthorized = false;
}

// Asks for a client certificate once per connection, by renegotiation.
function ensureClientCert(sock) {
  return new Promise((resolve) => {
    if (opts.mode !== 'reneg' || sock.norvaneAsked) return resolve();
    sock.norvaneAsked = true;
    sock.norvaneRenegotiated = true;
    sock.renegotiate({ requestCert: true, rejectUnauthorized: false }, (err) => {
      if (err) sock.norvaneRenegError = err.message;
      resolve();
    });
  });
}

const server = https.createServer(serverOpts, async (req, res) => {
  const sock = req.socket;
  const url = new URL(req.url, 'https://spv.local');
  const entry = {
    time: new Date().toISOString(),
    method: req.method,
    path: url.pathname,
    query: Object.fromEntries(url.searchParams),
    rawQuery: url.search,
    cookie: req.headers.cookie || '',
    userAgent: req.headers['user-agent'] || '',
    tlsVersion: sock.getProtocol(),
    connection: sock.norvaneId || (sock.norvaneId = crypto.randomUUID()),
  };
  log.attach(res, entry);
  try {
    await ensureClientCert(sock);
    entry.renegotiated = Boolean(sock.norvaneRenegotiated);
    entry.clientCert = peerInfo(sock);
    entry.authorized = issuedByOurCA(sock);
    if (sock.norvaneRenegError) entry.renegotiationError = sock.norvaneRenegError;
    if (!entry.authorized) {
      res.writeHead(403, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end('<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1><p>Certificat lipsa sau nerecunoscut.</p></body></html>');
    }
    const sc = scenario.get();
    if (sc.setCookie && !(req.headers.cookie || '').includes(sc.setCookie.split('=')[0] + '=')) {
      res.setHeader('Set-Cookie', sc.setCookie.replace('{random}', crypto.randomBytes(12).toString('hex')));
    }
    const rule = scenario.matchRule(req.method, url.pathname, url.searchParams);
    if (rule) {
      entry.rule = rule.name || true;
      await beforeAnswer(rule, scenario.dir());
      if (rule.dropConnection) {
        entry.status = 0;
        log.write(entry);
        return sock.destroy();
      }
      if (rule.status || rule.json !== undefined || rule.text !== undefined || rule.file !== undefined || rule.bodyBytes !== undefined) {
        return sendRule(res, rule, scenario.dir());
      }
    }
    if (req.method !== 'GET') {
      res.writeHead(405, { Allow: 'GET' });
      return res.end();
    }
    if (url.pathname === LIST_PATH) return listing(res, url.searchParams, sc);
    if (url.pathname === DOWNLOAD_PATH) return download(res, url.searchParams, sc);
    res.writeHead(404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<html><body><h1>404 Not Found</h1></body></html>');
  } catch (e) {
    entry.error = e.message;
    if (!res.headersSent) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(`stand-in error: ${e.message}`);
    }
  }
});
server.keepAliveTimeout = 30_000;

server.listen(opts.port, opts.host, () => announce(server, opts, 'spv'));
stopOnSignals(server, opts);
