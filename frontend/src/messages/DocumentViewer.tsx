// A message's PDF: fetched from the archive, opened with pdf.js, shown page
// by page, with the document summary beside it.
import { useEffect, useRef, useState } from 'react';
import { Spinner } from '../components/Spinner';
import { base64ToBytes } from '../lib/format';
import { SpvService } from '../native/services';
import { DocumentSummary } from '../summaries';
import { PageView } from './PageView';
import { openPdf, type PdfDocument } from './pdf';

type State = { step: 'loading' } | { step: 'failed' } | { step: 'open'; doc: PdfDocument; bytes: Uint8Array };

export function DocumentViewer({ deviceId, messageId, path }: { deviceId: string; messageId: string; path: string }) {
  // State and page are kept with the document they belong to, so another
  // document starts loading on page 1 with nothing stale shown meanwhile.
  const docKey = `${deviceId}\u0000${messageId}\u0000${path}`;
  const [loaded, setLoaded] = useState<{ doc: string; state: State } | null>(null);
  const state: State = loaded?.doc === docKey ? loaded.state : { step: 'loading' };
  const [shown, setShown] = useState<{ doc: string; page: number } | null>(null);
  const page = shown?.doc === docKey ? shown.page : 1;
  const setPage = (p: number) => setShown({ doc: docKey, page: p });
  const pageTop = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    let task: { destroy: () => Promise<void> } | null = null;
    const setState = (s: State) => setLoaded({ doc: docKey, state: s });
    (async () => {
      try {
        const b64 = await SpvService.GetMessagePDF(deviceId, messageId);
        if (!b64) throw new Error('empty document');
        const bytes = base64ToBytes(b64);
        const loading = await openPdf(bytes);
        task = loading;
        if (!live) return;
        const pdf = await loading.promise;
        if (live) setState({ step: 'open', doc: pdf, bytes });
      } catch (e) {
        if (!live) return;
        console.error('document failed to load', e);
        setState({ step: 'failed' });
      }
    })();
    return () => {
      live = false;
      void task?.destroy();
    };
  }, [deviceId, messageId, docKey]);

  if (state.step === 'loading')
    return (
      <div className="flex items-center justify-center gap-2 py-16 text-sm text-foreground/70">
        <Spinner /> Se încarcă documentul…
      </div>
    );
  if (state.step === 'failed')
    return <p className="py-16 text-center text-sm text-danger-text">PDF-ul nu a putut fi încărcat. Puteți încerca „Deschide fișier”.</p>;

  const count = state.doc.numPages;
  const goTo = (p: number) => {
    setPage(p);
    pageTop.current?.scrollIntoView({ block: 'start' });
  };
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-end text-xs text-foreground/70">
        <span data-testid="page-count">
          {count} {count === 1 ? 'pagină' : 'pagini'}
        </span>
      </div>
      <DocumentSummary data={state.bytes} doc={state.doc} onGoToPage={goTo} />
      <div ref={pageTop}>
        <PageView doc={state.doc} page={page} onPage={setPage} />
      </div>
    </div>
  );
}
