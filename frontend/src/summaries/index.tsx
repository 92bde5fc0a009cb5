// The summary shown beside a document in the messages screen. It reads the
// PDF's text layer (in pdf.js's worker), recognises the document's kind and
// shows its report; a document of no known kind shows nothing, and one that
// does not add up shows a quiet note, so the user reads the PDF itself.
import { type JSX, useEffect, useState } from 'react';
import { Spinner } from '../components/Spinner';
import type { PDFDocumentProxy } from 'pdfjs-dist';
import { summariseBytes, summariseDocument } from './run';
import type { Result } from './types';
import { Summary } from './views/Summary';

export type { Report, Result } from './types';
export { Summary } from './views/Summary';

export interface DocumentSummaryProps {
  data: Uint8Array;
  // The same bytes already opened (by the viewer): read instead of opening
  // them a second time.
  doc?: PDFDocumentProxy;
  onGoToPage: (page: number) => void;
}

type State = { phase: 'reading'; page: number } | { phase: 'done'; result: Result } | { phase: 'failed' };

const STARTED: State = { phase: 'reading', page: 0 };

export function DocumentSummary({ data, doc, onGoToPage }: DocumentSummaryProps): JSX.Element | null {
  // Each state names the bytes it belongs to: a new document starts over
  // without a stale report showing for one render.
  const [tagged, setTagged] = useState<{ data: Uint8Array; state: State } | null>(null);
  const state = tagged?.data === data ? tagged.state : STARTED;

  useEffect(() => {
    // A new document (or leaving the message) drops the work on the old one.
    const controller = new AbortController();
    const setState = (s: State) => setTagged({ data, state: s });
    const onPage = (page: number) => {
      if (!controller.signal.aborted) setState({ phase: 'reading', page });
    };
    (doc ? summariseDocument(doc, controller.signal, onPage) : summariseBytes(data, controller.signal, onPage)).then(
      (result) => {
        if (!controller.signal.aborted) setState({ phase: 'done', result });
      },
      () => {
        if (!controller.signal.aborted) setState({ phase: 'failed' });
      },
    );
    return () => controller.abort();
  }, [data, doc]);

  if (state.phase === 'reading') {
    return (
      <div className="flex items-center gap-2 p-4 text-sm text-neutral-600" aria-live="polite">
        <Spinner size={14} />
        {state.page > 1 ? `Se citește documentul · pagina ${state.page}` : 'Se citește documentul'}
      </div>
    );
  }
  if (state.phase === 'failed' || state.result.report === null) {
    if (state.phase === 'done' && state.result.report === null && state.result.reason === 'unsupported') return null;
    return (
      <p className="p-4 text-sm text-neutral-600" role="note">
        Sumarul nu este disponibil: cifrele documentului nu au putut fi verificate. Consultați PDF-ul.
      </p>
    );
  }
  return <Summary report={state.result.report} onGoToPage={onGoToPage} />;
}
