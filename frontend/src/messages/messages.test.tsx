import type { QueryClient } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createMemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { companyChangeKeys } from '../cache/keys';
import { createQueryClient } from '../cache/queryClient';
import { resetSubscriptions, setTransport } from '../native/bridge';
import type { MessageInfo } from '../native/types';
import { routes } from '../routes';
import { FakeArchive } from '../test/fakeArchive';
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
let client: QueryClient;
function start(path: string, answers: Parameters<typeof appAnswers>[0] = {}) {
  t = new FakeTransport(appAnswers(answers));
  setTransport(t);
  client = createQueryClient();
  render(<App client={client} router={createMemoryRouter(routes, { initialEntries: [path] })} />);
}
afterEach(() => {
  vi.restoreAllMocks();
  cleanup();
  setTransport(null);
  resetSubscriptions();
});

// `n` messages, newest first, one a minute, of a few types and companies.
const TYPES = ['RECIPISA D300', 'FACTURA TRIMISA', 'Mesaj'];
const many = (n: number, from = 0) =>
  Array.from({ length: n }, (_, k) => {
    const i = from + k;
    return msg({
      id: `m${i}`,
      type: TYPES[i % TYPES.length],
      cif: i % 2 ? '456' : '123',
      details: `Mesaj ${i} primit`,
      created_at_iso: new Date(Date.UTC(2025, 2, 20) - i * 60_000).toISOString(),
    });
  });

const ROW = 83;
// The list draws the rows a view of 600 pixels shows, each row 83 high.
function sizeTheList() {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(ROW);
}
const list = () => screen.getByTestId('message-list');
const shown = () => screen.queryAllByRole('option').map((o) => o.textContent ?? '');
const scrollTo = (top: number) => {
  list().scrollTop = top;
  fireEvent.scroll(list());
};
const pageCalls = () => t.calls.filter((c) => c.method === 'SearchMessagesPage').map((c) => c.args);
const typeQuery = (text: string) => fireEvent.change(screen.getByPlaceholderText('Caută mesaje...'), { target: { value: text } });

