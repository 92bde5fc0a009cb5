// @vitest-environment node
// Every fixture document through pdf.js, as the viewer reads it. The
// figures below are the ones written into the fixtures' sources.
import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import { summariseBytes } from './run';

// pdf.js is slow on a busy machine; this only keeps a hung test from running forever.
vi.setConfig({ testTimeout: 60_000 });

const dir = new URL('../../../tests/fixtures/summaries/', import.meta.url);
const read = (name: string) => new Uint8Array(readFileSync(new URL(name, dir)));
const summary = (name: string) => summariseBytes(read(name), new AbortController().signal);

const company = 'EXEMPLU CONSTRUCŢII SRL';
const ANNEX_WARNING =
  'Detaliile anexei nu au putut fi extrase și reconciliate integral. Sumarul afișează sumele verificate din decizie; consultați anexa în PDF.';
const FISCAL_WARNING = 'Totalurile pe impozite nu se reconciliază integral cu totalul general. Verificați paginile originale.';

const treasuryAccount = {
  account: '20A565000',
  iban: 'RO12TREZ2165069XXX001234',
  opening: 1500050,
  closing: 1682125,
  debit: 250000,
  credit: 432075,
  totalDebit: 12000000,
  totalCredit: 13682125,
  movements: [
    { document: '101', documentDate: '13.03.2025', paymentDate: '14.03.2025', reference: 'TRZ0000101', iban: 'RO98BTRL0000000000000001', cif: '23456789', name: 'BETA INSTAL SRL', debit: 0, credit: 400000, description: 'c/v factura 17 & transport' },
    { document: '102', documentDate: '13.03.2025', paymentDate: '04.03.2025', reference: '', iban: '', cif: '', name: 'GAMMA TRADE SRL', debit: 0, credit: 32075, description: 'avans' },
    { document: '55', documentDate: '14.03.2025', paymentDate: '14.03.2025', reference: 'TRZ0000055', iban: 'RO11RNCB0000000000000009', cif: '34567890', name: 'DELTA UTILAJE SA', debit: 250000, credit: 0, description: 'plata factura 9931' },
  ],
};
const treasury = { kind: 'treasury', title: 'Extras de cont · Trezorerie', company: 'EXEMPLU CONSTRUCȚII SRL', cif: '', date: '14.03.2025', warnings: [], accounts: [treasuryAccount] };

const opmeFields = [
  { label: 'ID OPME / DEDOC', value: '987654321' },
  { label: 'Număr document', value: '45' },
  { label: 'Procesat la', value: '14.03.2025 10:42:17' },
];
const declarationFields = [
  { label: 'Declarație', value: 'D300' },
  { label: 'Perioada de raportare', value: '01/2025' },
  { label: 'Index încărcare', value: '123456789' },
  { label: 'Număr de înregistrare', value: 'INTERNT-123456789-2025' },
];
const declarationTail = [
  'Declarația a fost semnată cu certificatul calificat al reprezentantului legal.',
  'Informații privind depunerea: documentul se păstrează în Spațiul Privat Virtual.',
];

// [code, base, vat, section, page] of the rows with figures, in order.
const vatFigures = (rows: { code: string; base: number | null; vat: number | null; section: string; page: number }[]) =>
  rows.filter((r) => r.base !== null || r.vat !== null).map((r) => [r.code, r.base, r.vat, r.section[0], r.page]);
const vatOk = [
  ['1', 10000000, 1900000, 'c', 1], ['1.1', 200000, 38000, 'c', 1], ['3', 50000, null, 'c', 1],
  ['5', 1500000, 285000, 'c', 1], ['9', 2000000, 380000, 'c', 1], ['9.1', 800000, 152000, 'c', 1],
  ['10', 100000, 9000, 'c', 1], ['17', 5000, 1000, 'c', 2], ['19', 13655000, 2575000, 'c', 2],
  ['20', 3000000, 570000, 'd', 2], ['22', 400000, 76000, 'd', 2], ['24', 100000, 9000, 'd', 2],
];

