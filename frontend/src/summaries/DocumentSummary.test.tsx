import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DocumentSummary } from './index';
import { openPdf } from './open';

vi.setConfig({ testTimeout: 60_000 });
afterEach(cleanup);

// Under jsdom the module's own address is not a file; tests run from frontend/.
const read = (name: string) => new Uint8Array(readFileSync(resolve(process.cwd(), '../tests/fixtures/summaries', name)));

describe('DocumentSummary', () => {
  it('reads the PDF bytes, shows the report and follows page links', async () => {
    const onGoToPage = vi.fn();
    const data = read('decision-ok.pdf');
    render(<DocumentSummary data={data} onGoToPage={onGoToPage} />);
    expect(screen.getByRole('status')).toBeTruthy();
    const article = await screen.findByRole('article', { name: 'Sumar document' }, { timeout: 50_000 });
    expect(article.textContent).toContain('Decizie de dobânzi și penalități');
    fireEvent.click(screen.getAllByRole('button', { name: 'Pagina 2' })[0]);
    expect(onGoToPage).toHaveBeenCalledWith(2);
    // The viewer keeps using the same bytes: they must not be handed away.
    expect(data.byteLength).toBeGreaterThan(0);
  });

  it('shows nothing for a document of no known kind, and a note for one that does not add up', async () => {
    const { container, rerender } = render(<DocumentSummary data={read('unknown.pdf')} onGoToPage={() => {}} />);
    await vi.waitFor(() => expect(container.innerHTML).toBe(''), { timeout: 50_000 });
    rerender(<DocumentSummary data={read('summons-total-wrong.pdf')} onGoToPage={() => {}} />);
    expect((await screen.findByRole('note', {}, { timeout: 50_000 })).textContent).toContain('Sumarul nu este disponibil');
  });

  it('drops the old document when a new one arrives', async () => {
    const { rerender } = render(<DocumentSummary data={read('fiscal-ok.pdf')} onGoToPage={() => {}} />);
    rerender(<DocumentSummary data={read('opme-ok.pdf')} onGoToPage={() => {}} />);
    const article = await screen.findByRole('article', {}, { timeout: 50_000 });
    expect(article.textContent).toContain('Recipisă ordin de plată');
    expect(article.textContent).not.toContain('Fișă sintetică');
  });

  it("reads the viewer's open document and leaves it open", async () => {
    const data = read('decision-ok.pdf');
    const task = await openPdf(data);
    const doc = await task.promise;
    try {
      const { unmount } = render(<DocumentSummary data={data} doc={doc} onGoToPage={() => {}} />);
      const article = await screen.findByRole('article', { name: 'Sumar document' }, { timeout: 50_000 });
      expect(article.textContent).toContain('Decizie de dobânzi și penalități');
      unmount();
      // Still the viewer's: its pages can be read after the summary is gone.
      const text = await (await doc.getPage(2)).getTextContent();
      expect(text.items.length).toBeGreaterThan(0);
    } finally {
      await task.destroy();
    }
  });
});