describe('messages screen', () => {
  it('asks for the first page with the filters, sends the ready signal once, and names companies', async () => {
    const archive = new FakeArchive([msg()]);
    start('/?cif=123', {
      'SpvService.HasEnabledSoftCerts': () => true,
      ...archive.answers(),
      'SpvService.GetCIFsWithLabels': () => [{ cif: '123', label: 'S.C. Alfa S.R.L.', message_count: 1, last_sync: '', last_upload: '' }],
    });
    expect(await screen.findByRole('heading', { level: 1, name: 'Mesaje' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '60 de zile' })).toBeTruthy();
    await vi.waitFor(() => expect(t.calls.filter((c) => c.method === 'NotifyFrontendReady')).toHaveLength(1));
    expect(pageCalls()[0]).toEqual(['', '123', '', '', '', '', 100]);
    fireEvent.change(screen.getByPlaceholderText('Caută mesaje...'), { target: { value: 'zzz' } });
    expect(await screen.findByText('Nu s-au găsit mesaje')).toBeTruthy();
    expect(t.calls.filter((c) => c.method === 'NotifyFrontendReady')).toHaveLength(1);
    expect(await screen.findByText('Alfa')).toBeTruthy();
    expect(screen.getByText('CUI: 123')).toBeTruthy();
    // The whole list is never asked for.
    expect(t.calls.filter((c) => c.method === 'SearchMessages')).toEqual([]);
  });

  it('loads the next page as the view nears the end of the rows held, and no further than the last', async () => {
    sizeTheList();
    start('/', { 'SpvService.HasEnabledSoftCerts': () => true, ...new FakeArchive(many(250)).answers() });
    await vi.waitFor(() => expect(shown().length).toBeGreaterThan(0));
    expect(screen.getByTestId('message-count').textContent).toBe('250 de mesaje');
    expect(shown().length).toBeLessThan(40);
    expect(pageCalls()).toHaveLength(1);

    scrollTo(100 * ROW - 600);
    await vi.waitFor(() => expect(pageCalls()).toHaveLength(2));
    // Its rows are drawn below the view once in (a jump further before then
    // would ask for the rows at the new place).
    await screen.findByRole('option', { name: /Mesaj 100\b/ });
    const [, , , , , cursor, limit] = pageCalls()[1];
    expect(cursor).not.toBe('');
    expect(limit).toBe(1000);
    scrollTo(250 * ROW - 600);
    await vi.waitFor(() => expect(shown().at(-1)).toContain('Mesaj 249'));
    // The last page said there is no other.
    expect(pageCalls()).toHaveLength(2);
    const numbers = shown().map((row) => Number(/Mesaj (\d+)/.exec(row)?.[1]));
    expect(numbers.every((n, k) => k === 0 || n === numbers[k - 1] + 1)).toBe(true);
  });

  it('jumps far down by asking for the page at the row in view, drawing empty rows meanwhile, then reads on by cursor', async () => {
    sizeTheList();
    const archive = new FakeArchive(many(3000));
    const held: (() => void)[] = [];
    start('/', {
      'SpvService.HasEnabledSoftCerts': () => true,
      ...archive.answers(),
      'SpvService.SearchMessagesPage': (args) =>
        String(args[5]).startsWith('@') ? new Promise((done) => held.push(() => done(archive.page(args)))) : archive.page(args),
    });
    await vi.waitFor(() => expect(screen.getByTestId('message-count').textContent).toBe('3.000 de mesaje'));
    // The list has room for every row from the start.
    expect(list().querySelector('ul')?.style.height).toBe(`${3000 * ROW}px`);

    scrollTo(2000 * ROW);
    await vi.waitFor(() => expect(held).toHaveLength(1));
    // One page, at the first row drawn (ten above the view), none between.
    expect(pageCalls().slice(1)).toEqual([['', '', '', '', '', '@1990', 200]]);
    const empty = screen.getAllByTestId('row-placeholder');
    expect(empty.length).toBeGreaterThan(5);
    expect(empty.every((e) => e.getAttribute('aria-hidden') === 'true' && e.textContent === '')).toBe(true);
    expect(shown()).toEqual([]);
    act(() => held[0]());
    await screen.findByRole('option', { name: /Mesaj 2000\b/ });
    expect(screen.queryAllByTestId('row-placeholder')).toEqual([]);

    // Scrolling on near the end of that page reads on by its cursor.
    scrollTo(2150 * ROW);
    await vi.waitFor(() => expect(pageCalls()).toHaveLength(3));
    const [cursor, limit] = pageCalls()[2].slice(5);
    expect(String(cursor)).not.toMatch(/^@|^$/);
    expect(limit).toBe(1000);
    scrollTo(2300 * ROW);
    await screen.findByRole('option', { name: /Mesaj 2300\b/ });
    const numbers = shown().map((row) => Number(/Mesaj (\d+)/.exec(row)?.[1]));
    expect(numbers.every((n, k) => k === 0 || n === numbers[k - 1] + 1)).toBe(true);
    expect(pageCalls()).toHaveLength(3);
  });

  it('keeps the place and the selection far down through a refresh, reading again only the rows in view', async () => {
    sizeTheList();
    const archive = new FakeArchive(many(3000));
    start('/', { 'SpvService.HasEnabledSoftCerts': () => true, ...archive.answers() });
    await vi.waitFor(() => expect(screen.getByTestId('message-count').textContent).toBe('3.000 de mesaje'));
    scrollTo(2000 * ROW);
    fireEvent.click(await screen.findByRole('option', { name: /Mesaj 2002\b/ }));
    await vi.waitFor(() => expect(screen.getByTestId('viewer').textContent).toBe('m2002'));
    const before = pageCalls().length;

    archive.add(...many(3, -3));
    act(() => t.emit('history-updated', null));
    await vi.waitFor(() => expect(screen.getByTestId('message-count').textContent).toBe('3.003 mesaje'));
    // The first page and the page at the rows in view; nothing between.
    await vi.waitFor(() => expect(pageCalls().slice(before).map((a) => a[5])).toEqual(['', '@1990']));
    await vi.waitFor(() => expect(list().scrollTop).toBe(2003 * ROW));
    expect(screen.getByRole('option', { selected: true }).textContent).toContain('Mesaj 2002');
    expect(screen.getByTestId('viewer').textContent).toBe('m2002');
    // Drawn from there: the rows above the view are the three that moved down.
    fireEvent.scroll(list());
    await vi.waitFor(() => expect(shown()[0]).toContain('Mesaj 1990 '));
    expect(pageCalls().slice(before)).toHaveLength(2);
  });

  it('empties the pane when another search leaves the selected message out, and shows it again when it is back', async () => {
    sizeTheList();
    start('/', { 'SpvService.HasEnabledSoftCerts': () => true, ...new FakeArchive(many(250)).answers() });
    fireEvent.click(await screen.findByRole('option', { name: /Mesaj 1\b/ }));
    await vi.waitFor(() => expect(screen.getByTestId('viewer').textContent).toBe('m1'));
    typeQuery('Mesaj 2 ');
    expect(await screen.findByText('Selectați un mesaj pentru a vedea detaliile')).toBeTruthy();
    expect(shown()).toHaveLength(1);
    typeQuery('');
    await vi.waitFor(() => expect(screen.getByTestId('viewer').textContent).toBe('m1'));
  });

  it('reads on past a few pages from the top by cursor, and a refresh asks again only those pages and the rows in view', async () => {
    sizeTheList();
    const archive = new FakeArchive(many(3000));
    start('/', { 'SpvService.HasEnabledSoftCerts': () => true, ...archive.answers() });
    await vi.waitFor(() => expect(screen.getByTestId('message-count').textContent).toBe('3.000 de mesaje'));
    for (const end of [100, 1100, 2100]) {
      scrollTo(end * ROW - 600);
      await screen.findByRole('option', { name: new RegExp(`Mesaj ${end}\\b`) });
    }
    scrollTo(2500 * ROW);
    await screen.findByRole('option', { name: /Mesaj 2500\b/ });
    const read = pageCalls().map((a) => [String(a[5]).startsWith('@') ? a[5] : a[5] !== '', a[6]]);
    // Three pages from the top, then on by cursor, never by place.
    expect(read).toEqual([[false, 100], [true, 1000], [true, 1000], [true, 1000]]);

    const before = pageCalls().length;
    act(() => t.emit('history-updated', null));
    await vi.waitFor(() => expect(pageCalls().slice(before).map((a) => a[5])).toHaveLength(4));
    await act(async () => {});
    const again = pageCalls().slice(before).map((a) => (String(a[5]).startsWith('@') ? a[5] : a[5] !== ''));
    expect(again).toEqual([false, true, true, '@2490']);
  });

  it('shows a failed far page with its error and reads it again on request', async () => {
    sizeTheList();
    let fail = true;
    const archive = new FakeArchive(many(3000));
    start('/', {
      'SpvService.HasEnabledSoftCerts': () => true,
      ...archive.answers(),
      'SpvService.SearchMessagesPage': (args) => {
        if (fail && String(args[5]).startsWith('@')) throw new Error('database is locked');
        return archive.page(args);
      },
    });
    await vi.waitFor(() => expect(screen.getByTestId('message-count').textContent).toBe('3.000 de mesaje'));
    scrollTo(2000 * ROW);
    expect(await screen.findByText('Următoarele mesaje nu au putut fi încărcate.')).toBeTruthy();
    expect(screen.getByText('database is locked')).toBeTruthy();
    scrollTo(2001 * ROW);
    await act(async () => {});
    expect(pageCalls()).toHaveLength(2);
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Reîncearcă' }));
    await screen.findByRole('option', { name: /Mesaj 2001\b/ });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('counts a text search only after its first page is on screen, and shows the count', async () => {
    let release = () => {};
    const archive = new FakeArchive(many(300));
    start('/', {
      'SpvService.HasEnabledSoftCerts': () => true,
      ...archive.answers(),
      'SpvService.SearchMessagesPage': (args) =>
        args[0] === 'recipisa' ? new Promise((done) => (release = () => done(archive.page(args)))) : archive.page(args),
    });
    await vi.waitFor(() => expect(screen.getByTestId('message-count').textContent).toBe('300 de mesaje'));
    typeQuery('recipisa');
    await vi.waitFor(() => expect(pageCalls().map((a) => a[0])).toEqual(['', 'recipisa']));
    const counts = () => t.calls.filter((c) => c.method === 'SearchMessagesCount').map((c) => c.args);
    expect(counts()).toEqual([]);
    release();
    await vi.waitFor(() => expect(screen.getByTestId('message-count').textContent).toBe('100 de mesaje'));
    expect(counts()).toEqual([['recipisa', '', '', '', '']]);
  });

  it.each([
    // The whole answer is held: letters narrow it in the page.
    ['a whole answer', 3, ['']],
    // Only its first page is held: the archive is asked.
    ['the first page of a longer answer', 150, ['', 'RECIP']],
  ])('narrows %s only when it is held whole', async (_, n, searches) => {
    sizeTheList();
    // The archive's answer ignores the text, so that a list narrowed in the
    // page and a list answered by the archive look apart.
    const archive = new FakeArchive(many(n), (rows, f) => rows.filter((m) => f.cif === '' || m.cif === f.cif));
    start('/', { 'SpvService.HasEnabledSoftCerts': () => true, ...archive.answers() });
    await vi.waitFor(() => expect(shown().length).toBeGreaterThan(0));
    typeQuery('RECIP');
    await vi.waitFor(() => expect(pageCalls().map((a) => a[0])).toEqual(searches));
    await vi.waitFor(() => expect(shown().every((row) => row.includes('RECIPISA'))).toBe(searches.length === 1));
  });

  it('narrows the list at hand as letters are typed, and asks the archive once the archive has changed', async () => {
    sizeTheList();
    const rows = [
      msg({ id: 'a', type: 'RECIPISA D300', details: 'Recipisa depunere' }),
      msg({ id: 'b', type: 'FACTURA TRIMISA', details: 'Factura 7' }),
      msg({ id: 'c', type: 'Mesaj', details: 'recipisa pierdută', cif: '456' }),
    ];
    start('/', { ...new FakeArchive(rows, (all) => all).answers() });
    await vi.waitFor(() => expect(shown()).toHaveLength(3));
    const searches = () => pageCalls().map((a) => a[0]);
    expect(searches()).toEqual(['']);

    typeQuery('RECIP');
    await vi.waitFor(() => expect(shown()).toHaveLength(2));
    expect(shown()[0]).toContain('Recipisa depunere');
    expect(shown()[1]).toContain('recipisa pierdută');
    expect(screen.getByTestId('message-count').textContent).toBe('2 mesaje');
    typeQuery('RECIPISA D');
    await vi.waitFor(() => expect(shown()).toHaveLength(1));
    expect(searches()).toEqual(['']);

    // New messages make every held list stale: the list on screen is asked
    // for again, and the next letter waits for the archive.
    t.emit('history-updated', null);
    await vi.waitFor(() => expect(searches()).toEqual(['', 'RECIPISA D']));
    await vi.waitFor(() => expect(shown()).toHaveLength(3));
  });

  it.each([
    ['new messages', () => t.emit('history-updated', null)],
    ['a device event', () => t.emit('device-event', { type: 'Connected', device_id: 'd', device_name: '' })],
    ['a company removed', () => void Promise.all(companyChangeKeys.map((k) => client.invalidateQueries({ queryKey: [...k] })))],
  ])('keeps the selection, the rows and the place in the list through a refresh after %s', async (_, refresh) => {
    sizeTheList();
    const archive = new FakeArchive(many(250));
    start('/', { 'SpvService.HasEnabledSoftCerts': () => true, ...archive.answers() });
    await vi.waitFor(() => expect(shown().length).toBeGreaterThan(0));
    scrollTo(100 * ROW - 600);
    await vi.waitFor(() => expect(pageCalls()).toHaveLength(2));
    await screen.findByRole('option', { name: /Mesaj 100\b/ });
    scrollTo(150 * ROW);
    const row = await screen.findByRole('option', { name: /Mesaj 152\b/ });
    fireEvent.click(row);
    await vi.waitFor(() => expect(screen.getByTestId('viewer').textContent).toBe('m152'));

    // Three messages newer than all arrive.
    archive.add(...many(3, -3));
    act(refresh);
    await vi.waitFor(() => expect(pageCalls().slice(2).map((a) => a[5] === '')).toEqual([true, false]));
    await vi.waitFor(() => expect(screen.getByTestId('message-count').textContent).toBe('253 de mesaje'));
    // The rows above the view grew by three: the view moved with them.
    await vi.waitFor(() => expect(list().scrollTop).toBe(153 * ROW));
    expect(screen.getByRole('option', { selected: true }).textContent).toContain('Mesaj 152');
    expect(screen.getByTestId('viewer').textContent).toBe('m152');
    expect(pageCalls()).toHaveLength(4);
  });

  it('shows a failed first page with its error and asks again on request', async () => {
    sizeTheList();
    let fail = true;
    const archive = new FakeArchive(many(5));
    start('/', {
      'SpvService.HasEnabledSoftCerts': () => true,
      ...archive.answers(),
      'SpvService.SearchMessagesPage': (args) => {
        if (fail) throw new Error('database is locked');
        return archive.page(args);
      },
    });
    expect(await screen.findByText('Mesajele nu au putut fi încărcate.')).toBeTruthy();
    expect(screen.getByText('database is locked')).toBeTruthy();
    // A failed first list still lets the poller start.
    expect(t.calls.filter((c) => c.method === 'NotifyFrontendReady')).toHaveLength(1);
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Reîncearcă' }));
    await vi.waitFor(() => expect(shown()).toHaveLength(5));
  });

  it('keeps the rows held when a later page fails, says so below them, and asks again on request', async () => {
    sizeTheList();
    let fail = true;
    const archive = new FakeArchive(many(150));
    start('/', {
      'SpvService.HasEnabledSoftCerts': () => true,
      ...archive.answers(),
      'SpvService.SearchMessagesPage': (args) => {
        if (fail && args[5] !== '') throw new Error('invalid cursor');
        return archive.page(args);
      },
    });
    await vi.waitFor(() => expect(shown().length).toBeGreaterThan(0));
    scrollTo(100 * ROW - 600);
    expect(await screen.findByText('Următoarele mesaje nu au putut fi încărcate.')).toBeTruthy();
    expect(screen.getByText('invalid cursor')).toBeTruthy();
    expect(shown().at(-1)).toContain('Mesaj 99');
    // Asked once and retried once, and not again on its own while the view
    // stays at the end.
    scrollTo(100 * ROW - 601);
    await act(async () => {});
    expect(pageCalls().filter((a) => a[5] !== '')).toHaveLength(2);
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Reîncearcă' }));
    await vi.waitFor(() => expect(screen.queryByText('Următoarele mesaje nu au putut fi încărcate.')).toBeNull());
    scrollTo(150 * ROW - 600);
    await vi.waitFor(() => expect(shown().at(-1)).toContain('Mesaj 149'));
  });

  it('sends the ready signal each time the screen opens, also over a list narrowed from the cache', async () => {
    start('/', {
      'SpvService.HasEnabledSoftCerts': () => true,
      ...new FakeArchive([msg(), msg({ id: '2', cif: '456' })]).answers(),
      'SpvService.GetCIFsWithLabels': () => [{ cif: '123', label: 'Alfa SRL', message_count: 1, last_sync: '', last_upload: '' }],
    });
    const ready = () => t.calls.filter((c) => c.method === 'NotifyFrontendReady').length;
    await vi.waitFor(() => expect(ready()).toBe(1));
    fireEvent.click(screen.getByRole('link', { name: 'Conversie e-Factura' }));
    fireEvent.click(await screen.findByText('Alfa'));
    await vi.waitFor(() => expect(ready()).toBe(2));
    // The company's list came from the whole list at hand.
    expect(pageCalls().map((a) => a[1])).toEqual(['']);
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