const tax = (code: string, name: string, page: number, v: number[]) => {
  const [assessed, unpaid, interest, penalties, paid, refunds, difference] = v;
  return { code, name, page, assessed, unpaid, interest, penalties, paid, refunds, difference };
};
const fiscalTaxes = [
  tax('101', 'Impozit pe profit', 1, [1200000, 250000, 12345, 3750, 950000, 0, 0]),
  tax('103', 'Impozit pe veniturile microîntreprinderilor', 1, [300000, 0, 0, 0, 300000, 0, 0]),
  tax('301', 'Taxa pe valoarea adăugată', 2, [5600000, 460050, 4510, 6900, 5139950, 0, -150000]),
  tax('412', 'Contribuţia de asigurări sociale', 2, [2400000, 0, 0, 0, 2400000, 0, 0]),
  tax('432', 'Contribuția de asigurări sociale de sănătate', 3, [960000, 0, 0, 0, 960000, 12000, 0]),
];
const fiscalTotals = { assessed: 10460000, unpaid: 710050, interest: 16855, penalties: 10650, paid: 9749950, refunds: 12000, difference: -150000 };
const fiscal = {
  kind: 'fiscal', title: 'Fișă sintetică fiscală', company, cif: '12345678', date: '28.02.2025', warnings: [],
  totals: fiscalTotals, taxes: fiscalTaxes, totalPage: 3,
  breakdown: [
    { label: 'Debit', assessed: 10460000, unpaid: 710050 },
    { label: 'Dobândă', assessed: 16855, unpaid: 16855 },
    { label: 'Penalitate', assessed: 10650, unpaid: 10650 },
  ],
};

const reg = (code: string, name: string, start: string, end: string, frequency: string, status: string, page: number) =>
  ({ code, name, start, end, frequency, status, page });
const vector = {
  kind: 'fiscal-vector', title: 'Date fiscale ale societății', company, cif: '12345678', date: '15/03/2025', warnings: [],
  registrations: [
    reg('101', 'PROFIT', '01/01/2018', '31/12/2022', 'ANUALA', 'ended', 1),
    reg('121', 'MICROINTREPRINDERI', '01/01/2023', '', 'TRIMESTRIALA', 'active', 1),
    reg('301', 'TVA', '01/02/2018', '', 'LUNARA', 'active', 1),
    reg('412', 'CAS ANGAJAT', '01/01/2018', '', 'LUNARA', 'active', 1),
    reg('432', 'SĂNĂTATE ANGAJAT', '01/01/2018', '', 'LUNARA', 'active', 1),
    reg('480', 'CONTRIBUŢIE ASIGURATORIE', '01/01/2018', '', 'LUNARA', 'active', 1),
    reg('602', 'VENITURI SALARII', '01/01/2018', '', 'LUNARA', 'active', 2),
    reg('710', 'TAXA PE CLĂDIRI', '01/04/2025', '', 'SEMESTRIALA', 'future', 2),
    reg('755', 'REDEVENŢE', '01/01/2020', '', 'LA CERERE', 'active', 2),
  ],
};

const IBAN = { profit: 'RO29TREZ7005503XXXXXXXXX', tva: 'RO46TREZ700550102XXXXXXX', cas: 'RO19TREZ7005503XXXXXXXXX' };
const summonsDebts = [
  { name: 'Impozit pe profit', category: 'A', titleNumber: '9001', titleDate: '03.03.2025', amount: 120000, iban: IBAN.profit, page: 1 },
  { name: 'Taxa pe valoarea adăugată internă', category: 'A', titleNumber: '9001', titleDate: '03.03.2025', amount: 340050, iban: IBAN.tva, page: 1 },
  { name: 'Contribuţia asigurătorie pentru muncă', category: 'B', titleNumber: '9002', titleDate: '05.03.2025', amount: 15000, iban: IBAN.cas, page: 1 },
];
const title9001 = {
  number: '9001', date: '03.03.2025', page: 2, total: 460050,
  debts: [
    { name: 'Impozit pe profit', category: 'A', document: 'Decizie de impunere 111 din data 20.01.2025', dueDate: '25.01.2025', amount: 120000, page: 2 },
    { name: 'Taxa pe valoarea adaugata interna', category: 'A', document: 'Decont D300 nr. 222 din data 25.02.2025', dueDate: '25.02.2025', amount: 340050, page: 2 },
  ],
};
const title9002 = {
  number: '9002', date: '05.03.2025', page: 3, total: 15000,
  debts: [{ name: 'Contribuția asigurătorie pentru muncă', category: 'B', document: 'Declarație D112 nr. 333 din data 25.02.2025', dueDate: '25.02.2025', amount: 15000, page: 3 }],
};
const summonsTerms = [
  { label: 'Termen și măsuri menționate în somație', page: 1, text: 'Dacă în termen de 15 zile de la primirea prezentei somații nu achitați sumele menționate, se va trece la continuarea măsurilor de executare silită.' },
  { label: 'Contestație · mențiunea din document', page: 1, text: 'Împotriva prezentului act se poate face contestație la executare la instanța judecătorească competentă, în termen de 15 zile.' },
];
const summons = {
  kind: 'summons', title: 'Somație de plată', company, cif: '12345678', date: '10.03.2025', warnings: [],
  number: '4567', caseNumber: '12345678/2025', total: 475050, debts: summonsDebts, enforcementTitles: [title9001, title9002], terms: summonsTerms,
};

