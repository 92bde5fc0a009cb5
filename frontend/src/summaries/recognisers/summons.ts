// Payment summons with the enforcement titles printed after it: the
// summons' debt table must add up, and so must each title against the
// summons rows that name it.
import { administrativeAmount, checkDate, documentIdentity, normalise, sectionText, trimmedPage } from '../text';
import {
  type EnforcementTitle,
  type Page,
  type Recogniser,
  type SummonsDebt,
  type SummonsReport,
  type Term,
  type TitleDebt,
  allPages,
  fail,
} from '../types';

const AMOUNT = '([−-]?\\d[\\d.]*(?:,\\d{1,2})?)';
const DATE = '(\\d{2}\\.\\d{2}\\.\\d{4})';
const SUMMONS_ROW = new RegExp(`^(.+?)\\s+([A-Z])\\s+(\\S+)\\s+din data(?:\\s+${DATE})?\\s+${AMOUNT}\\s+(RO[A-Z0-9]{22})$`);
const TITLE_ROW = new RegExp(`^(.+?)\\s+([A-Z])\\s+(.+?din data\\s+\\d{2}\\.\\d{2}\\.\\d{4})\\s+${DATE}\\s+${AMOUNT}$`);
const TOTAL = new RegExp(`^total\\s+${AMOUNT}$`, 'i');
const ANY_DATE = /\d{2}\.\d{2}\.\d{4}/;
const RO_WORD = /\bRO[A-Z0-9]/;

const hasLine = (page: Page, text: string) => page.lines.some((l) => normalise(l.text) === text);

/** Rows between the table header and its "Total" line; the rows must add up to it. */
function debtTable<Row extends { name: string; amount: number }>(
  page: Page,
  readRow: (text: string) => Row | null,
  continueRow: (previous: Row, date: string | null) => void,
  rowValid: (row: Row) => boolean,
): { rows: Row[]; total: number } {
  const start = page.lines.findIndex((l) => normalise(l.text).includes('denumirea obligatiei fiscale/bugetare'));
  if (start < 0) fail('no debt table');
  const end = page.lines.findIndex((l, i) => i > start && TOTAL.test(l.text));
  if (end < 0) fail('no debt total');
  const rows: Row[] = [];
  for (const line of page.lines.slice(start + 1, end)) {
    const row = readRow(line.text);
    if (row) {
      rows.push(row);
      continue;
    }
    const previous = rows[rows.length - 1];
    if (!previous) continue;
    const date = ANY_DATE.exec(line.text)?.[0] ?? null;
    const rest = date ? line.text.replace(date, '') : line.text;
    if (/\d/.test(rest) || RO_WORD.test(rest)) fail(`stray figures in debt table: ${line.text}`);
    continueRow(previous, date);
    if (rest.trim() !== '') previous.name = `${previous.name} ${rest.trim()}`;
  }
  const total = administrativeAmount(TOTAL.exec(page.lines[end].text)![1]);
  if (rows.length === 0 || !rows.every(rowValid) || rows.reduce((s, r) => s + r.amount, 0) !== total) {
    fail('debt table does not add up');
  }
  return { rows, total };
}

function summonsTable(page: Page) {
  return debtTable<SummonsDebt>(
    page,
    (text) => {
      const m = SUMMONS_ROW.exec(text);
      if (!m) return null;
      const [, name, category, titleNumber, titleDate, amount, iban] = m;
      return { name, category, titleNumber, titleDate: titleDate ?? '', amount: administrativeAmount(amount), iban, page: page.number };
    },
    (previous, date) => {
      if (date === null) return;
      if (previous.titleDate !== '') fail('second title date');
      previous.titleDate = date;
    },
    (row) => checkDate(row.titleDate) !== null,
  );
}

function titleTable(page: Page) {
  return debtTable<TitleDebt>(
    page,
    (text) => {
      const m = TITLE_ROW.exec(text);
      if (!m) return null;
      const [, name, category, document, dueDate, amount] = m;
      return { name, category, document, dueDate, amount: administrativeAmount(amount), page: page.number };
    },
    (_previous, date) => {
      if (date !== null) fail('date outside a title row');
    },
    (row) => checkDate(row.dueDate) !== null && checkDate(ANY_DATE.exec(row.document)?.[0] ?? '') !== null,
  );
}

function sumsByDebt(rows: { name: string; category: string; amount: number }[]): Map<string, number> {
  const sums = new Map<string, number>();
  for (const r of rows) {
    const key = `${normalise(r.name)}\u0000${r.category}`;
    sums.set(key, (sums.get(key) ?? 0) + r.amount);
  }
  return sums;
}

export function terms(text: string, specs: [string, RegExp, RegExp][]): Term[] {
  return specs
    .map(([label, start, end]) => ({ label, text: sectionText(text, start, end), page: 1 }))
    .filter((t) => t.text !== '');
}

export const summons: Recogniser = {
  id: 'anaf-summons-and-enforcement-v1',
  matches: (ctx) => hasLine(trimmedPage(ctx.firstPage), 'somatie'),
  async parse(ctx): Promise<SummonsReport | null> {
    const first = trimmedPage(ctx.firstPage);
    const identity = documentIdentity(first.text);
    let table: { rows: SummonsDebt[]; total: number } | null = null;
    const titles: EnforcementTitle[] = [];
    for (const raw of await allPages(ctx)) {
      const page = trimmedPage(raw);
      if (hasLine(page, 'somatie')) {
        if (table) return null;
        table = summonsTable(page);
      }
      if (hasLine(page, 'titlu executoriu')) {
        const own = documentIdentity(page.text);
        if (own.cif !== identity.cif || own.caseNumber !== identity.caseNumber) return null;
        const { rows, total } = titleTable(page);
        titles.push({ number: own.number, date: own.date, page: page.number, total, debts: rows });
      }
    }
    if (!table) return null;
    const warnings = new Set<string>();
    for (const title of titles) {
      const named = table.rows.filter((r) => r.titleNumber === title.number && r.titleDate === title.date);
      if (named.reduce((s, r) => s + r.amount, 0) !== title.total) return null;
      const inSummons = sumsByDebt(named);
      const inTitle = sumsByDebt(title.debts);
      const agree = inSummons.size === inTitle.size && [...inSummons].every(([k, v]) => inTitle.get(k) === v);
      if (!agree) {
        warnings.add(`Defalcarea din titlul ${title.number} diferă de cea din somație. Consultați documentul original.`);
      }
    }
    for (const r of table.rows) {
      if (!titles.some((t) => t.number === r.titleNumber && t.date === r.titleDate)) {
        warnings.add('Unul dintre titlurile executorii menționate nu a fost identificat în PDF.');
      }
    }
    return {
      kind: 'summons',
      title: 'Somație de plată',
      company: identity.company,
      cif: identity.cif,
      date: identity.date,
      warnings: [...warnings],
      number: identity.number,
      caseNumber: identity.caseNumber,
      total: table.total,
      debts: table.rows,
      enforcementTitles: titles,
      terms: terms(first.text, [
        ['Termen și măsuri menționate în somație', /Dac[ăa]\s+în\s+termen/, /Toate\s+cheltuielile/],
        ['Contestație · mențiunea din document', /Împotriva\s+prezentului/, /Potrivit\s+dispozi/],
      ]),
    };
  },
};
