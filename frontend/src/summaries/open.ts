// Opens PDF bytes for the summariser with the pdf.js build that runs here:
// the legacy build on Node (the command line and the tests), the standard
// build with its worker in the browser.
import type { PDFDocumentLoadingTask } from 'pdfjs-dist';

const inNode = typeof window === 'undefined' || typeof process !== 'undefined' && !!process.versions?.node;

export async function openPdf(data: Uint8Array): Promise<PDFDocumentLoadingTask> {
  // pdf.js takes ownership of the buffer it is given; the viewer still needs ours.
  const copy = data.slice();
  const options = { data: copy, isEvalSupported: false, verbosity: 0, stopAtErrors: false };
  if (inNode) {
    const pdfjs = await import('pdfjs-dist/legacy/build/pdf.mjs');
    return pdfjs.getDocument(options);
  }
  const pdfjs = await import('pdfjs-dist');
  if (!pdfjs.GlobalWorkerOptions.workerSrc) {
    const worker = await import('pdfjs-dist/build/pdf.worker.min.mjs?url');
    pdfjs.GlobalWorkerOptions.workerSrc = worker.default;
  }
  return pdfjs.getDocument(options);
}
