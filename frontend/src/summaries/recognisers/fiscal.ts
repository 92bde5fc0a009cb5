// Fiscal account sheet (total and simplified): per-tax totals under a
// numbered column row 0–14, the general total and its breakdown.
import { capture, cellsBetween, centre, normalise, romanianAmount } from '../text';
import {
  type BreakdownEntry,
  type FiscalReport,
  type FiscalTax,
  type FiscalTotals,
  type Line,
  type Recogniser,
  type ReadingContext,
  allPages,
} from '../types';

const KEYS = ['assessed', 'unpaid', 'interest', 'penalties', 'paid', 'refunds', 'difference'] as const;
const TAX_LINE = /^(\d{1,4})\s+(\p{L}[\s\S]*)$/u;
const SLASH_DATE = /\d{1,2}\/\d{1,2}\/\d{4}/;

function columnCentres(line: Line): number[] | null {
  const digits = line.cells.filter((c) => /^\d+$/.test(c.text));
  if (digits.length !== 15 || digits.some((c, i) => c.text !== String(i))) return null;
  return digits.map(centre);
}

/** The Romanian amounts in the cells right of column 5. */
function amountsRightOf(line: Line, edge: number): number[] {
  const out: number[] = [];
  for (const c of line.cells) {
    if (c.x <= edge) continue;
    const v = romanianAmount(c.text);
    if (v !== null) out.push(v);
  }
  return out;
}

function seven(values: number[]): FiscalTotals | null {
  if (values.length !== 7) return null;
  return Object.fromEntries(KEYS.map((k, i) => [k, values[i]])) as unknown as FiscalTotals;
}

function fiscalSheet(id: string, phrase: string, title: string): Recogniser {
  return {
    id,
    matches: (ctx) => normalise(ctx.firstPage.text).includes(phrase),
    parse: (ctx) => parseSheet(ctx, title),
  };
}

async function parseSheet(ctx: ReadingContext, title: string): Promise<FiscalReport | null> {
  let C: number[] | null = null;
  let code = '';
  let name = '';
  let afterTotal = false;
  let unmatched = false;
  let totals: FiscalTotals | null = null;
  let totalPage = 0;
  const taxes: FiscalTax[] = [];
  const breakdown: BreakdownEntry[] = [];
  for (const page of await allPages(ctx)) {
    for (const line of page.lines) {
      const columns = columnCentres(line);
      if (columns) {
        C = columns;
        continue;
      }
      const tax = TAX_LINE.exec(line.text);
      if (tax && !SLASH_DATE.test(line.text) && line.cells[0].x < page.width * 0.1) {
        code = tax[1];
        name = tax[2].trim();
        continue;
      }
      if (!C) continue;
      const n = normalise(line.text);
      if (n.startsWith('total impozit:')) {
        const values = seven(amountsRightOf(line, C[5]));
        if (code === '' || !values) unmatched = true;
        else taxes.push({ code, name, ...values, page: page.number });
      } else if (n.startsWith('total cod fiscal:')) {
        const values = seven(amountsRightOf(line, C[5]));
        if (values) {
          totals = values;
          totalPage = page.number;
          afterTotal = true;
        }
      } else if (afterTotal) {
        const label = cellsBetween(line, 0, (C[5] + C[6]) / 2);
        const amounts = amountsRightOf(line, C[5]);
        if (/^(debit|dobanda|amenda|penalitate)/.test(normalise(label)) && amounts.length === 2) {
          breakdown.push({ label, assessed: amounts[0], unpaid: amounts[1] });
        }
      }
    }
  }
  if (!totals || taxes.length === 0) return null;
  const repeated = new Set(taxes.map((t) => t.code)).size !== taxes.length;
  const sumsDiffer = KEYS.some((k) => taxes.reduce((s, t) => s + t[k], 0) !== totals![k]);
  const first = ctx.firstPage;
  const cifLine = first.lines.findIndex((l) => normalise(l.text).startsWith('cod de identificare fiscala:'));
  return {
    kind: 'fiscal',
    title,
    company: cifLine >= 0 && cifLine + 1 < first.lines.length ? first.lines[cifLine + 1].text : '',
    cif: capture(first.text, /Cod de identificare fiscal[ăa]\s*:\s*(\d+)/i),
    date: capture(first.text, /Calcul accesorii p[âa]n[ăa] la data de\s*:[ \t]*([^\n]*)/i),
    warnings:
      unmatched || repeated || sumsDiffer
        ? ['Totalurile pe impozite nu se reconciliază integral cu totalul general. Verificați paginile originale.']
        : [],
    totals,
    taxes,
    breakdown,
    totalPage,
  };
}

export const fiscalSheetTotal = fiscalSheet('anaf-fiscal-sheet-v1', 'fisa sintetica totala', 'Fișă sintetică fiscală');
export const fiscalSheetSimplified = fiscalSheet(
  'anaf-fiscal-simplified-v1',
  'fisa sintetica simplificata',
  'Fișă sintetică simplificată',
);
