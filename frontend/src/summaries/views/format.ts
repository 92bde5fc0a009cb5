// How summaries print money, frequencies and tax names.
import { normalise } from '../text';
import type { Amount } from '../types';

/** 123456 → "1.234,56"; -250 → "-2,50"; null → "Necompletat". */
export function money(value: Amount): string {
  if (value === null) return 'Necompletat';
  const abs = Math.abs(value);
  const units = String(Math.floor(abs / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  const cents = String(abs % 100).padStart(2, '0');
  return `${value < 0 ? '-' : ''}${units},${cents}`;
}

export interface Frequency {
  title: string;
  detail: string;
  order: number;
}

const FREQUENCIES: Record<string, Frequency> = {
  lunara: { title: 'Lunar', detail: 'În fiecare lună', order: 0 },
  trimestriala: { title: 'Trimestrial', detail: 'O dată la 3 luni', order: 1 },
  semestriala: { title: 'Semestrial', detail: 'O dată la 6 luni', order: 2 },
  anuala: { title: 'Anual', detail: 'O dată pe an', order: 3 },
};

export function frequency(printed: string): Frequency | undefined {
  return FREQUENCIES[normalise(printed)];
}

const TAX_NAMES: Record<string, string> = {
  profit: 'Impozit pe profit',
  microintreprinderi: 'Impozit pe veniturile microîntreprinderilor',
  tva: 'TVA',
  'cas angajat': 'CAS · pensii angajat',
  'sanatate angajat': 'CASS · sănătate angajat',
  'contributie asiguratorie': 'Contribuție asiguratorie',
  'venituri salarii': 'Impozit pe veniturile din salarii',
};

export function taxName(printed: string): string {
  return TAX_NAMES[normalise(printed)] ?? printed;
}
