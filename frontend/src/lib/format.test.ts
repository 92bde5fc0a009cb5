import { describe, expect, it } from 'vitest';
import { cifKind, displayName, formatDateTime, invoiceCount, messageCount, monthLabel, normalizeCif, periodRange, relativeTime, typeIcon } from './format';

describe('displayName', () => {
  it.each([
    ['S.C ALFA COM SRL', 'RO1', 'ALFA COM'],
    ['SC Alfa SRL', 'RO1', 'SC Alfa'],
    ['S.C. Beta S.R.L.', '2', 'Beta'],
    ['Gama s.r.l', '3', 'Gama'],
    ['Popescu Ion PFA', '4', 'Popescu Ion'],
    ['Ionescu P.F.A.', '5', 'Ionescu'],
    ['SRL', '6', 'SRL'],
    ['Delta SA', '7', 'Delta SA'],
    ['', '8', '8'],
    ['  Epsilon SRL.  ', '9', 'Epsilon'],
  ])('%j → %j', (label, cif, want) => expect(displayName(label, cif)).toBe(want));

  it('names a 13-character code CNP and any other CUI', () => {
    expect(cifKind('1850101223344')).toBe('CNP');
    expect(cifKind('RO12345678')).toBe('CUI');
  });
});

describe('periods', () => {
  const at = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h);
  it.each([
    ['all', at(2025, 3, 12), '', ''],
    ['today', at(2025, 3, 12), '2025-03-12', '2025-03-12'],
    ['week', at(2025, 3, 12), '2025-03-10', '2025-03-12'], // Wednesday
    ['week', at(2025, 3, 16), '2025-03-10', '2025-03-16'], // Sunday: six days back
    ['week', at(2025, 3, 10), '2025-03-10', '2025-03-10'], // Monday
    ['month', at(2025, 3, 12), '2025-03-01', '2025-03-12'],
    ['year', at(2025, 3, 12), '2025-01-01', '2025-03-12'],
    ['2024-02', at(2025, 3, 12), '2024-02-01', '2024-02-29'],
    ['2025-12', at(2025, 3, 12), '2025-12-01', '2025-12-31'],
  ])('%s on %s', (p, now, from, to) => expect(periodRange(p, now)).toEqual({ from, to }));

  it('takes the local calendar date just after midnight', () => {
    expect(periodRange('today', at(2025, 3, 12, 0))).toEqual({ from: '2025-03-12', to: '2025-03-12' });
  });

  it('labels months in Romanian', () => {
    expect(monthLabel('2025-01')).toBe('Ianuarie 2025');
    expect(monthLabel('2024-12')).toBe('Decembrie 2024');
  });
});

describe('dates', () => {
  it('shows a time stamp as dd.mm.yyyy hh:mm and nothing for empty', () => {
    expect(formatDateTime(new Date(2025, 2, 5, 8, 7).toISOString())).toBe('05.03.2025 08:07');
    expect(formatDateTime('')).toBe('');
    expect(formatDateTime('nu e dată')).toBe('');
  });

  const now = new Date(2025, 5, 15, 12, 0, 0);
  const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
  it.each([
    [ago(30_000), 'chiar acum'],
    [ago(90_000), 'acum 1 minut'],
    [ago(5 * 60_000), 'acum 5 minute'],
    [ago(61 * 60_000), 'acum 1 ora'],
    [ago(3 * 3_600_000), 'acum 3 ore'],
    [ago(26 * 3_600_000), 'ieri'],
    [ago(3 * 86_400_000), 'acum 3 zile'],
    [ago(45 * 86_400_000), '1 mai 2025'],
    ['', ''],
    ['xyz', ''],
  ])('relative %s → %s', (t, want) => expect(relativeTime(t, now)).toBe(want));
});

describe('counts and codes', () => {
  it.each([
    [1, '1 factură'],
    [5, '5 facturi'],
    [19, '19 facturi'],
    [20, '20 de facturi'],
    [21, '21 de facturi'],
    [100, '100 de facturi'],
    [101, '101 facturi'],
    [120, '120 de facturi'],
  ])('%d → %s', (n, want) => expect(invoiceCount(n)).toBe(want));

  it.each([
    [0, '0 mesaje'],
    [1, '1 mesaj'],
    [2, '2 mesaje'],
    [19, '19 mesaje'],
    [20, '20 de mesaje'],
    [101, '101 mesaje'],
    [1000, '1.000 de mesaje'],
    [1234, '1.234 de mesaje'],
    [1_000_001, '1.000.001 mesaje'],
    [1_000_000, '1.000.000 de mesaje'],
  ])('%d → %s', (n, want) => expect(messageCount(n)).toBe(want));

  it('normalises a CIF for comparison', () => {
    expect(normalizeCif(' ro 12.345-678 ')).toBe('12345678');
  });

  it.each([
    ['Decizie impunere', 'decision'],
    ['RECIPISA D300', 'receipt'],
    ['Extras de cont', 'statement'],
    ['extras cont', 'statement'],
    ['Raspuns solicitare', 'reply'],
    ['FORMULAR UNIC', 'form'],
    ['Contact', 'form'],
    ['Notificare', 'document'],
  ])('type %s → %s', (t, want) => expect(typeIcon(t)).toBe(want));
});
