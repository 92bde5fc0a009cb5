// Opens PDF bytes for the summariser with the pdf.js build that runs here:
// the legacy build on Node (the command line and the tests), the viewer's
// in the browser.
import type { PDFDocumentLoadingTask } from 'pdfjs-dist';

const inNode = typeof window === 'undefined' || typeof process !== 'undefined' && !!process.versions?.node;

export async function openPdf(data: Uint8Array): Promise<PDFDocumentLoadingTask> {
  if (inNode) {
    const pdfjs = await import('pdfjs-dist/legacy/build/pdf.mjs');
    // pdf.js takes ownership of the buffer it is given; the caller keeps ours.
    return pdfjs.getDocument({ data: data.slice(), isEvalSupported: false, verbosity: 0, stopAtErrors: false });
  }
  // In the page: the viewer's pdf.js with its one shared worker, its fonts and
  // character maps. A worker of its own would be started (and its code
  // compiled) again for every document, which costs more than reading it.
  const viewer = await import('../messages/pdf');
  return viewer.openPdf(data);
}
