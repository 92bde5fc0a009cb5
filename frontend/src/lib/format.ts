// Texts the screens derive from native records: company names, dates,
// periods, counts in Romanian.

const TRAILING_FORM = /\s+(s\.r\.l\.?|srl|p\.f\.a\.?|pfa)\.?\s*$/i;
const LEADING_SC = /^s\.c\.?\s+/i;

/** A company's name without its legal form ("SC Alfa SRL" → "Alfa"); the CIF without a label. */
export function displayName(label: string | undefined | null, cif: string): string {
  const l = (label ?? '').trim();
  if (!l) return cif;
  const stripped = l.replace(TRAILING_FORM, '').replace(LEADING_SC, '').trim();
  return stripped || l;
}

/** "CNP" for a 13-character code (a person), "CUI" otherwise. */
export function cifKind(cif: string): 'CNP' | 'CUI' {
  return cif.length === 13 ? 'CNP' : 'CUI';
}

const pad = (n: number) => String(n).padStart(2, '0');

/** A time stamp as dd.mm.yyyy hh:mm in local time; "" for empty or unreadable. */
export function formatDateTime(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

const SHORT_MONTHS = ['ian.', 'feb.', 'mar.', 'apr.', 'mai', 'iun.', 'iul.', 'aug.', 'sept.', 'oct.', 'nov.', 'dec.'];

/** A Romanian date with day, month name and year: "5 mar. 2025"; "" when unreadable. */
export function formatDate(value: string | null | undefined): string {
  if (!value) return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getDate()} ${SHORT_MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

export const MONTH_NAMES = [
  'Ianuarie',
  'Februarie',
  'Martie',
  'Aprilie',
  'Mai',
  'Iunie',
  'Iulie',
  'August',
  'Septembrie',
  'Octombrie',
  'Noiembrie',
  'Decembrie',
];

/** "2025-03" → "Martie 2025"; anything else unchanged. */
export function monthLabel(ym: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(ym);
  if (!m) return ym;
  const idx = Number(m[2]) - 1;
  return idx >= 0 && idx < 12 ? `${MONTH_NAMES[idx]} ${m[1]}` : ym;
}

export type Period = 'all' | 'today' | 'week' | 'month' | 'year' | string;

export const PERIOD_LABELS: Record<string, string> = {
  all: 'Tot',
  today: 'Azi',
  week: 'Săptămâna aceasta',
  month: 'Luna aceasta',
  year: 'Anul acesta',
};

export function periodLabel(p: Period): string {
  return PERIOD_LABELS[p] ?? monthLabel(p);
}

const ymd = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

/** The from and to dates ("YYYY-MM-DD", local calendar) of a period on the day `now`. */
export function periodRange(p: Period, now: Date = new Date()): { from: string; to: string } {
  const today = ymd(now);
  switch (p) {
    case 'all':
      return { from: '', to: '' };
    case 'today':
      return { from: today, to: today };
    case 'week': {
      const back = (now.getDay() + 6) % 7; // Monday 0 … Sunday 6
      const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
      return { from: ymd(monday), to: today };
    }
    case 'month':
      return { from: ymd(new Date(now.getFullYear(), now.getMonth(), 1)), to: today };
    case 'year':
      return { from: `${now.getFullYear()}-01-01`, to: today };
    default: {
      const m = /^(\d{4})-(\d{2})$/.exec(p);
      if (!m) return { from: '', to: '' };
      const y = Number(m[1]);
      const mo = Number(m[2]);
      const last = new Date(y, mo, 0).getDate();
      return { from: `${m[1]}-${m[2]}-01`, to: `${m[1]}-${m[2]}-${pad(last)}` };
    }
  }
}

/** How long ago a time stamp was, in Romanian ("acum 5 minute", "ieri"). */
export function relativeTime(value: string | null | undefined, now: Date = new Date()): string {
  if (!value) return '';
  const t = new Date(value);
  if (Number.isNaN(t.getTime())) return '';
  const diff = now.getTime() - t.getTime();
  const minutes = Math.floor(diff / 60_000);
  const hours = Math.floor(diff / 3_600_000);
  const days = Math.floor(diff / 86_400_000);
  if (minutes < 1) return 'chiar acum';
  if (hours < 1) return `acum ${minutes} ${minutes === 1 ? 'minut' : 'minute'}`;
  if (days < 1) return `acum ${hours} ${hours === 1 ? 'ora' : 'ore'}`;
  if (days === 1) return 'ieri';
  if (days < 30) return `acum ${days} zile`;
  return formatDate(value);
}

/** "1 factură", "5 facturi", "20 de facturi", "101 facturi". */
export function invoiceCount(n: number): string {
  if (n === 1) return '1 factură';
  const de = n % 100 === 0 || n % 100 >= 20 ? 'de ' : '';
  return `${n} ${de}facturi`;
}

/** Thousands grouped with dots, as Romanian writes them: 1234567 → "1.234.567". */
export function groupThousands(n: number): string {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
}

/** "1 mesaj", "5 mesaje", "20 de mesaje", "101 mesaje", "1.234 de mesaje". */
export function messageCount(n: number): string {
  if (n === 1) return '1 mesaj';
  const de = n !== 0 && (n % 100 === 0 || n % 100 >= 20) ? 'de ' : '';
  return `${groupThousands(n)} ${de}mesaje`;
}

/** A CIF in comparison form: no spaces, dots or hyphens, upper case, no "RO". */
export function normalizeCif(cif: string): string {
  return cif.trim().toUpperCase().replace(/[\s.-]/g, '').replace(/^RO/, '');
}

export type TypeIcon = 'decision' | 'receipt' | 'statement' | 'reply' | 'form' | 'document';

/** The icon of a message type, first match wins. */
export function typeIcon(type: string): TypeIcon {
  const t = type.toUpperCase();
  if (t.includes('DECIZIE')) return 'decision';
  if (t.includes('RECIPISA')) return 'receipt';
  if (t.includes('EXTRAS DE CONT') || t.includes('EXTRAS CONT')) return 'statement';
  if (t.includes('RASPUNS SOLICITARE') || t.includes('RASPUNS SESIZARE')) return 'reply';
  if (t.includes('FORMULAR UNIC') || t.includes('CONTACT')) return 'form';
  return 'document';
}

/** Standard Base64 to bytes. */
export function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
