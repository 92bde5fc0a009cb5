// A page that shows the summary of one PDF given as ?file=URL, so that the
// views can be looked at in a real browser with the real pdf.js worker.
import { createRoot } from 'react-dom/client';
import '../../index.css';
import { DocumentSummary } from '../index';

const file = new URLSearchParams(location.search).get('file') ?? '';
const root = createRoot(document.getElementById('root')!);
fetch(file)
  .then((r) => r.arrayBuffer())
  .then((buffer) => {
    root.render(
      <DocumentSummary
        data={new Uint8Array(buffer)}
        onGoToPage={(page) => {
          document.body.dataset.page = String(page);
        }}
      />,
    );
  });
