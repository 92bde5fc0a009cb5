// Summarise PDF bytes from start to end: open, read, close. Used by the
// view, the command line and the tests alike.
import type { PDFDocumentProxy } from 'pdfjs-dist';
import { openPdf } from './open';
import { pdfSource } from './pdf';
import { summarise } from './reader';
import type { Result } from './types';

export async function summariseBytes(data: Uint8Array, signal: AbortSignal, onPage?: (n: number) => void): Promise<Result> {
  if (signal.aborted) throw signal.reason;
  const task = await openPdf(data);
  const stop = () => void task.destroy();
  signal.addEventListener('abort', stop);
  try {
    let doc;
    try {
      doc = await task.promise;
    } catch {
      if (signal.aborted) throw signal.reason;
      return { report: null, reason: 'unreadable' };
    }
    return await summarise(pdfSource(doc), signal, onPage);
  } finally {
    signal.removeEventListener('abort', stop);
    await task.destroy().catch(() => {});
  }
}

// Summarise a document someone else opened (the viewer's): read it, leave it
// open and its pages' resources to their owner.
export function summariseDocument(doc: PDFDocumentProxy, signal: AbortSignal, onPage?: (n: number) => void): Promise<Result> {
  if (signal.aborted) return Promise.reject(signal.reason);
  return summarise(pdfSource(doc, { borrowed: true }), signal, onPage);
}
