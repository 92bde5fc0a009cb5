// A small HTTPS server for the session tests: asks for the client
// certificate the way the tests need (renegotiation, TLS 1.3 handshake) and
// reports what it saw in response headers. Prints its port when ready.
'use strict';
const https = require('https');
const fs = require('fs');
const tls = require('tls');

// Node counts every handshake, ours included, against its renegotiation limit.
tls.CLIENT_RENEG_LIMIT = 1e6;

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const mode = args.mode || 'renego'; // renego | tls13 | handshake
const opts = {
  key: fs.readFileSync(args.key),
  cert: fs.readFileSync(args.cert),
  ca: fs.readFileSync(args.ca),
  rejectUnauthorized: false,
};
if (mode === 'renego') {
  opts.maxVersion = 'TLSv1.2';
} else if (mode === 'tls13') {
  opts.minVersion = 'TLSv1.3';
  opts.requestCert = true;
} else {
  opts.maxVersion = 'TLSv1.2';
  opts.requestCert = true;
}
if (args['client-ca-names']) opts.ca = fs.readFileSync(args['client-ca-names']);

let cookieSeq = 0;
const server = https.createServer(opts, (req, res) => {
  const sock = req.socket;
  const answer = () => {
    const peer = sock.getPeerCertificate();
    const cn = peer && peer.subject ? peer.subject.CN : '';
    res.setHeader('X-Client-CN', cn || '');
    res.setHeader('X-Client-Authorized', String(sock.authorized));
    res.setHeader('X-Cookie', req.headers.cookie || '');
    res.setHeader('X-Protocol', sock.getProtocol());
    res.setHeader('X-Renegotiations', String(sock.renegCount || 0));
    if (!req.headers.cookie) res.setHeader('Set-Cookie', `SPVSESSION=s${++cookieSeq}; Path=/; Secure; HttpOnly`);
    if (!sock.authorized) {
      res.writeHead(403, { 'Content-Type': 'text/plain' });
      res.end('Forbidden');
      return;
    }
    const url = new URL(req.url, 'https://localhost');
    if (url.pathname === '/SPVWS2/rest/listaMesaje' && args['list-body-size']) {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('b'.repeat(Number(args['list-body-size'])));
    } else if (url.pathname === '/SPVWS2/rest/listaMesaje') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        mesaje: [
          { id: '4001', detalii: 'Factura 1', cif: '12345678', data_creare: '05.10.2023 14:11:08', id_solicitare: null, tip: 'FACTURA PRIMITA' },
          { id: '4002', detalii: 'Recipisa', cif: '12345678', data_creare: '06.10.2023 09:00:00', id_solicitare: '77', tip: 'RECIPISA' },
        ],
        serial: 'x', cnp: '1', cui: '12345678', titlu: 'Lista Mesaje disponibile din ultimele ' + url.searchParams.get('zile') + ' zile',
      }));
    } else if (url.pathname === '/SPVWS2/rest/descarcare') {
      res.writeHead(200, { 'Content-Type': 'application/pdf' });
      res.end('%PDF-1.4\n% test document ' + url.searchParams.get('id') + '\n%%EOF\n');
    } else {
      res.writeHead(404);
      res.end();
    }
  };
  if (mode === 'renego' && (args['reneg-every'] === '1' || !sock.authorized)) {
    sock.renegotiate({ requestCert: true, rejectUnauthorized: false }, (err) => {
      if (err) {
        res.writeHead(500);
        res.end(String(err));
        return;
      }
      sock.renegCount = (sock.renegCount || 0) + 1;
      answer();
    });
  } else {
    answer();
  }
});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0)); // ends with the test that started it
process.stdin.resume();
