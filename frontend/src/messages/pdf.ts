// pdf.js, loaded on first use so that the window's first frame does not wait
// for it. Fonts, character maps and image decoders come from the
// application's own "pdf-assets" folder; scripts inside documents never run.
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

type PdfJs = typeof import('pdfjs-dist');
let loading: Promise<PdfJs> | null = null;
// One worker for every document: starting it (and compiling its code) is the
// slowest part of opening the first document, so it is done once, early.
let worker: InstanceType<PdfJs['PDFWorker']> | null = null;

export function loadPdfJs(): Promise<PdfJs> {
  loading ??= import('pdfjs-dist').then((m) => {
    m.GlobalWorkerOptions.workerSrc = workerUrl;
    worker ??= new m.PDFWorker();
    return m;
  });
  return loading;
}

const ASSETS = '/pdf-assets/';

export async function openPdf(bytes: Uint8Array) {
  const pdfjs = await loadPdfJs();
  // pdf.js hands its buffer to the worker: give it a copy so that the caller's
  // bytes stay readable (the summaries read them too).
  return pdfjs.getDocument({
    data: bytes.slice(),
    worker: worker ?? undefined,
    isEvalSupported: false,
    cMapUrl: `${ASSETS}cmaps/`,
    cMapPacked: true,
    standardFontDataUrl: `${ASSETS}standard_fonts/`,
    wasmUrl: `${ASSETS}wasm/`,
    iccUrl: `${ASSETS}iccs/`,
  });
}

export type { PDFDocumentProxy as PdfDocument } from 'pdfjs-dist';
