// The summariser's view of a document opened with pdf.js.
import type { PDFDocumentProxy } from 'pdfjs-dist';
import type { TextItem } from 'pdfjs-dist/types/src/display/api';
import { type PdfSource, type TextRun, TooMuchText } from './reader';
import type { Attachment } from './types';

// A borrowed document's pages keep what they hold: its owner may be drawing them.
export function pdfSource(doc: PDFDocumentProxy, { borrowed = false } = {}): PdfSource {
  return {
    numPages: doc.numPages,
    async pageRuns(n, signal, budget) {
      const page = await doc.getPage(n);
      const viewport = page.getViewport({ scale: 1 });
      const runs: TextRun[] = [];
      // Streamed so that a page with an absurd text layer is given up while
      // it arrives, instead of after all of it sits in memory.
      const reader = page.streamTextContent().getReader();
      let characters = 0;
      const stop = () => void reader.cancel().catch(() => {});
      signal.addEventListener('abort', stop);
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          for (const item of (value as { items: TextItem[] }).items) {
            if (typeof item.str !== 'string') continue;
            characters += item.str.length;
            // Runs may be drawn twice for a bold effect, hence the factor.
            if (characters > 2 * budget + 1000) {
              stop();
              throw new TooMuchText('text layer too large');
            }
            const [x, y] = viewport.convertToViewportPoint(item.transform[4], item.transform[5]);
            runs.push({ text: item.str, x, y, width: item.width });
          }
          if (signal.aborted) break;
        }
      } finally {
        signal.removeEventListener('abort', stop);
        if (!borrowed) page.cleanup();
      }
      return { width: viewport.width, runs };
    },
    async attachments() {
      const found = (await doc.getAttachments()) as Record<string, { filename: string; content: Uint8Array }> | null;
      const out: Attachment[] = [];
      for (const a of Object.values(found ?? {})) {
        if (a && a.content instanceof Uint8Array) out.push({ name: a.filename ?? '', content: a.content });
      }
      return out;
    },
  };
}
