// Reads a PDF's text layer into lines and tries the recognisers in order.
// Pages are read on demand and kept for the rest of one summary, so a
// document of no known kind costs its first page only.
import { RECOGNISERS } from './recognisers';
import { makeLine } from './text';
import { type Attachment, type Cell, type Line, type Page, ParseFailure, type ReadingContext, type Result } from './types';

export const MAX_PAGES = 500;
export const MAX_CHARACTERS = 3_000_000;
export const MAX_ATTACHMENT_BYTES = 8_000_000;

/** One text run as the PDF component gives it, in page coordinates at scale 1 (y downwards). */
export interface TextRun {
  text: string;
  x: number;
  y: number;
  width: number;
}

/** What the summariser needs of an open PDF. */
export interface PdfSource {
  numPages: number;
  /** Text runs of page `n` (from 1); `budget` is how many characters may still come. */
  pageRuns(n: number, signal: AbortSignal, budget: number): Promise<{ width: number; runs: TextRun[] }>;
  attachments(): Promise<Attachment[]>;
}

export class TooMuchText extends Error {}

export function linesOf(runs: TextRun[]): Line[] {
  const cells: Cell[] = [];
  for (const r of runs) {
    const text = r.text.trim();
    if (text !== '') cells.push({ text, x: r.x, y: r.y, width: r.width });
  }
  cells.sort((a, b) => a.y - b.y || a.x - b.x);
  const lines: { y: number; cells: Cell[] }[] = [];
  for (const cell of cells) {
    const current = lines[lines.length - 1];
    if (!current || Math.abs(cell.y - current.y) > 2) {
      lines.push({ y: cell.y, cells: [cell] });
    } else if (!current.cells.some((c) => c.text === cell.text && Math.abs(c.x - cell.x) < 0.5)) {
      // The same text drawn twice at one place is a bold effect, not two cells.
      current.cells.push(cell);
    }
  }
  return lines.map((l) => makeLine(l.y, l.cells));
}

function throwIfAborted(signal: AbortSignal): void {
  if (signal.aborted) throw signal.reason ?? new DOMException('Aborted', 'AbortError');
}

export function readingContext(source: PdfSource, signal: AbortSignal, onPage?: (n: number) => void) {
  const cache = new Map<number, Promise<Page>>();
  let characters = 0;
  const read = async (n: number): Promise<Page> => {
    throwIfAborted(signal);
    const { width, runs } = await source.pageRuns(n, signal, MAX_CHARACTERS - characters);
    throwIfAborted(signal);
    const lines = linesOf(runs);
    for (const l of lines) characters += l.text.length;
    if (characters > MAX_CHARACTERS) throw new TooMuchText(`more than ${MAX_CHARACTERS} characters`);
    onPage?.(n);
    return { number: n, width, lines, text: lines.map((l) => l.text).join('\n') };
  };
  return (n: number): Promise<Page> => {
    if (n < 1 || n > source.numPages) return Promise.reject(new ParseFailure(`no page ${n}`));
    let p = cache.get(n);
    if (!p) {
      p = read(n);
      cache.set(n, p);
    }
    return p;
  };
}

/**
 * Summarise an open PDF. Throws only when `signal` aborts; every other
 * failure is the result "unreadable".
 */
export async function summarise(source: PdfSource, signal: AbortSignal, onPage?: (n: number) => void): Promise<Result> {
  throwIfAborted(signal);
  try {
    if (source.numPages > MAX_PAGES || source.numPages < 1) return { report: null, reason: 'unreadable' };
    const page = readingContext(source, signal, onPage);
    // Asked for while the first page is read: each is a trip to the worker.
    // A document whose attachments cannot be listed has none for us.
    const listing = source.attachments().catch((): Attachment[] => []);
    const firstPage = await page(1);
    const attachments = await listing;
    throwIfAborted(signal);
    const ctx: ReadingContext = { firstPage, pageCount: source.numPages, attachments, signal, page };
    for (const recogniser of RECOGNISERS) {
      if (!recogniser.matches(ctx)) continue;
      const report = await recogniser.parse(ctx);
      throwIfAborted(signal);
      return report ? { report } : { report: null, reason: 'unreadable' };
    }
    return { report: null, reason: 'unsupported' };
  } catch {
    throwIfAborted(signal);
    return { report: null, reason: 'unreadable' };
  }
}
