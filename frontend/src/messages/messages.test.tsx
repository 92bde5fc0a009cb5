import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createMemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { createQueryClient } from '../cache/queryClient';
import { resetSubscriptions, setTransport } from '../native/bridge';
import type { MessageInfo } from '../native/types';
import { routes } from '../routes';
import { appAnswers, FakeTransport } from '../test/fakeTransport';
import { DetailPane } from './DetailPane';

// The document engine does not run under jsdom; the screen only warms it up.
vi.mock('./pdf', () => ({ loadPdfJs: () => new Promise(() => {}) }));
vi.mock('./DocumentViewer', () => ({ DocumentViewer: ({ messageId }: { messageId: string }) => <div data-testid="viewer">{messageId}</div> }));

const msg = (over: Partial<MessageInfo> = {}): MessageInfo => ({
  id: '1',
  device_id: 'd',
  device_name: 'Token Ana',
  type: 'RECIPISA D300',
  cif: '123',
  details: 'Recipisa depunere',
  created_at: '',
  created_at_iso: '2025-03-05T08:07:00Z',
  download_path: '/a/1.pdf',
  uploaded_at: '',
  zarn_synced_at: '',
  ...over,
});

let t: FakeTransport;
function start(path: string, answers: Parameters<typeof appAnswers>[0] = {}) {
  t = new FakeTransport(appAnswers(answers));
  setTransport(t);
  render(<App client={createQueryClient()} router={createMemoryRouter(routes, { initialEntries: [path] })} />);
}
afterEach(() => {
  vi.restoreAllMocks();
  cleanup();
  setTransport(null);
  resetSubscriptions();
});

