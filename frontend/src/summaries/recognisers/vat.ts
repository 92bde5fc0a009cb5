// Pre-filled RO e-TVA VAT return: rows 1 to 35 with their base and VAT
// columns, found under the "Valoare / TVA" column header.
import { capture, cellsBetween, normalise, romanianAmount } from '../text';
import { type Amount, type Recogniser, type VatReport, type VatRow, allPages, fail } from '../types';

const ROW_CODE = /^(\d{1,2}(?:\.\d|\+\d{1,2})?)(?:\s+([\s\S]*))?$/;
const ROW_ENDS = ['comert ', 'livrari de bunuri/', 'livrari de bunuri /', 'achizitii de bunuri/', 'achizitii de bunuri /', 'achizitii intracomunitare de bunuri si alte', 'taxa pe valoarea'];

function cellAmount(text: string): Amount {
  if (text === '' || text === '-') return null;
  const v = romanianAmount(text);
  if (v === null) fail(`not an amount: ${text}`);
  return v;
}

const leading = (code: string) => parseInt(code, 10);

function total(rows: VatRow[], own: string, from: number, to: number): { value: Amount; calculated: boolean } {
  const stated = rows.find((r) => r.code === own);
  if (stated && stated.vat !== null) return { value: stated.vat, calculated: false };
  let value: Amount = null;
  for (const r of rows) {
    if (r.code.includes('.') || leading(r.code) < from || leading(r.code) > to || r.vat === null) continue;
    value = (value ?? 0) + r.vat;
  }
  return { value, calculated: true };
}

export const vatReturn: Recogniser = {
  id: 'precompleted-etva-v1',
  matches: (ctx) => normalise(ctx.firstPage.text).includes('decont precompletat ro e-tva'),
  async parse(ctx): Promise<VatReport | null> {
    const rows: VatRow[] = [];
    let row: VatRow | null = null;
    let section: VatRow['section'] = 'collected';
    let inSources = false;
    let header = false;
    let L = 0;
    let R = 0;
    for (const page of await allPages(ctx)) {
      for (const line of page.lines) {
        const n = normalise(line.text);
        if (n.startsWith('*)') || n === 'nota:') {
          row = null;
          continue;
        }
        if (n.includes('taxa pe valoarea adaugata deductibila')) section = 'deductible';
        const valoare = line.cells.find((c) => normalise(c.text) === 'valoare');
        const tva = line.cells.find((c) => normalise(c.text) === 'tva');
        if (valoare && tva) {
          const V = valoare.x + valoare.width;
          const T = tva.x + tva.width;
          L = V - (T - V);
          R = V;
          header = true;
          continue;
        }
        if (!header) continue;
        const label = cellsBetween(line, 0, L);
        const code = ROW_CODE.exec(label);
        if (code && leading(code[1]) <= 35) {
          row = {
            code: code[1],
            label: (code[2] ?? '').trim(),
            base: cellAmount(cellsBetween(line, L, R)),
            vat: cellAmount(cellsBetween(line, R, Infinity)),
            section,
            page: page.number,
            sources: [],
          };
          rows.push(row);
          inSources = false;
          continue;
        }
        if (!row) continue;
        if (n.startsWith('surse de date')) inSources = true;
        else if (ROW_ENDS.some((e) => n.startsWith(e))) row = null;
        else if (inSources) row.sources.push(line.text);
        else if (label !== '') row.label = `${row.label} ${label}`.trim();
      }
    }
    const codes = new Set(rows.map((r) => r.code));
    if (codes.size !== rows.length) return null;
    for (let c = 1; c <= 35; c++) {
      if (codes.has(String(c))) continue;
      if ((c === 14 || c === 15) && codes.has('14+15') && !codes.has('14') && !codes.has('15')) continue;
      return null;
    }
    const collected = total(rows, '19', 1, 18);
    const deductible = total(rows, '30', 20, 28);
    const first = ctx.firstPage.text;
    const period = /Luna\s*:?\s*(\d{1,2})\b[\s\S]{0,40}?\bAn(?:ul)?\s*:?\s*(\d{4})/i.exec(first);
    return {
      kind: 'vat',
      title: 'Decont precompletat RO e-TVA',
      company: capture(first, /Denumire\s*:[ \t]*([^\n]*)/i),
      cif: capture(first, /fiscal[ăa]\s*:\s*((?:RO)?\s?\d+)/i).replace(/\s/g, ''),
      date: period ? `${period[1]}/${period[2]}` : '',
      warnings: [],
      rows,
      collected: collected.value,
      deductible: deductible.value,
      collectedCalculated: collected.calculated,
      deductibleCalculated: deductible.calculated,
    };
  },
};
