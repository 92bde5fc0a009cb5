import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { createMemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { createQueryClient } from '../cache/queryClient';
import { resetConvertRequests, startConvertRequests } from '../convert/holder';
import { resetSubscriptions, setTransport } from '../native/bridge';
import type { InvoiceSummary } from '../native/types';
import { routes } from '../routes';
import { appAnswers, FakeTransport } from '../test/fakeTransport';
import { pdfResultText, sagaNotes, scanParties, toggleListed } from './logic';

const inv = (n: number, over: Partial<InvoiceSummary> = {}): InvoiceSummary => ({
  key: `k${n}`,
  furnizor: `Furnizor ${n}`,
  furnizorCif: `RO${1000 + n}`,
  client: 'Client SRL',
  clientCif: '999',
  numar: `F-${n}`,
  data: '2025-03-01',
  total: '119.00',
  payable: '119.00',
  paid: false,
  moneda: 'RON',
  sourceFile: `${n}.xml`,
  duplicates: 0,
  storno: false,
  contIncasare: '',
  ...over,
});

let t: FakeTransport;
function start(answers: Parameters<typeof appAnswers>[0]) {
  resetConvertRequests();
  startConvertRequests();
  t = new FakeTransport(appAnswers(answers));
  setTransport(t);
  render(<App client={createQueryClient()} router={createMemoryRouter(routes, { initialEntries: ['/efactura'] })} />);
}
afterEach(() => {
  cleanup();
  setTransport(null);
  resetSubscriptions();
  resetConvertRequests();
});

const scanOf = (invoices: InvoiceSummary[], isFile = false) => () => ({
  folder: isFile ? '/f/a.xml' : '/f/2025',
  isFile,
  invoices,
  warnings: { skippedFiles: ['rau.txt'], duplicatesRemoved: 2, filesRead: invoices.length + 3 },
});

describe('export screen', () => {
  it('scans a typed folder (no native dialog in a browser), selects all, searches, and the header box toggles only the listed invoices', async () => {
    start({ 'Service.ScanPath': scanOf([inv(1), inv(2), inv(3, { furnizor: 'Altceva' })]) });
    fireEvent.click(await screen.findByRole('button', { name: 'Alege folder' }));
    fireEvent.change(await screen.findByLabelText('Calea folderului sau a fișierului'), { target: { value: ' /f/2025 ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Continuă' }));
    expect(await screen.findByText('3 din 3 facturi selectate · 6 fișiere citite')).toBeTruthy();
    expect(screen.getByText('2 duplicate eliminate · 1 fișiere ignorate')).toBeTruthy();
    expect(t.calls.find((c) => c.method === 'ScanPath')?.args).toEqual(['/f/2025']);
    expect(t.calls.some((c) => c.method === 'PrepareRenderer')).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('Caută după furnizor, CIF, număr sau client...'), { target: { value: 'furnizor' } });
    expect(await screen.findByText('2 din 3')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Selectează rezultatele căutării' }));
    expect(await screen.findByText('1 din 3 facturi selectate · 6 fișiere citite')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Caută după furnizor, CIF, număr sau client...'), { target: { value: '' } });
    fireEvent.click(await screen.findByRole('checkbox', { name: 'Selectează toate facturile' }));
    expect(await screen.findByText('3 din 3 facturi selectate · 6 fișiere citite')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Selectează toate facturile' }));
    expect(await screen.findByText('Selectează cel puțin o factură.')).toBeTruthy();
    for (const name of ['Import Saga', 'PDF separate', 'PDF într-un fișier'])
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('offers a single file PDFs only, with "PDF separate" primary', async () => {
    start({ 'Service.ScanPath': scanOf([inv(1)], true) });
    act(() => t.emit('efactura:convert', { target: '/f/a.xml', action: 'saga' }));
    await screen.findByText('1 din 1 facturi selectate · 4 fișiere citite');
    expect(screen.queryByRole('button', { name: 'Import Saga' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Conturi' })).toBeNull();
    expect(screen.queryByText('Și fișier de încasări')).toBeNull();
    expect(screen.getByRole('button', { name: 'PDF separate' }).dataset.variant).toBe('primary');
  });

  it('makes PDFs primary for a folder asked as "pdf"', async () => {
    start({ 'Service.ScanPath': scanOf([inv(1)]) });
    act(() => t.emit('efactura:convert', { target: '/f/2025', action: 'pdf' }));
    await screen.findByRole('button', { name: 'Import Saga' });
    expect(screen.getByRole('button', { name: 'PDF separate' }).dataset.variant).toBe('primary');
    expect(screen.getByRole('button', { name: 'Import Saga' }).dataset.variant).not.toBe('primary');
  });

  it('writes a SAGA file with receipts and shows the files and the notes; PDF progress follows the events', async () => {
    let finishPdf!: (v: unknown) => void;
    start({
      'Service.ScanPath': scanOf([inv(1, { paid: true }), inv(2)]),
      'Service.IncasariSettings': () => ({ genereaza: true, firme: [] }),
      'Service.Generate': () => ({ caleSaga: '/f/F_1.xml', caleIncasari: '/f/I_1.xml', nrIncasari: 3, nrFaraCont: 21, cuIncasari: true, eroareIncasari: '' }),
      'Service.GeneratePDF': () => new Promise((r) => (finishPdf = r)),
    });
    act(() => t.emit('efactura:convert', { target: '/f/2025', action: 'saga' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Import Saga' }));
    expect(await screen.findByText('Fișier generat: /f/F_1.xml')).toBeTruthy();
    expect(t.calls.find((c) => c.method === 'Generate')?.args).toEqual([['k1', 'k2'], true]);
    expect(screen.getByText('Încasări (3): /f/I_1.xml')).toBeTruthy();
    expect(screen.getByText(/^21 de facturi achitate nu au un cont/)).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: 'Arată fișierul' })[1]);
    expect(t.calls.find((c) => c.method === 'RevealFile')?.args).toEqual(['/f/I_1.xml']);

    fireEvent.click(screen.getByRole('button', { name: 'PDF într-un fișier' }));
    expect(await screen.findByText('Se pregătește motorul PDF (prima rulare durează câteva secunde)...')).toBeTruthy();
    act(() => t.emit('pdfexport:progress', { done: 2, total: 3 }));
    expect(await screen.findByText('Se generează documentul PDF (partea 2 din 3)...')).toBeTruthy();
    act(() => finishPdf({ outputPath: '/f/Facturi_1.pdf', written: 2, failures: [], combined: true }));
    expect(await screen.findByText('PDF generat cu 2 facturi: /f/Facturi_1.pdf')).toBeTruthy();
    expect(screen.queryByText(/Fișier generat/)).toBeNull();
  });

  it('shows a failed action in a red band and keeps the scan', async () => {
    start({
      'Service.ScanPath': scanOf([inv(1)]),
      'Service.Generate': () => {
        throw new Error('nu s-a putut scrie fișierul: disc plin');
      },
    });
    act(() => t.emit('efactura:convert', { target: '/f/2025', action: 'saga' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Import Saga' }));
    expect((await screen.findByRole('alert')).textContent).toBe('nu s-a putut scrie fișierul: disc plin');
    expect(screen.getByText('1 din 1 facturi selectate · 4 fișiere citite')).toBeTruthy();
  });

  it('edits receipt rules: adds a company from the scan, a rule, saves and refreshes the rows', async () => {
    start({
      'Service.ScanPath': scanOf([inv(1), inv(2, { furnizorCif: 'ro 1001' })]),
      'Service.RefreshSummaries': () => [inv(1, { paid: true, contIncasare: '5125.UBER' })],
    });
    act(() => t.emit('efactura:convert', { target: '/f/2025', action: 'saga' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Conturi' }));
    const dialog = await screen.findByRole('dialog', { name: 'Conturi de trezorerie' });
    expect(within(dialog).getByText('Nicio firmă configurată.')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Adaugă firmă' }));
    // The client is on both invoices; the two spellings of supplier 1001 are one party.
    const options = within(dialog).getAllByTitle(/^Adaugă (?!firmă)/);
    expect(options.map((o) => o.getAttribute('title'))).toEqual(['Adaugă Client SRL', 'Adaugă Furnizor 1']);
    fireEvent.click(options[1]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Adaugă serie' }));
    fireEvent.change(within(dialog).getByPlaceholderText('Serie (ex. UBER)'), { target: { value: 'UBER' } });
    fireEvent.change(within(dialog).getByPlaceholderText('Cont (ex. 5125.UBER)'), { target: { value: '5125.UBER' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Salvează' }));
    await vi.waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(t.calls.find((c) => c.method === 'SaveIncasariSettings')?.args).toEqual([
      { genereaza: false, firme: [{ cif: 'RO1001', nume: 'Furnizor 1', reguli: [{ directie: 'primite', serie: 'UBER', cont: '5125.UBER' }] }] },
    ]);
    // The rows come back with their accounts recomputed.
    expect(await screen.findByText('2 din 1 facturi selectate · 5 fișiere citite')).toBeTruthy();
  });
});

describe('export rules', () => {
  it('toggles the listed invoices only', () => {
    const listed = [inv(1), inv(2)];
    expect([...toggleListed(new Set(['k9']), listed)].sort()).toEqual(['k1', 'k2', 'k9']);
    expect([...toggleListed(new Set(['k1', 'k2', 'k9']), listed)]).toEqual(['k9']);
  });

  it('orders parties by invoices, then by name in Romanian order, and skips empty codes', () => {
    const parties = scanParties([
      inv(1, { furnizor: 'Țară', furnizorCif: '7', client: 'Zeta', clientCif: '' }),
      inv(2, { furnizor: 'Tara', furnizorCif: '8', client: 'Zeta', clientCif: '' }),
    ]);
    expect(parties.map((p) => p.name)).toEqual(['Tara', 'Țară']);
  });

  it.each([
    [{ nrFaraCont: 1 }, ['O factură achitată nu are un cont de trezorerie configurat și nu a intrat în încasări.']],
    [{ nrFaraCont: 5 }, ['5 facturi achitate nu au un cont de trezorerie configurat și nu au intrat în încasări.']],
    [{ cuIncasari: true }, ['Nicio factură achitată în selecție, așa că nu a fost scris niciun fișier de încasări.']],
    [{ cuIncasari: true, eroareIncasari: 'facturile au fost scrise, dar încasările nu: x' }, ['Atenție: facturile au fost scrise, dar încasările nu: x.']],
  ])('notes of %j', (over, want) => {
    const r = { caleSaga: 'a', caleIncasari: '', nrIncasari: 0, nrFaraCont: 0, cuIncasari: false, eroareIncasari: '', ...over };
    expect(sagaNotes(r).map((n) => n.text)).toEqual(want);
  });

  it('counts failed PDFs', () => {
    expect(pdfResultText({ outputPath: '/p', written: 3, failures: ['a', 'b'], combined: false })).toBe('3 PDF-uri generate în /p · 2 eșuate');
  });
});
