import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { MessageInfo } from '../native/types';
import { covers, type MessageFilters, narrowMessages } from './narrow';

// The archive's answers to a table of searches, which the archive's own
// tests check as well: narrowing a held answer must give exactly the
// archive's answer to the narrower search.
interface Search extends MessageFilters {
  name: string;
  ids: string[];
}
const table = JSON.parse(readFileSync(resolve(process.cwd(), '../tests/fixtures/search/cases.json'), 'utf8')) as {
  messages: Pick<MessageInfo, 'id' | 'type' | 'cif' | 'details' | 'created_at_iso'>[];
  searches: Search[];
};
const byId = new Map(
  table.messages.map((m): [string, MessageInfo] => [
    m.id,
    { ...m, device_id: 'd', device_name: '', created_at: '', download_path: '', uploaded_at: '', zarn_synced_at: '' },
  ]),
);
const rowsOf = (s: Search) => s.ids.map((id) => byId.get(id)!);
const filters = ({ query, cif, type, from, to }: Search): MessageFilters => ({ query, cif, type, from, to });
const none: MessageFilters = { query: '', cif: '', type: '', from: '', to: '' };

describe('narrowing a held list', () => {
  it('gives the archive’s answer from every wider answer of the table', () => {
    let pairs = 0;
    for (const narrow of table.searches)
      for (const wide of table.searches) {
        if (!covers(filters(wide), filters(narrow))) continue;
        pairs++;
        expect(
          narrowMessages(rowsOf(wide), filters(narrow)).map((m) => m.id),
          `${narrow.name} from ${wide.name}`,
        ).toEqual(narrow.ids);
      }
    // Each search is at least narrowed from the whole archive.
    expect(pairs).toBeGreaterThan(table.searches.length * 2);
  });

  it.each([
    ['more letters', { query: 'fa' }, { query: 'fac' }, true],
    ['letters typed in another case', { query: 'FA' }, { query: 'xfac' }, true],
    ['the typed text inside a longer one', { query: 'ura' }, { query: 'factura' }, true],
    ['a letter taken away', { query: 'fac' }, { query: 'fa' }, false],
    ['another text', { query: 'fac' }, { query: 'rec' }, false],
    ['a letter outside ASCII in another case', { query: 'ș' }, { query: 'Ș' }, false],
    ['wildcards in the new text', { query: 'fa' }, { query: 'fa%t' }, false],
    ['wildcards in the held text', { query: 'f_' }, { query: 'f_a' }, false],
    ['a company chosen', {}, { cif: 'RO1' }, true],
    ['another company', { cif: 'RO1' }, { cif: 'RO2' }, false],
    ['the company cleared', { cif: 'RO1' }, {}, false],
    ['a type chosen', {}, { type: 'RECIPISA' }, true],
    ['the type cleared', { type: 'RECIPISA' }, {}, false],
    ['a month within the year', { from: '2025-01-01', to: '2025-12-31' }, { from: '2025-03-01', to: '2025-03-31' }, true],
    ['a month out of the year', { from: '2025-01-01', to: '2025-12-31' }, { from: '2024-12-01', to: '2024-12-31' }, false],
    ['a period widened to all', { from: '2025-01-01', to: '2025-12-31' }, {}, false],
    ['an open end kept open', { from: '2025-01-01' }, { from: '2025-02-01' }, true],
    ['an open end closed', { to: '2025-01-31' }, { from: '2025-01-01', to: '2025-01-15' }, true],
  ] as const)('%s: covered is %s', (_, wide, narrow, want) => {
    expect(covers({ ...none, ...wide }, { ...none, ...narrow })).toBe(want);
  });

  it('finds any text as the archive’s byte comparison does, whatever characters it holds', () => {
    // The archive's test, written plainly: ASCII capitals folded, nothing else.
    const fold = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
    const alphabet = ['a', 'B', 'z', 'Ș', 'ș', 'ß', 'Σ', 'ς', 'İ', 'ı', '😀', ' ', '\\', '^', '$', '.', '*', '+', '?', '(', ')', '[', ']', '{', '}', '|', '/', '-', '\t'];
    let seed = 7;
    const next = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 8;
    const text = (max: number) => Array.from({ length: next() % max }, () => alphabet[next() % alphabet.length]).join('');
    const rows = Array.from({ length: 300 }, (_, i) => ({ ...byId.get('m01')!, id: String(i), type: text(6), cif: text(4), details: text(24) }));
    for (let k = 0; k < 400; k++) {
      const query = text(4);
      if (/[%_]/.test(query)) continue;
      const want = rows.filter((m) => [m.type, m.cif, m.details].some((f) => fold(f).includes(fold(query))));
      expect(narrowMessages(rows, { ...none, query }), JSON.stringify(query)).toEqual(want);
    }
  });

  it('keeps a large list’s order', () => {
    const many: MessageInfo[] = Array.from({ length: 100_000 }, (_, i) => ({
      ...byId.get('m01')!,
      id: String(i),
      type: ['FACTURA TRIMISA', 'RECIPISA', 'Mesaj'][i % 3],
      details: i % 2 ? `Factura ${i} către Științe SRL` : `depunere ${i}`,
    }));
    const got = narrowMessages(many, { ...none, query: 'trimisa' });
    expect(got).toHaveLength(33_334);
    expect(got.every((m, k) => k === 0 || Number(m.id) > Number(got[k - 1].id))).toBe(true);
  });
});
