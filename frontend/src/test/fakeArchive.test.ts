// @vitest-environment node
// The tests' archive must page as the native one does, or the screen's
// paging tests would prove nothing.
import { describe, expect, it } from 'vitest';
import type { MessageInfo } from '../native/types';
import { FakeArchive } from './fakeArchive';

const row = (id: string, at: string): MessageInfo => ({
  id,
  device_id: 'd',
  device_name: '',
  type: 'Mesaj',
  cif: '1',
  details: `mesaj ${id}`,
  created_at: '',
  created_at_iso: at,
  download_path: '',
  uploaded_at: '',
  zarn_synced_at: '',
});
const search = ['', '', '', '', ''];
const ids = (a: FakeArchive, cursor: string, limit: number) => a.page([...search, cursor, limit]).rows.map((r) => r.id);

describe('the tests’ archive', () => {
  it('pages newest first, the same moment in intake order, unmoved by messages arriving between pages', () => {
    const a = new FakeArchive([row('b', '2025-01-02'), row('a', '2025-01-03'), row('c', '2025-01-02'), row('d', '2025-01-01')]);
    const first = a.page([...search, '', 2]);
    expect(first.rows.map((r) => r.id)).toEqual(['a', 'b']);
    expect(first.total).toBe(4);
    a.add(row('new', '2025-01-09'), row('late', '2025-01-02'));
    const second = a.page([...search, first.next, 2]);
    expect(second.rows.map((r) => r.id)).toEqual(['c', 'late']);
    expect(a.page([...search, second.next, 2])).toEqual({ rows: [expect.objectContaining({ id: 'd' })], next: '', total: 6 });
  });

  it.each([
    ['a row inside', '@2', 2, ['2', '3'], true],
    ['the first row', '@0', 2, ['0', '1'], true],
    ['the last rows', '@4', 2, ['4'], false],
    ['past the end', '@9', 2, [], false],
    ['far past the end', '@10000000', 2, [], false],
  ])('answers a place in the list: %s', (_, cursor, limit, want, more) => {
    const a = new FakeArchive(Array.from({ length: 5 }, (_, i) => row(String(i), `2025-01-0${9 - i}`)));
    const page = a.page([...search, cursor, limit]);
    expect(page.rows.map((r) => r.id)).toEqual(want);
    expect(page.total).toBe(5);
    expect(page.next !== '').toBe(more);
    // Its cursor goes on by the rows, as any page's does.
    if (more) expect(ids(a, page.next, 1)).toEqual([String(Number(want.at(-1)) + 1)]);
  });

  it('counts a text search only when asked', () => {
    const a = new FakeArchive([row('1', '2025-01-01'), row('2', '2025-01-02')]);
    expect(a.page(['mesaj 1', '', '', '', '', '', 10]).total).toBe(-1);
    expect(a.count(['mesaj 1', '', '', '', ''])).toBe(1);
  });

  it('gives at most a thousand rows a page', () => {
    const a = new FakeArchive(Array.from({ length: 1500 }, (_, i) => row(String(i), '2025-01-01')));
    expect(ids(a, '', 5000)).toHaveLength(1000);
  });

  it.each([
    ['a limit of zero', '', 0, 'invalid limit'],
    ['a negative limit', '', -1, 'invalid limit'],
    ['a cursor not ours', 'bm9wZQ==', 10, 'invalid cursor'],
    ['a cursor of another search', 'other', 10, 'invalid cursor'],
    ['a place past the largest', '@10000001', 10, 'invalid cursor'],
    ['a place not a number', '@1e3', 10, 'invalid cursor'],
    ['a negative place', '@-1', 10, 'invalid cursor'],
  ])('refuses %s', (_, cursor, limit, error) => {
    const a = new FakeArchive([row('1', '2025-01-01'), row('2', '2025-01-02')]);
    const other = a.page(['mesaj', '', '', '', '', '', 1]).next;
    expect(() => ids(a, cursor === 'other' ? other : cursor, limit)).toThrow(error);
  });
});