const calc = (code: string, document: string, category: string, start: string, principal: number, days: number, rate: string, amount: number, page: number) =>
  ({ code, document, category, start, end: '31.12.2024', principal, days, rate, amount, page });
const decisionTaxes = [
  { code: '101', name: 'Impozit pe profit', interest: 12345, penalties: 3000, iban: IBAN.profit, page: 1 },
  { code: '301', name: 'Taxa pe valoarea adăugată', interest: 104510, penalties: 25080, iban: IBAN.tva, page: 1 },
  { code: '412', name: 'Contribuţia de asigurări sociale datorată de angajator', interest: 4000, penalties: 0, iban: IBAN.cas, page: 1 },
];
const decision = {
  kind: 'accessory-decision', title: 'Decizie de dobânzi și penalități', company, cif: '12345678', date: '12.03.2025', warnings: [],
  number: '7788', caseNumber: '12345678', interest: 120855, penalties: 28080, taxes: decisionTaxes, annexTotal: 148935,
  calculations: [
    calc('101', 'D101 nr. 55/2024', 'interest', '26.07.2024', 250000, 158, '0,02', 12345, 2),
    calc('101', 'D101 nr. 55/2024', 'penalty', '26.07.2024', 250000, 158, '0,01', 3000, 2),
    calc('301', 'D300 nr. 222/2024', 'interest', '26.08.2024', 460050, 127, '0,02', 100000, 2),
    calc('301', 'D300 nr. 223/2024', 'interest', '26.09.2024', 30000, 96, '0,02', 4510, 2),
    calc('301', 'D300 nr. 222/2024', 'penalty', '26.08.2024', 460050, 127, '0,01', 25080, 3),
    calc('412', 'D112 nr. 333/2024', 'interest', '26.11.2024', 200000, 35, '0,02', 4000, 3),
  ],
  terms: [
    { label: 'Termen de plată · mențiunea din decizie', page: 1, text: 'Vă invităm să achitaţi sumele de mai sus în termenul prevăzut de art. 156 din Codul de procedură fiscală.' },
    { label: 'Contestație · mențiunea din document', page: 1, text: 'Împotriva prezentului act administrativ fiscal se poate formula contestaţie în termen de 45 de zile de la comunicare.' },
  ],
};
const decisionWithoutAnnex = { ...decision, calculations: [], annexTotal: null, warnings: [ANNEX_WARNING] };

