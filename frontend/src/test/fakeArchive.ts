// An archive of messages in memory that answers the paged search as the
// native side does: newest first, messages of the same moment in the order
// they arrived, and a cursor that names the last row handed out (not a
// position), so that messages arriving between two pages move nothing. A
// cursor "@N" asks instead for the page starting at row N of the answer.
import { type MessageFilters, narrowMessages } from '../messages/narrow';
import type { MessageInfo, MessagePage } from '../native/types';

const MAX_LIMIT = 1000;
const MAX_PLACE = 10_000_000;

interface Held {
  row: MessageInfo;
  seq: number;
}

type Search = [string, string, string, string, string];

export class FakeArchive {
  private held: Held[] = [];
  private seq = 0;

  /**
   * `filter` answers a search over the held rows; by default the archive's
   * own rules. A test may answer otherwise to tell a list narrowed in the
   * page from one the archive answered.
   */
  constructor(
    rows: MessageInfo[] = [],
    private readonly filter: (rows: MessageInfo[], f: MessageFilters) => MessageInfo[] = narrowMessages,
  ) {
    this.add(...rows);
  }

  /** Takes messages in, in this order of intake. */
  add(...rows: MessageInfo[]): void {
    for (const row of rows) this.held.push({ row, seq: this.seq++ });
  }

  /** The rows a search finds, in the archive's order. */
  search([query, cif, type, from, to]: Search): Held[] {
    const ordered = [...this.held].sort((a, b) =>
      a.row.created_at_iso === b.row.created_at_iso ? a.seq - b.seq : a.row.created_at_iso < b.row.created_at_iso ? 1 : -1,
    );
    const found = new Set(this.filter(ordered.map((h) => h.row), { query, cif, type, from, to }));
    return ordered.filter((h) => found.has(h.row));
  }

  page(args: unknown[]): MessagePage {
    const search = args.slice(0, 5).map(String) as Search;
    const [cursor, limit] = [String(args[5]), Number(args[6])];
    if (!Number.isInteger(limit) || limit <= 0) throw new Error('invalid limit');
    const size = Math.min(limit, MAX_LIMIT);
    const rows = this.search(search);
    let start = 0;
    const place = /^@(\d{1,8})$/.exec(cursor);
    if (cursor.startsWith('@')) {
      // A place in the list rather than a row: the page starting at that row.
      if (!place || Number(place[1]) > MAX_PLACE) throw new Error('invalid cursor');
      start = Math.min(Number(place[1]), rows.length);
    } else if (cursor !== '') {
      const after = readCursor(cursor, search);
      // The first row past the named one in the archive's order.
      start = rows.findIndex(
        (h) => h.row.created_at_iso < after.at || (h.row.created_at_iso === after.at && h.seq > after.seq),
      );
      if (start < 0) start = rows.length;
    }
    const shown = rows.slice(start, start + size);
    const last = shown.at(-1);
    return {
      rows: shown.map((h) => h.row),
      next: last && start + size < rows.length ? makeCursor(search, last) : '',
      total: search[0] === '' ? rows.length : -1,
    };
  }

  count(args: unknown[]): number {
    return this.search(args.slice(0, 5).map(String) as Search).length;
  }

  /** The two paged operations, to merge into a transport's answers. */
  answers(): Record<string, (args: unknown[]) => unknown> {
    return {
      'SpvService.SearchMessagesPage': (args) => this.page(args),
      'SpvService.SearchMessagesCount': (args) => this.count(args),
    };
  }
}

function makeCursor(search: Search, last: Held): string {
  return btoa(encodeURIComponent(JSON.stringify({ search, at: last.row.created_at_iso, seq: last.seq })));
}

function readCursor(cursor: string, search: Search): { at: string; seq: number } {
  const c = parseCursor(cursor);
  if (!c || JSON.stringify(c.search) !== JSON.stringify(search) || typeof c.at !== 'string' || typeof c.seq !== 'number')
    throw new Error('invalid cursor');
  return { at: c.at, seq: c.seq };
}

function parseCursor(cursor: string): { search?: unknown; at?: unknown; seq?: unknown } | null {
  try {
    const c: unknown = JSON.parse(decodeURIComponent(atob(cursor)));
    return c !== null && typeof c === 'object' ? c : null;
  } catch {
    return null;
  }
}