describe('messages screen', () => {
  it('asks for the archive with the filters, sends the ready signal once, and names companies', async () => {
    start('/?cif=123', {
      'SpvService.HasEnabledSoftCerts': () => true,
      'SpvService.SearchMessages': () => [msg()],
      'SpvService.GetCIFsWithLabels': () => [{ cif: '123', label: 'S.C. Alfa S.R.L.', message_count: 1, last_sync: '', last_upload: '' }],
    });
    expect(await screen.findByRole('heading', { level: 1, name: 'Mesaje' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '60 de zile' })).toBeTruthy();
    await vi.waitFor(() => expect(t.calls.filter((c) => c.method === 'NotifyFrontendReady')).toHaveLength(1));
    expect(t.calls.find((c) => c.method === 'SearchMessages')?.args).toEqual(['', '123', '', '', '']);
    fireEvent.change(screen.getByPlaceholderText('Caută mesaje...'), { target: { value: 'zzz' } });
    expect(await screen.findByText('Nu s-au găsit mesaje')).toBeTruthy();
    expect(t.calls.filter((c) => c.method === 'NotifyFrontendReady')).toHaveLength(1);
    expect(await screen.findByText('Alfa')).toBeTruthy();
    expect(screen.getByText('CUI: 123')).toBeTruthy();
  });

  it('narrows the list at hand as letters are typed, and asks the archive once the archive has changed', async () => {
    const rows = [
      msg({ id: 'a', type: 'RECIPISA D300', details: 'Recipisa depunere' }),
      msg({ id: 'b', type: 'FACTURA TRIMISA', details: 'Factura 7' }),
      msg({ id: 'c', type: 'Mesaj', details: 'recipisa pierdută', cif: '456' }),
    ];
    // The archive's answer ignores the filters, so that a list narrowed in
    // the page and a list answered by the archive look apart.
    // The list draws the rows a window of its height shows.
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
    start('/', { 'SpvService.SearchMessages': () => rows });
    const shown = () => screen.queryAllByRole('option').map((o) => o.textContent);
    await vi.waitFor(() => expect(shown()).toHaveLength(3));
    const searches = () => t.calls.filter((c) => c.method === 'SearchMessages').map((c) => c.args[0]);
    expect(searches()).toEqual(['']);

    fireEvent.change(screen.getByPlaceholderText('Caută mesaje...'), { target: { value: 'RECIP' } });
    await vi.waitFor(() => expect(shown()).toHaveLength(2));
    expect(shown()[0]).toContain('Recipisa depunere');
    expect(shown()[1]).toContain('recipisa pierdută');
    fireEvent.change(screen.getByPlaceholderText('Caută mesaje...'), { target: { value: 'RECIPISA D' } });
    await vi.waitFor(() => expect(shown()).toHaveLength(1));
    expect(searches()).toEqual(['']);

    // New messages make every held list stale: the list on screen is asked
    // for again, and the next letter waits for the archive.
    t.emit('history-updated', null);
    await vi.waitFor(() => expect(searches()).toEqual(['', 'RECIPISA D']));
    await vi.waitFor(() => expect(shown()).toHaveLength(3));
  });

  it('sends the ready signal each time the screen opens, also over a list narrowed from the cache', async () => {
    start('/', {
      'SpvService.HasEnabledSoftCerts': () => true,
      'SpvService.SearchMessages': () => [msg(), msg({ id: '2', cif: '456' })],
      'SpvService.GetCIFsWithLabels': () => [{ cif: '123', label: 'Alfa SRL', message_count: 1, last_sync: '', last_upload: '' }],
    });
    const ready = () => t.calls.filter((c) => c.method === 'NotifyFrontendReady').length;
    await vi.waitFor(() => expect(ready()).toBe(1));
    fireEvent.click(screen.getByRole('link', { name: 'Conversie e-Factura' }));
    fireEvent.click(await screen.findByText('Alfa'));
    await vi.waitFor(() => expect(ready()).toBe(2));
    // The company's list came from the whole list at hand.
    expect(t.calls.filter((c) => c.method === 'SearchMessages').map((c) => c.args[1])).toEqual(['']);
  });

  it('tells the user to set up a source when there is none', async () => {
    start('/');
    expect(await screen.findByText(/Conectați un token USB sau activați un certificat software/)).toBeTruthy();
  });

  it('removes a company after confirmation and shows a failure in the dialog', async () => {
    let fail = true;
    start('/', {
      'SpvService.HasEnabledSoftCerts': () => true,
      'SpvService.GetCIFsWithLabels': () => [{ cif: '123', label: 'Alfa SRL', message_count: 7, last_sync: '', last_upload: '' }],
      'SpvService.RemoveCompany': () => {
        if (fail) throw new Error('cif required');
        return null;
      },
    });
    fireEvent.contextMenu(await screen.findByText('Alfa'));
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Elimină firma...' }));
    const dialog = await screen.findByRole('dialog', { name: 'Elimină firma Alfa' });
    expect(dialog.textContent).toContain('iar cele 7 mesaje și documentele PDF');
    fireEvent.click(screen.getByRole('button', { name: 'Elimină firma' }));
    expect(await screen.findByText('cif required')).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Elimină firma' }));
    await vi.waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(t.calls.filter((c) => c.method === 'RemoveCompany').map((c) => c.args)).toEqual([['123'], ['123']]);
  });
});

describe('detail pane', () => {
  it('shows the company, device, date and upload state, and the viewer', () => {
    render(<DetailPane message={msg({ uploaded_at: 'x' })} label="Alfa SRL" />);
    expect(screen.getByText('Alfa (123)')).toBeTruthy();
    expect(screen.getByText('Dispozitiv: Token Ana')).toBeTruthy();
    expect(screen.getByText(/^Data: \d\d\.03\.2025 \d\d:07$/)).toBeTruthy();
    expect(screen.getByText('Încărcat')).toBeTruthy();
    expect(screen.getByTestId('viewer').textContent).toBe('1');
  });

  it('says the PDF is not downloaded yet and offers no file buttons', () => {
    render(<DetailPane message={msg({ download_path: '' })} label="" />);
    expect(screen.getByText('PDF-ul nu a fost încă descărcat')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Deschide fișier' })).toBeNull();
    expect(screen.getByText('123')).toBeTruthy();
  });

  it('asks for a selection without a message', () => {
    render(<DetailPane message={null} label="" />);
    expect(screen.getByText('Selectați un mesaj pentru a vedea detaliile')).toBeTruthy();
  });
});
