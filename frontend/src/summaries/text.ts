// Text rules every recogniser shares: comparison form, amounts, dates,
// cells between two edges, the page without its left margin, and the
// identity block of ANAF decisions and summonses.
import { type Amount, type Cell, type Line, type Page, fail } from './types';

/** Comparison form: no diacritics, single spaces, lower case ("Şi ș" → "si s"). */
export function normalise(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/\s+/g, ' ')
    .trim()
    .toLowerCase();
}

/** The first group of `pattern` in `text`, trimmed; "" when it does not match. */
export function capture(text: string, pattern: RegExp): string {
  const m = pattern.exec(text);
  return m && m[1] !== undefined ? m[1].trim() : '';
}

function toBani(sign: string, units: string, decimals: string | undefined): Amount {
  const value = Number(units) * 100 + Number((decimals ?? '').padEnd(2, '0'));
  const signed = sign === '-' ? -value : value;
  return Number.isSafeInteger(signed) ? signed + 0 : null;
}

const ROMANIAN = /^([+-]?)(\d+|\d{1,3}(?:\.\d{3})+)(?:,(\d{1,2}))?$/;
const XML_AMOUNT = /^([+-]?)(\d+)(?:\.(\d{1,2}))?$/;

/** "1.234,56" → 123456; "−12,00" → −1200; "1,234.56" → null. */
export function romanianAmount(text: string): Amount {
  const m = ROMANIAN.exec(text.replace(/[\s\u00a0]/g, '').replace(/\u2212/g, '-'));
  return m ? toBani(m[1], m[2].replace(/\./g, ''), m[3]) : null;
}

/** "−5.50"-free form of XML files: "1234.5" → 123450. */
export function xmlAmount(text: string): Amount {
  const m = XML_AMOUNT.exec(text.trim());
  return m ? toBani(m[1], m[2], m[3]) : null;
}

/** An amount an official document must print, never negative. */
export function administrativeAmount(text: string): number {
  const v = romanianAmount(text);
  if (v === null || v < 0) fail(`not an administrative amount: ${text}`);
  return v;
}

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];

/** "20250131" → "31.01.2025"; "5-Jan-2025" → "05.01.2025"; anything else unchanged. */
export function displayDate(text: string): string {
  const t = text.trim();
  let m = /^(\d{4})(\d{2})(\d{2})$/.exec(t);
  if (m) return `${m[3]}.${m[2]}.${m[1]}`;
  m = /^(\d{1,2})-([A-Za-z]{3})-(\d{4})$/.exec(t);
  if (m) {
    const month = MONTHS.indexOf(m[2].toLowerCase());
    if (month >= 0) return `${m[1].padStart(2, '0')}.${String(month + 1).padStart(2, '0')}.${m[3]}`;
  }
  return text;
}

/** "31.01.2025" or "31/01/2025" → 20250131 when it names a real day, else null. */
export function checkDate(text: string): number | null {
  const m = /^(\d{2})[./](\d{2})[./](\d{4})$/.exec(text.trim());
  if (!m) return null;
  const [day, month, year] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12 || day < 1) return null;
  const days = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day > days) return null;
  return year * 10000 + month * 100 + day;
}

export function centre(cell: Cell): number {
  return cell.x + cell.width / 2;
}

/** The cells whose centre lies in [a, b), joined by spaces. */
export function cellsBetween(line: Line, a: number, b: number): string {
  return line.cells
    .filter((c) => centre(c) >= a && centre(c) < b)
    .map((c) => c.text)
    .join(' ')
    .trim();
}

export function makeLine(y: number, cells: Cell[]): Line {
  const sorted = [...cells].sort((a, b) => a.x - b.x);
  return { y, cells: sorted, text: sorted.map((c) => c.text).join(' ') };
}

/** The page without its left margin (cells left of 6 % of the width). */
export function trimmedPage(page: Page): Page {
  const edge = page.width * 0.06;
  const lines: Line[] = [];
  for (const line of page.lines) {
    const cells = line.cells.filter((c) => c.x >= edge);
    if (cells.length > 0) lines.push(makeLine(line.y, cells));
  }
  return { number: page.number, width: page.width, lines, text: lines.map((l) => l.text).join('\n') };
}

export interface Identity {
  cif: string;
  company: string;
  number: string;
  date: string;
  caseNumber: string;
}

/** Addressee, number and date of an ANAF decision or summons; both are required. */
export function documentIdentity(trimmedText: string): Identity {
  const to = /C\s?[ăa]tre\s*:\s*(\d+)[ \t]*([^\n]*)/.exec(trimmedText);
  const nr = /^Nr\.\s*(\d+)\s+din\s+(\d{2}\.\d{2}\.\d{4})/m.exec(trimmedText);
  if (!to || !nr || checkDate(nr[2]) === null) fail('document identity');
  return {
    cif: to[1],
    company: to[2].trim(),
    number: nr[1],
    date: nr[2],
    caseNumber: capture(trimmedText, /Dosar\s+(?:de\s+executare|fiscal)\s+nr\.?([^\n]*)/),
  };
}

/** From the first `start` to the next `end`, whitespace collapsed; "" when either is missing. */
export function sectionText(text: string, start: RegExp, end: RegExp): string {
  const s = start.exec(text);
  if (!s) return '';
  const rest = text.slice(s.index);
  const e = end.exec(rest.slice(s[0].length));
  if (!e) return '';
  return rest
    .slice(0, s[0].length + e.index)
    .replace(/\s+/g, ' ')
    .trim();
}
