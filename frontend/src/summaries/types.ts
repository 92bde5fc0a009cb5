// Report records of the document summariser. Amounts are integer bani
// (hundredths of a leu); null is an amount the document leaves empty.

export type Amount = number | null;

export interface Cell {
  text: string;
  x: number;
  y: number;
  width: number;
}

export interface Line {
  y: number;
  cells: Cell[];
  text: string;
}

export interface Page {
  number: number;
  width: number;
  lines: Line[];
  text: string;
}

export interface Attachment {
  name: string;
  content: Uint8Array;
}

export interface ReadingContext {
  firstPage: Page;
  pageCount: number;
  attachments: Attachment[];
  signal: AbortSignal;
  page(n: number): Promise<Page>;
}

interface Common {
  title: string;
  company: string;
  cif: string;
  date: string;
  warnings: string[];
}

export interface Movement {
  document: string;
  documentDate: string;
  paymentDate: string;
  reference: string;
  iban: string;
  cif: string;
  name: string;
  debit: number;
  credit: number;
  description: string;
}

export interface Account {
  account: string;
  iban: string;
  opening: number;
  closing: number;
  debit: number;
  credit: number;
  totalDebit: Amount;
  totalCredit: Amount;
  movements: Movement[];
}

export type ReceiptStatus = 'success' | 'error' | 'unknown';
export interface Field {
  label: string;
  value: string;
}

export interface VatRow {
  code: string;
  label: string;
  base: Amount;
  vat: Amount;
  section: 'collected' | 'deductible';
  page: number;
  sources: string[];
}

export interface FiscalTotals {
  assessed: number;
  unpaid: number;
  interest: number;
  penalties: number;
  paid: number;
  refunds: number;
  difference: number;
}
export interface FiscalTax extends FiscalTotals {
  code: string;
  name: string;
  page: number;
}
export interface BreakdownEntry {
  label: string;
  assessed: number;
  unpaid: number;
}

export interface Registration {
  code: string;
  name: string;
  start: string;
  end: string;
  frequency: string;
  status: 'active' | 'ended' | 'future';
  page: number;
}

export interface SummonsDebt {
  name: string;
  category: string;
  titleNumber: string;
  titleDate: string;
  amount: number;
  iban: string;
  page: number;
}
export interface TitleDebt {
  name: string;
  category: string;
  document: string;
  dueDate: string;
  amount: number;
  page: number;
}
export interface EnforcementTitle {
  number: string;
  date: string;
  page: number;
  total: number;
  debts: TitleDebt[];
}

export interface DecisionTax {
  code: string;
  name: string;
  interest: number;
  penalties: number;
  iban: string;
  page: number;
}
export interface Calculation {
  code: string;
  document: string;
  category: 'interest' | 'penalty';
  start: string;
  end: string;
  principal: number;
  days: number;
  rate: string;
  amount: number;
  page: number;
}

export interface Term {
  label: string;
  text: string;
  page: number;
}

export interface TreasuryReport extends Common {
  kind: 'treasury';
  accounts: Account[];
  source: string;
}
export interface ReceiptReport extends Common {
  kind: 'treasury-receipt' | 'receipt';
  status: ReceiptStatus;
  statusText: string;
  fields: Field[];
  messages: string[];
}
export interface VatReport extends Common {
  kind: 'vat';
  rows: VatRow[];
  collected: Amount;
  deductible: Amount;
  collectedCalculated: boolean;
  deductibleCalculated: boolean;
}
export interface FiscalReport extends Common {
  kind: 'fiscal';
  totals: FiscalTotals;
  taxes: FiscalTax[];
  breakdown: BreakdownEntry[];
  totalPage: number;
}
export interface FiscalVectorReport extends Common {
  kind: 'fiscal-vector';
  registrations: Registration[];
}
export interface SummonsReport extends Common {
  kind: 'summons';
  number: string;
  caseNumber: string;
  total: number;
  debts: SummonsDebt[];
  enforcementTitles: EnforcementTitle[];
  terms: Term[];
}
export interface DecisionReport extends Common {
  kind: 'accessory-decision';
  number: string;
  caseNumber: string;
  interest: number;
  penalties: number;
  taxes: DecisionTax[];
  calculations: Calculation[];
  annexTotal: Amount;
  terms: Term[];
}

export type Report =
  | TreasuryReport
  | ReceiptReport
  | VatReport
  | FiscalReport
  | FiscalVectorReport
  | SummonsReport
  | DecisionReport;

export type Result = { report: Report } | { report: null; reason: 'unsupported' | 'unreadable' };

export interface Recogniser {
  id: string;
  matches(ctx: ReadingContext): boolean;
  parse(ctx: ReadingContext): Promise<Report | null>;
}

/** Thrown inside a parser when the document fails one of its checks. */
export class ParseFailure extends Error {}
export function fail(why: string): never {
  throw new ParseFailure(why);
}

/** Every page of the document, in order. */
export async function allPages(ctx: ReadingContext): Promise<Page[]> {
  const pages: Page[] = [];
  for (let n = 1; n <= ctx.pageCount; n++) pages.push(await ctx.page(n));
  return pages;
}
