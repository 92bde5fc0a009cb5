#!/usr/bin/env node
'use strict';
// A local stand-in of ANAF's public VAT-payer registry over HTTPS
// (POST /api/PlatitorTvaRest/v9/tva). See README.md in the folder above.
const fs = require('fs');
const https = require('https');
const { parseArgs, Scenario, sendRule, RequestLog, beforeAnswer, announce, stopOnSignals } = require('../spv/standin-lib');

const API_PATH = '/api/PlatitorTvaRest/v9/tva';
const MAX_CODES = 100;

const opts = parseArgs(process.argv.slice(2), {
  host: '127.0.0.1',
  port: 0,
  cert: '',
  key: '',
  scenario: '',
  log: '',
  'port-file': '',
  'exit-with-stdin': false,
});
for (const k of ['cert', 'key']) if (!opts[k]) throw new Error(`--${k} is required`);

const defaultScenario = {
  // code -> name, or code -> object merged into "date_generale"
  companies: {
    12345678: 'EXEMPLU SOFTWARE SRL',
    87654321: 'CONTABILITATE DEMO SRL',
  },
  // raw objects appended to "found" as they are (malformed answers)
  extraFound: [],
  rules: [],
};
const scenario = new Scenario(opts.scenario, defaultScenario);
const log = new RequestLog(opts.log);

function found(cui, data, company) {
  const extra = typeof company === 'string' ? { denumire: company } : company;
  return {
    date_generale: {
      cui,
      data,
      denumire: '',
      adresa: 'MUN. BUCUREŞTI, SECTOR 1, STR. EXEMPLU, NR.1',
      nrRegCom: `J40/${cui % 10000}/2010`,
      telefon: '',
      fax: '',
      codPostal: '010101',
      act: '',
      stare_inregistrare: 'INREGISTRAT din data 01.02.2010',
      data_inregistrare: '2010-02-01',
      cod_CAEN: '6201',
      iban: '',
      statusRO_e_Factura: true,
      organFiscalCompetent: 'Administraţia Sector 1 a Finanţelor Publice',
      forma_de_proprietate: 'PROPR.PRIVATA-CAPITAL PRIVAT AUTOHTON',
      forma_organizare: 'PERSOANA JURIDICA',
      forma_juridica: 'SOCIETATE COMERCIALĂ CU RĂSPUNDERE LIMITATĂ',
      ...extra,
    },
    inregistrare_scop_Tva: { scpTVA: true, perioade_TVA: [{ data_inceput_ScpTVA: '2010-02-01', data_sfarsit_ScpTVA: '', data_anul_imp_ScpTVA: '', mesaj_ScpTVA: '' }] },
    inregistrare_RTVAI: { dataInceputTvaInc: '', dataSfarsitTvaInc: '', dataActualizareTvaInc: '', dataPublicareTvaInc: '', tipActTvaInc: '', statusTvaIncasare: false },
    stare_inactiv: { dataInactivare: '', dataReactivare: '', dataPublicare: '', dataRadiere: '', statusInactivi: false },
    inregistrare_SplitTVA: { dataInceputSplitTVA: '', dataAnulareSplitTVA: '', statusSplitTVA: false },
  };
}

function send(res, status, obj) {
  const body = Buffer.from(JSON.stringify(obj), 'utf8');
  res.writeHead(status, { 'Content-Type': 'application/json;charset=UTF-8', 'Content-Length': body.length });
  res.end(body);
}

const server = https.createServer(
  { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key), ALPNProtocols: ['http/1.1'] },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url, 'https://registry.local');
      const raw = Buffer.concat(chunks).toString('utf8');
      const entry = {
        time: new Date().toISOString(),
        method: req.method,
        path: url.pathname,
        contentType: req.headers['content-type'] || '',
        accept: req.headers.accept || '',
        body: raw,
      };
      log.attach(res, entry);
      try {
        const rule = scenario.matchRule(req.method, url.pathname, url.searchParams);
        if (rule) {
          entry.rule = rule.name || true;
          await beforeAnswer(rule, scenario.dir());
          if (rule.status || rule.json !== undefined || rule.text !== undefined || rule.bodyBytes !== undefined) {
            return sendRule(res, rule, scenario.dir());
          }
        }
        if (url.pathname !== API_PATH) {
          res.writeHead(404, { 'Content-Type': 'text/html' });
          return res.end('<!DOCTYPE html><html><head><title>404 - Not Found</title></head><body><h1>Not Found</h1></body></html>');
        }
        if (req.method !== 'POST') {
          res.writeHead(405, { Allow: 'POST', 'Content-Type': 'text/html' });
          return res.end('<html><body><h1>405 - Method Not Allowed</h1></body></html>');
        }
        let asked;
        try {
          asked = JSON.parse(raw);
        } catch {
          return send(res, 400, { cod: 400, message: 'Request invalid' });
        }
        if (!Array.isArray(asked) || asked.some((e) => !e || typeof e.cui !== 'number' || typeof e.data !== 'string')) {
          return send(res, 400, { cod: 400, message: 'Request invalid' });
        }
        if (asked.length > MAX_CODES) {
          return send(res, 200, { cod: 404, message: `Numarul maxim de CUI-uri interogate este ${MAX_CODES}` });
        }
        const sc = scenario.get();
        const out = { cod: 200, message: 'SUCCESS', found: [], notFound: [] };
        for (const e of asked) {
          const company = sc.companies[String(e.cui)];
          if (company !== undefined) out.found.push(found(e.cui, e.data, company));
          else out.notFound.push(e.cui);
        }
        out.found.push(...(sc.extraFound || []));
        return send(res, 200, out);
      } catch (e) {
        entry.error = e.message;
        if (!res.headersSent) {
          res.writeHead(500, { 'Content-Type': 'text/plain' });
          res.end(`stand-in error: ${e.message}`);
        }
      }
    });
  },
);

server.listen(opts.port, opts.host, () => announce(server, opts, 'registry'));
stopOnSignals(server, opts);
