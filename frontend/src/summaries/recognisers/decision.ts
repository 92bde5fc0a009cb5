// Decision on accessory obligations: interest and penalties per tax on the
// first page, and the annex that computes them line by line.
import { administrativeAmount, checkDate, documentIdentity, normalise, romanianAmount, trimmedPage, xmlAmount } from '../text';
import { type Calculation, type DecisionReport, type DecisionTax, type Page, type Recogniser, allPages, fail } from '../types';
import { terms } from './summons';

const AMOUNT = '([−-]?\\d[\\d.]*(?:,\\d{1,2})?)';
const DATE = '(\\d{2}\\.\\d{2}\\.\\d{4})';
const ROW = new RegExp(`^(\\d{1,4})\\s+(.+?)\\s+${AMOUNT}\\s+${AMOUNT}\\s+(RO[A-Z0-9]{22})$`);
const TOTAL = new RegExp(`^total\\s+${AMOUNT}\\s+${AMOUNT}$`, 'i');
const ANNEX_ROW = new RegExp(
  `^(\\d{1,4})\\s+(.+?)\\s+(DOB[ÂA]NDA|PENALITATE\\s+DE\\s+[ÎI]NT[ÂA]RZIERE)\\s+${DATE}\\s*[-–]\\s*${DATE}\\s+${AMOUNT}\\s+(\\d+)\\s+(\\d*[.,]?\\d+)\\s+${AMOUNT}$`,
  'iu',
);
const ANNEX_TOTAL = /^TOTAL\s+(\S+)$/;
const CODED = /^\d{1,4}(\s|$)/;
const ANNEX_FAILED =
  'Detaliile anexei nu au putut fi extrase și reconciliate integral. Sumarul afișează sumele verificate din decizie; consultați anexa în PDF.';

function decisionTable(page: Page): { taxes: DecisionTax[]; interest: number; penalties: number } {
  const start = page.lines.findIndex((l) => normalise(l.text).includes('denumirea obligatiei fiscale/bugetare'));
  if (start < 0) fail('no decision table');
  const end = page.lines.findIndex((l, i) => i > start && TOTAL.test(l.text));
  if (end < 0) fail('no decision total');
  const taxes: DecisionTax[] = [];
  for (const line of page.lines.slice(start + 1, end)) {
    const m = ROW.exec(line.text);
    if (m) {
      const [, code, name, interest, penalties, iban] = m;
      taxes.push({ code, name, interest: administrativeAmount(interest), penalties: administrativeAmount(penalties), iban, page: page.number });
      continue;
    }
    if (/^\d/.test(line.text) || /\bRO[A-Z0-9]/.test(line.text)) fail(`stray line in decision table: ${line.text}`);
    const previous = taxes[taxes.length - 1];
    if (previous) previous.name = `${previous.name} ${line.text}`;
  }
  const t = TOTAL.exec(page.lines[end].text)!;
  const interest = administrativeAmount(t[1]);
  const penalties = administrativeAmount(t[2]);
  const sum = (k: 'interest' | 'penalties') => taxes.reduce((s, x) => s + x[k], 0);
  if (taxes.length === 0 || new Set(taxes.map((x) => x.code)).size !== taxes.length) fail('decision rows');
  if (sum('interest') !== interest || sum('penalties') !== penalties) fail('decision table does not add up');
  return { taxes, interest, penalties };
}

function annexTotal(text: string): number {
  const v = /^\d+\.\d{2}$/.test(text) ? xmlAmount(text) : romanianAmount(text);
  if (v === null) fail('annex total');
  return v;
}

/** The annex's calculations and total, or a failure when they are not this decision's or do not agree. */
function annex(pages: Page[], number: string, date: string) {
  let stated = false;
  let total: number | null = null;
  const calculations: Calculation[] = [];
  for (const page of pages.slice(1).map(trimmedPage)) {
    if (page.lines.length === 0) continue;
    const statements = [...page.text.matchAll(/Anexa la DECIZIA nr\.\s*(\d+)\s+din\s+(\d{2}\.\d{2}\.\d{4})/gi)];
    if (statements.length > 0) {
      if (stated || statements.length > 1 || statements[0][1] !== number || statements[0][2] !== date) fail('annex statement');
      stated = true;
    }
    if (!stated) fail('page before the annex');
    for (const line of page.lines) {
      const t = ANNEX_TOTAL.exec(line.text);
      if (t) {
        if (total !== null) fail('second annex total');
        total = annexTotal(t[1]);
        continue;
      }
      if (!CODED.test(line.text)) continue;
      if (total !== null) fail('row after the annex total');
      const m = ANNEX_ROW.exec(line.text);
      if (!m) fail(`annex row: ${line.text}`);
      const [, code, document, kind, start, end, principal, days, rate, amount] = m;
      const s = checkDate(start);
      const e = checkDate(end);
      if (s === null || e === null || s > e) fail('annex period');
      calculations.push({
        code,
        document,
        category: normalise(kind).startsWith('dob') ? 'interest' : 'penalty',
        start,
        end,
        principal: administrativeAmount(principal),
        days: Number(days),
        rate: (rate.startsWith('.') ? `0${rate}` : rate).replace('.', ','),
        amount: administrativeAmount(amount),
        page: page.number,
      });
    }
  }
  if (calculations.length === 0 || total === null || calculations.reduce((s, c) => s + c.amount, 0) !== total) {
    fail('annex does not add up');
  }
  return { calculations, total };
}

export const accessoryDecision: Recogniser = {
  id: 'anaf-accessory-interest-penalty-decision-v1',
  matches: (ctx) => {
    const t = normalise(ctx.firstPage.text);
    return t.includes('decizie referitoare la obligatiile fiscale accesorii') && t.includes('reprezentand dobanzi si penalitati de intarziere');
  },
  async parse(ctx): Promise<DecisionReport | null> {
    const first = trimmedPage(ctx.firstPage);
    const identity = documentIdentity(first.text);
    const { taxes, interest, penalties } = decisionTable(first);
    const pages = await allPages(ctx);
    let calculations: Calculation[] = [];
    let total: number | null = null;
    const warnings: string[] = [];
    try {
      const a = annex(pages, identity.number, identity.date);
      if (a.total !== interest + penalties) fail('annex total differs from the decision');
      for (const c of a.calculations) if (!taxes.some((t) => t.code === c.code)) fail('annex code not in the decision');
      for (const t of taxes) {
        const own = a.calculations.filter((c) => c.code === t.code);
        const sum = (k: Calculation['category']) => own.filter((c) => c.category === k).reduce((s, c) => s + c.amount, 0);
        if (sum('interest') !== t.interest || sum('penalty') !== t.penalties) fail('annex per tax');
      }
      calculations = a.calculations;
      total = a.total;
    } catch (e) {
      if (ctx.signal.aborted) throw e;
      warnings.push(ANNEX_FAILED);
    }
    return {
      kind: 'accessory-decision',
      title: 'Decizie de dobânzi și penalități',
      company: identity.company,
      cif: identity.cif,
      date: identity.date,
      warnings,
      number: identity.number,
      caseNumber: identity.caseNumber,
      interest,
      penalties,
      taxes,
      calculations,
      annexTotal: total,
      terms: terms(first.text, [
        ['Termen de plată · mențiunea din decizie', /V[ăa]\s+invit[ăa]m\s+s[ăa]\s+achita[ţțt]i/, /În\s+conformitate/],
        ['Contestație · mențiunea din document', /Împotriva\s+prezentului/, /Prezenta\s+decizie/],
      ]),
    };
  },
};
