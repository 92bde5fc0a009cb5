// The rows of a search as the list sees them: the pages read from the top
// (the head), and pages read further down where the user jumped (blocks),
// each block starting at a known row of the answer. Rows between them are
// not held yet; the list draws a placeholder for each.
import type { MessageInfo } from '../native/types';
import { messageKey } from './filters';

export interface Block {
  start: number;
  rows: MessageInfo[];
  /** The cursor of the rows after this block ("" after the last). */
  next: string;
}

export interface Rows {
  /** How many rows the list has room for. */
  size: number;
  /** How many rows from the top are held without a gap. */
  head: number;
  at(index: number): MessageInfo | undefined;
  indexOf(key: string): number;
  /** The block that ends at `index`, when one does. */
  endingAt(index: number): Block | undefined;
  /** The block holding `index`, when one does. */
  holding(index: number): Block | undefined;
}

/**
 * `head` the rows read from the top, `headWhole` whether they are the whole
 * answer, `count` the answer's size when known. Without a count the list
 * holds only the head; with one, room for every row, less any rows the
 * archive said are not there after all.
 */
export function makeRows(head: MessageInfo[], headWhole: boolean, count: number | undefined, blocks: Block[]): Rows {
  let size = head.length;
  if (count !== undefined && !headWhole) {
    size = Math.max(count, head.length);
    for (const b of blocks) {
      const end = b.start + b.rows.length;
      if (b.next === '') size = Math.min(size, end);
      else size = Math.max(size, end);
    }
  }
  const holding = (index: number) => blocks.find((b) => index >= b.start && index < b.start + b.rows.length);
  return {
    size,
    head: head.length,
    at(index) {
      if (index < head.length) return head[index];
      const b = holding(index);
      return b?.rows[index - b.start];
    },
    indexOf(key) {
      const i = head.findIndex((m) => messageKey(m) === key);
      if (i >= 0) return i;
      for (const b of blocks) {
        const k = b.rows.findIndex((m) => messageKey(m) === key);
        if (k >= 0) return b.start + k;
      }
      return -1;
    },
    endingAt: (index) => blocks.find((b) => b.start + b.rows.length === index && b.rows.length > 0),
    holding,
  };
}

// Drawing a row this close to the end of the rows held reads on past it.
export const NEAR_END_ROWS = 50;

export type Read =
  | { kind: 'head' } // the head's next page
  | { kind: 'after'; block: Block } // on from a block, by its cursor
  | { kind: 'at'; index: number }; // a page starting at a row

/**
 * What to read for the rows `first`..`last` drawn: the first of them not
 * held, read on from the rows just above it when they are held, or else
 * asked by its place; with all of them held, the rows after them when the
 * view comes near the end of what is held.
 */
export function nextRead(rows: Rows, first: number, last: number, headHasNext: boolean): Read | null {
  last = Math.min(last, rows.size - 1);
  const from = (index: number): Read => {
    if (index === rows.head && headHasNext) return { kind: 'head' };
    const block = rows.endingAt(index);
    return block && block.next !== '' ? { kind: 'after', block } : { kind: 'at', index };
  };
  for (let i = Math.max(first, 0); i <= last; i++) if (rows.at(i) === undefined) return from(i);
  if (last < 0) return null;
  // All drawn rows are held: look ahead of the last.
  if (last < rows.head) {
    return rows.head - last <= NEAR_END_ROWS && headHasNext ? { kind: 'head' } : null;
  }
  const block = rows.holding(last);
  if (!block) return null;
  const end = block.start + block.rows.length;
  return end - last <= NEAR_END_ROWS && end < rows.size && block.next !== '' && rows.at(end) === undefined
    ? { kind: 'after', block }
    : null;
}
