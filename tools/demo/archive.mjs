#!/usr/bin/env node
// The demo's data: a year of SPV correspondence for a few companies, the
// registry's names for them, the ZARN tenants, a newer version on the update
// host, the program's first settings and a folder of e-Factura invoices.
//
//   node tools/demo/archive.mjs seed DIR     writes everything under DIR
//   node tools/demo/archive.mjs feed DIR [SECONDS]
//                                            adds a new message to DIR/spv/scenario.json
//                                            every SECONDS (default 45) until its
//                                            standard input closes
//
// The archive is the same at every run (a fixed seed), dated back from now.
import { copyFileSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const TOP = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const SUMMARIES = join(TOP, 'tests', 'fixtures', 'summaries');
const EU_EXAMPLES = join(TOP, 'tests', 'e2e', 'fixtures', 'efactura');

export const PERSON_CNP = '1800101000000';

// The first company is the one the summary fixtures were printed for.
export const COMPANIES = [
  { cif: '12345678', name: 'EXEMPLU CONSTRUCȚII SRL', city: 'Cluj-Napoca', street: 'Str. Memorandumului nr. 28' },
  { cif: '23456784', name: 'BRUTĂRIA ȚĂRĂNEASCĂ DIN ȘIMLEU SRL', city: 'Șimleu Silvaniei', street: 'Str. Libertății nr. 5' },
  { cif: '34567810', name: 'TRANSPORTURI RAPIDE BRAȘOV SA', city: 'Brașov', street: 'Bd. Griviței nr. 61' },
  { cif: '45678127', name: 'CABINET ȘTEFĂNESCU ȘI ASOCIAȚII SRL', city: 'Iași', street: 'Str. Lăpușneanu nr. 14' },
];

// The nine kinds of document with a summary, all about the first company.
const SUMMARY_DOCS = [
  { file: 'declaration-ok.pdf', tip: 'RECIPISA', detalii: 'Recipisa pentru declaratia D300 depusa cu index de incarcare 501234567' },
  { file: 'opme-ok.pdf', tip: 'RECIPISA', detalii: 'Recipisa ordin de plata multiplu electronic (OPME) validat' },
  { file: 'treasury-ok.pdf', tip: 'EXTRAS DE CONT', detalii: 'Extras de cont Trezorerie cu datele contului atasate (XML)' },
  { file: 'vat-ok.pdf', tip: 'DECONT PRECOMPLETAT', detalii: 'Decont precompletat RO e-TVA pentru perioada de raportare' },
  { file: 'fiscal-ok.pdf', tip: 'FISA SINTETICA TOTALA', detalii: 'Fisa sintetica totala la data solicitarii' },
  { file: 'fiscal-simplified.pdf', tip: 'FISA SINTETICA', detalii: 'Situatie sintetica simplificata a obligatiilor fiscale' },
  { file: 'vector-ok.pdf', tip: 'VECTOR FISCAL', detalii: 'Vectorul fiscal al contribuabilului la data solicitarii' },
  { file: 'summons-ok.pdf', tip: 'SOMATIE', detalii: 'Somatie si titlu executoriu pentru obligatii fiscale restante' },
  { file: 'decision-ok.pdf', tip: 'DECIZIE', detalii: 'Decizie referitoare la obligatiile de plata accesorii' },
];

// Deterministic pseudo-random numbers (mulberry32), so every demo shows the same archive.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const pad = (n, w = 2) => String(n).padStart(w, '0');
// "dd.MM.yyyy HH:mm:ss" in local time, as SPV writes dates.
export function spvDate(d) {
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

const romanianMonth = ['ianuarie', 'februarie', 'martie', 'aprilie', 'mai', 'iunie', 'iulie', 'august', 'septembrie', 'octombrie', 'noiembrie', 'decembrie'];

// A year of messages, newest first: e-Factura traffic every few days,
// monthly declarations and statements, and the rarer letters of ANAF.
export function yearOfMessages(now = new Date()) {
  const rnd = random(20260101);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const out = [];
  let id = 5100000;
  let upload = 4100000000;
  const at = (daysAgo) => {
    const d = new Date(now.getTime() - daysAgo * 86_400_000);
    d.setHours(8 + Math.floor(rnd() * 10), Math.floor(rnd() * 60), Math.floor(rnd() * 60), 0);
    if (d > now) d.setTime(now.getTime() - 3_600_000 * (1 + rnd()));
    return spvDate(d);
  };
  const add = (m) => out.push({ id: String(id++), ...m });
  for (let day = 1; day <= 365; day++) {
    const date = new Date(now.getTime() - day * 86_400_000);
    for (const c of COMPANIES) {
      if (rnd() < 0.19) {
        const other = pick(COMPANIES.filter((o) => o !== c));
        const received = rnd() < 0.55;
        const [from, to] = received ? [other, c] : [c, other];
        const up = String(upload++);
        add({
          cif: c.cif,
          tip: received ? 'FACTURA PRIMITA' : 'FACTURA TRIMISA',
          id_solicitare: up,
          detalii: `Factura cu id_incarcare=${up} emisa de cif_emitent=${from.cif} pentru cif_beneficiar=${to.cif}`,
          data_creare: at(day),
          pdfText: `Factura ${from.name} catre ${to.name} - id_incarcare ${up}`,
        });
      }
      if (rnd() < 0.012) {
        const up = String(upload++);
        add({
          cif: c.cif,
          tip: 'ERORI FACTURA',
          id_solicitare: up,
          detalii: `Erori de validare identificate la factura primita cu id_incarcare ${up}`,
          data_creare: at(day),
        });
      }
      if (rnd() < 0.006) {
        add({ cif: c.cif, tip: 'MESAJ CUMPARATOR PRIMIT', detalii: 'Mesaj de la cumparator privind o factura emisa', data_creare: at(day) });
      }
    }
    // Monthly: the VAT return's receipt on the 25th, the Treasury statement on the 1st.
    if (date.getDate() === 25) {
      const month = romanianMonth[(date.getMonth() + 11) % 12];
      for (const c of COMPANIES)
        add({
          cif: c.cif,
          tip: 'RECIPISA',
          detalii: `Recipisa pentru declaratia D300 aferenta lunii ${month}, depusa cu numar de inregistrare INTERNT-${500000000 + id}-${date.getFullYear()}`,
          data_creare: at(day),
        });
      add({ cif: PERSON_CNP, tip: 'RECIPISA', detalii: `Recipisa pentru declaratia unica D212 (${month})`, data_creare: at(day) });
    }
    if (date.getDate() === 1) {
      for (const c of COMPANIES.slice(0, 3))
        add({ cif: c.cif, tip: 'EXTRAS DE CONT', detalii: `Extras de cont Trezorerie pentru luna ${romanianMonth[(date.getMonth() + 11) % 12]}`, data_creare: at(day) });
    }
    if (rnd() < 0.02) add({ cif: pick(COMPANIES).cif, tip: 'NOTIFICARE', detalii: 'Notificare privind nedepunerea in termen a declaratiilor fiscale', data_creare: at(day) });
    if (rnd() < 0.015) {
      const nr = String(900000 + Math.floor(rnd() * 99999));
      add({ cif: pick(COMPANIES).cif, tip: 'RASPUNS SOLICITARE', id_solicitare: nr, detalii: `Raspuns la solicitarea nr. ${nr} privind eliberarea certificatului de atestare fiscala`, data_creare: at(day) });
    }
    if (rnd() < 0.01) add({ cif: pick(COMPANIES).cif, tip: 'FORMULAR UNIC', detalii: 'Formular unic de contact: raspuns la intrebarea privind regimul TVA', data_creare: at(day) });
    if (rnd() < 0.008) add({ cif: PERSON_CNP, tip: 'CONTACT', detalii: 'Raspuns la mesajul trimis prin formularul de contact', data_creare: at(day) });
    if (rnd() < 0.01) add({ cif: pick(COMPANIES).cif, tip: 'DECIZIE', detalii: 'Decizie de impunere din oficiu pentru impozitul pe profit', data_creare: at(day) });
  }
  // The documents with a summary, spread over the last weeks.
  SUMMARY_DOCS.forEach((doc, i) => add({ cif: COMPANIES[0].cif, tip: doc.tip, detalii: doc.detalii, data_creare: at(2 + i * 3), file: `docs/${doc.file}` }));
  return out;
}

function writeJSON(file, value) {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(`${file}.tmp`, JSON.stringify(value, null, 2));
  renameSync(`${file}.tmp`, file);
}

const xmlEscape = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const money = (n) => n.toFixed(2);

function party(c) {
  return `<cac:Party>
      <cac:PostalAddress>
        <cbc:StreetName>${xmlEscape(c.street)}</cbc:StreetName>
        <cbc:CityName>${xmlEscape(c.city)}</cbc:CityName>
        <cbc:CountrySubentity>RO-${c.city === 'Brașov' ? 'BV' : c.city === 'Iași' ? 'IS' : c.city === 'Cluj-Napoca' ? 'CJ' : 'SJ'}</cbc:CountrySubentity>
        <cac:Country><cbc:IdentificationCode>RO</cbc:IdentificationCode></cac:Country>
      </cac:PostalAddress>
      <cac:PartyTaxScheme>
        <cbc:CompanyID>RO${c.cif}</cbc:CompanyID>
        <cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme>
      </cac:PartyTaxScheme>
      <cac:PartyLegalEntity>
        <cbc:RegistrationName>${xmlEscape(c.name)}</cbc:RegistrationName>
        <cbc:CompanyID>J${pad(c.cif.length, 2)}/${c.cif.slice(0, 4)}/2012</cbc:CompanyID>
      </cac:PartyLegalEntity>
    </cac:Party>`;
}

const GOODS = [
  ['Făină albă tip 000, sac 50 kg', 'KGM', 4.2],
  ['Servicii de transport marfă Brașov–Cluj', 'C62', 1850],
  ['Ciment Portland 42,5R, sac 40 kg', 'H87', 38.5],
  ['Consultanță fiscală – închidere lunară', 'C62', 1200],
  ['Cozonac cu nucă și rahat, 1 kg', 'H87', 42],
  ['Închiriere macara, oră', 'HUR', 310],
  ['Oțel-beton PC52 Ø12', 'KGM', 5.35],
  ['Pâine de casă feliată, 800 g', 'H87', 7.9],
];

// One CIUS-RO invoice (UBL 2.1) between two demo companies.
function invoiceXML(n, supplier, customer, issue, lines, credit) {
  const net = lines.reduce((s, l) => s + l.qty * l.price, 0);
  const vat = Math.round(net * 19) / 100;
  const root = credit ? 'CreditNote' : 'Invoice';
  const lineTag = credit ? 'CreditNoteLine' : 'InvoiceLine';
  const qtyTag = credit ? 'CreditedQuantity' : 'InvoicedQuantity';
  const due = new Date(issue.getTime() + 30 * 86_400_000);
  const iso = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return `<?xml version="1.0" encoding="UTF-8"?>
<${root} xmlns="urn:oasis:names:specification:ubl:schema:xsd:${root}-2"
  xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
  xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
  <cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1</cbc:CustomizationID>
  <cbc:ID>${n}</cbc:ID>
  <cbc:IssueDate>${iso(issue)}</cbc:IssueDate>
  ${credit ? '' : `<cbc:DueDate>${iso(due)}</cbc:DueDate>`}
  <cbc:${root}TypeCode>${credit ? 381 : 380}</cbc:${root}TypeCode>
  <cbc:Note>Plata în ${credit ? 'contul clientului' : '30 de zile'}. Vă mulțumim!</cbc:Note>
  <cbc:DocumentCurrencyCode>RON</cbc:DocumentCurrencyCode>
  <cac:AccountingSupplierParty>
    ${party(supplier)}
  </cac:AccountingSupplierParty>
  <cac:AccountingCustomerParty>
    ${party(customer)}
  </cac:AccountingCustomerParty>
  <cac:PaymentMeans>
    <cbc:PaymentMeansCode>42</cbc:PaymentMeansCode>
    <cac:PayeeFinancialAccount><cbc:ID>RO49TREZ216506701X${supplier.cif.slice(0, 6)}</cbc:ID></cac:PayeeFinancialAccount>
  </cac:PaymentMeans>
  <cac:TaxTotal>
    <cbc:TaxAmount currencyID="RON">${money(vat)}</cbc:TaxAmount>
    <cac:TaxSubtotal>
      <cbc:TaxableAmount currencyID="RON">${money(net)}</cbc:TaxableAmount>
      <cbc:TaxAmount currencyID="RON">${money(vat)}</cbc:TaxAmount>
      <cac:TaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:TaxCategory>
    </cac:TaxSubtotal>
  </cac:TaxTotal>
  <cac:LegalMonetaryTotal>
    <cbc:LineExtensionAmount currencyID="RON">${money(net)}</cbc:LineExtensionAmount>
    <cbc:TaxExclusiveAmount currencyID="RON">${money(net)}</cbc:TaxExclusiveAmount>
    <cbc:TaxInclusiveAmount currencyID="RON">${money(net + vat)}</cbc:TaxInclusiveAmount>
    <cbc:PayableAmount currencyID="RON">${money(net + vat)}</cbc:PayableAmount>
  </cac:LegalMonetaryTotal>
${lines
  .map(
    (l, i) => `  <cac:${lineTag}>
    <cbc:ID>${i + 1}</cbc:ID>
    <cbc:${qtyTag} unitCode="${l.unit}">${l.qty}</cbc:${qtyTag}>
    <cbc:LineExtensionAmount currencyID="RON">${money(l.qty * l.price)}</cbc:LineExtensionAmount>
    <cac:Item>
      <cbc:Name>${xmlEscape(l.name)}</cbc:Name>
      <cac:ClassifiedTaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory>
    </cac:Item>
    <cac:Price><cbc:PriceAmount currencyID="RON">${money(l.price)}</cbc:PriceAmount></cac:Price>
  </cac:${lineTag}>`,
  )
  .join('\n')}
</${root}>
`;
}

// A dozen invoices between the demo companies (one a credit note), and the
// public EN 16931 examples in a folder of their own.
function writeInvoices(dir, now) {
  const rnd = random(424242);
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < 12; i++) {
    const supplier = COMPANIES[i % COMPANIES.length];
    const customer = COMPANIES[(i + 1 + (i % 2)) % COMPANIES.length];
    const lines = [];
    for (let k = 0; k < 1 + Math.floor(rnd() * 4); k++) {
      const [name, unit, price] = GOODS[Math.floor(rnd() * GOODS.length)];
      lines.push({ name, unit, price, qty: 1 + Math.floor(rnd() * (price > 100 ? 3 : 40)) });
    }
    const issue = new Date(now.getTime() - (i * 9 + 2) * 86_400_000);
    const credit = i === 7;
    const series = supplier.name.slice(0, 3).normalize('NFD').replace(/[\u0300-\u036f]/g, '');
    const number = `${series}${credit ? 'S' : ''}${String(1000 + i * 17)}`;
    writeFileSync(join(dir, `${issue.getFullYear()}${pad(issue.getMonth() + 1)}${pad(issue.getDate())}_${number}.xml`), invoiceXML(number, supplier, customer, issue, lines, credit));
  }
  const eu = join(dir, 'exemple-UE');
  mkdirSync(eu, { recursive: true });
  for (const f of readdirSync(EU_EXAMPLES)) copyFileSync(join(EU_EXAMPLES, f), join(eu, f));
}

function seed(dir) {
  const now = new Date();
  const messages = yearOfMessages(now);
  mkdirSync(join(dir, 'spv', 'docs'), { recursive: true });
  for (const doc of SUMMARY_DOCS) copyFileSync(join(SUMMARIES, doc.file), join(dir, 'spv', 'docs', doc.file));
  writeJSON(join(dir, 'spv', 'scenario.json'), {
    cnp: PERSON_CNP,
    allowedCifs: [...COMPANIES.map((c) => c.cif), PERSON_CNP],
    listAll: true,
    messages,
    nextId: 5900000,
  });
  writeJSON(join(dir, 'registry.json'), {
    companies: Object.fromEntries(COMPANIES.map((c) => [c.cif, { denumire: c.name, adresa: `${c.street}, ${c.city}` }])),
  });
  writeJSON(join(dir, 'zarn.json'), {
    authMode: 'page',
    profile: { full_name: 'Ioana Răducanu', initials: 'IR', email: 'ioana.raducanu@exemplu.ro' },
    tenants: COMPANIES.slice(0, 2).map((c) => ({ vatid: c.cif, name: c.name })),
  });
  // A newer version the host offers; a development build never takes it.
  writeJSON(join(dir, 'updates', 'version.json'), {
    version: '99.0.0',
    linux: { filename: 'norvane-99.0.0', checksum: '0'.repeat(64) },
  });
  // The program's first settings: checks every minute, so that the new
  // messages appear while the demo runs, and the person's own messages too.
  writeJSON(join(dir, 'config', 'norvane', 'config.json'), {
    devices: {},
    pkcs11: { poll_days: 50, poll_interval_minutes: 1, personal_cnp: PERSON_CNP },
    auto_poll_enabled: true,
  });
  writeInvoices(join(dir, 'facturi'), now);
  return messages.length;
}

const NEW_MESSAGES = [
  (c, up) => ({ tip: 'FACTURA PRIMITA', id_solicitare: up, detalii: `Factura cu id_incarcare=${up} emisa de cif_emitent=${COMPANIES[(COMPANIES.indexOf(c) + 1) % COMPANIES.length].cif} pentru cif_beneficiar=${c.cif}` }),
  () => ({ tip: 'RECIPISA', detalii: 'Recipisa pentru declaratia D100 depusa azi' }),
  (c, up) => ({ tip: 'FACTURA TRIMISA', id_solicitare: up, detalii: `Factura cu id_incarcare=${up} emisa de cif_emitent=${c.cif} pentru cif_beneficiar=${COMPANIES[0].cif}` }),
  () => ({ tip: 'NOTIFICARE', detalii: 'Notificare privind termenul de depunere a declaratiei D394' }),
];

// One more message in the scenario, dated now; the stand-in reads the file
// again when it changes.
export function addMessage(dir, n) {
  const file = join(dir, 'spv', 'scenario.json');
  const sc = JSON.parse(readFileSync(file, 'utf8'));
  const c = COMPANIES[n % COMPANIES.length];
  const id = String(sc.nextId++);
  const m = { id, cif: c.cif, data_creare: spvDate(new Date()), ...NEW_MESSAGES[n % NEW_MESSAGES.length](c, String(4200000000 + n)) };
  sc.messages.unshift(m);
  writeJSON(file, sc);
  return m;
}

// SPV answers a listing with at most 500 messages; the archive and the new
// messages together stay below that, so the demo never looks truncated.
const MAX_NEW = 40;

function feed(dir, seconds) {
  let n = 0;
  const timer = setInterval(() => {
    if (n >= MAX_NEW) return clearInterval(timer);
    const m = addMessage(dir, n++);
    process.stdout.write(`demo: mesaj nou în SPV: ${m.tip} pentru ${m.cif}\n`);
  }, seconds * 1000);
  // Ends with the demo that started it.
  process.stdin.on('end', () => {
    clearInterval(timer);
    process.exit(0);
  });
  process.stdin.resume();
  for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [cmd, dir, arg] = process.argv.slice(2);
  if (cmd === 'seed' && dir) {
    const n = seed(resolve(dir));
    process.stdout.write(`${n}\n`);
  } else if (cmd === 'feed' && dir) {
    feed(resolve(dir), Number(arg) > 0 ? Number(arg) : 45);
  } else {
    process.stderr.write('usage: archive.mjs seed DIR | feed DIR [SECONDS]\n');
    process.exit(2);
  }
}