describe('fixture documents', () => {
  const cases: [string, object][] = [
    ['treasury-ok.pdf', { report: { ...treasury, source: 'extras_20250314.xml' } }],
    ['treasury-same-xml-twice.pdf', { report: { ...treasury, source: 'extras_copie.xml' } }],
    ['treasury-two-xml.pdf', { report: null, reason: 'unreadable' }],
    ['treasury-no-iban.pdf', { report: null, reason: 'unreadable' }],
    ['treasury-two-accounts.pdf', {
      report: {
        kind: 'treasury', company, date: '14.03.2025',
        warnings: [
          'Numărul de mișcări diferă de cel declarat în XML pentru RO12TREZ2165069XXX001234.',
          'Soldurile și rulajele nu se reconciliază pentru RO34TREZ2165069XXX005678. Verificați PDF-ul original.',
          'Mișcările nu acoperă rulajul declarat pentru RO34TREZ2165069XXX005678.',
        ],
        accounts: [
          { iban: 'RO12TREZ2165069XXX001234', opening: -10000, closing: 40000, debit: 0, credit: 50000, totalDebit: null, totalCredit: null, movements: [{ debit: 0, credit: 50000, paymentDate: '14.03.2025' }] },
          { iban: 'RO34TREZ2165069XXX005678', opening: 100000, closing: 80000, debit: 25000, credit: 0, movements: [{ debit: -5000, credit: 0, name: 'ANAF', cif: '' }] },
        ],
      },
    }],
    ['extras-without-xml.pdf', { report: null, reason: 'unsupported' }],
    ['opme-ok.pdf', {
      report: {
        kind: 'treasury-receipt', title: 'Recipisă ordin de plată · Trezorerie', company, cif: '12345678',
        date: '14.03.2025', warnings: [], status: 'success', statusText: 'Valid', fields: opmeFields,
        messages: ['Ordinul de plată a fost validat și transmis spre procesare.'],
      },
    }],
    ['opme-rejected.pdf', { report: { status: 'error', statusText: 'Respins', messages: ['Suma totală nu corespunde cu suma pozițiilor. Eroare E102.'] } }],
    ['opme-no-cif.pdf', { report: null, reason: 'unreadable' }],
    ['declaration-ok.pdf', {
      report: {
        kind: 'receipt', title: 'Recipisă declarație D300', company: '', cif: '12345678', date: '25.02.2025', warnings: [],
        status: 'success', statusText: 'Fără erori de validare', fields: declarationFields,
        messages: ['Nu există erori de validare.', ...declarationTail],
      },
    }],
    ['declaration-errors.pdf', {
      report: {
        status: 'error', statusText: 'Verificați mesajele de validare', fields: declarationFields,
        messages: ['Există erori de validare: R19: suma TVA nu corespunde', 'Atenţionare: declaraţia se va reface', ...declarationTail],
      },
    }],
    ['declaration-no-cif.pdf', { report: null, reason: 'unreadable' }],
    ['vat-missing-row.pdf', { report: null, reason: 'unreadable' }],
    ['vat-bad-amount.pdf', { report: null, reason: 'unreadable' }],
    ['fiscal-ok.pdf', { report: fiscal }],
    ['fiscal-simplified.pdf', {
      report: {
        kind: 'fiscal', title: 'Fișă sintetică simplificată', warnings: [], taxes: fiscalTaxes.slice(0, 2), totalPage: 1,
        totals: { assessed: 1500000, unpaid: 250000, interest: 12345, penalties: 3750, paid: 1250000, refunds: 0, difference: 0 },
      },
    }],
    ['fiscal-totals-differ.pdf', { report: { kind: 'fiscal', warnings: [FISCAL_WARNING], taxes: fiscalTaxes, totals: { ...fiscalTotals, unpaid: 710051 } } }],
    ['fiscal-no-total.pdf', { report: null, reason: 'unreadable' }],
    ['vector-ok.pdf', { report: vector }],
    ['vector-end-before-start.pdf', { report: null, reason: 'unreadable' }],
    ['vector-no-company.pdf', { report: null, reason: 'unreadable' }],
    ['summons-ok.pdf', { report: summons }],
    ['summons-title-missing.pdf', {
      report: { ...summons, enforcementTitles: [title9001], warnings: ['Unul dintre titlurile executorii menționate nu a fost identificat în PDF.'] },
    }],
    ['summons-breakdown-differs.pdf', {
      report: { total: 475050, warnings: ['Defalcarea din titlul 9001 diferă de cea din somație. Consultați documentul original.'] },
    }],
    ['summons-total-wrong.pdf', { report: null, reason: 'unreadable' }],
    ['decision-ok.pdf', { report: decision }],
    ['decision-annex-differs.pdf', { report: decisionWithoutAnnex }],
    ['decision-other-annex.pdf', { report: decisionWithoutAnnex }],
    ['decision-totals-differ.pdf', { report: null, reason: 'unreadable' }],
    ['unknown.pdf', { report: null, reason: 'unsupported' }],
    ['encrypted.pdf', { report: null, reason: 'unreadable' }],
  ];

  it.each(cases)('%s', async (name, expected) => {
    const result = await summary(name);
    expect(result).toMatchObject(expected);
    // Full reports are compared whole, so that no field goes unchecked.
    if (name.endsWith('-ok.pdf') && !name.startsWith('vat')) expect(result.report).toEqual((expected as { report: object }).report);
  });

  it.each([
    ['vat-ok.pdf', vatOk, { collected: 2575000, collectedCalculated: false, deductible: 655000, deductibleCalculated: true }],
    [
      'vat-14-15-together.pdf',
      vatOk.filter((r) => r[0] !== '19' && r[0] !== '17').concat([['14+15', 26316, 5000, 'c', 2], ['17', 5000, 1000, 'c', 2]])
        .sort((a, b) => parseFloat(String(a[0])) - parseFloat(String(b[0]))),
      { collected: 2580000, collectedCalculated: true, deductible: 655000, deductibleCalculated: true },
    ],
  ])('%s', async (name, figures, totals) => {
    const { report } = await summary(name);
    expect(report).toMatchObject({ kind: 'vat', title: 'Decont precompletat RO e-TVA', company, cif: 'RO12345678', date: '01/2025', warnings: [], ...totals });
    if (report?.kind !== 'vat') throw new Error('not a VAT report');
    expect(vatFigures(report.rows)).toEqual(figures);
    expect(report.rows).toHaveLength(name === 'vat-ok.pdf' ? 38 : 37);
    expect(report.rows[0]).toEqual({
      code: '1', label: 'Livrări de bunuri și prestări de servicii taxabile cu cota standard', base: 10000000, vat: 1900000,
      section: 'collected', page: 1, sources: ['e-Factura: 37 facturi emise', 'Casa de marcat: 2 rapoarte Z'],
    });
    expect(report.rows.find((r) => r.code === '5')?.label).toBe(
      'Achiziții de bunuri și servicii pentru care se aplică taxarea inversă, din care cele pentru care beneficiarul este obligat la plata taxei conform art. 307 alin. (5) din Codul fiscal',
    );
    for (const r of report.rows) expect(r.label).not.toMatch(/Rând|Valoare/);
  });
});
