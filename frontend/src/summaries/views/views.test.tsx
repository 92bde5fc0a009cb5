import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DecisionReport, FiscalReport, FiscalVectorReport, Movement, Report, SummonsReport, TreasuryReport, VatReport } from '../types';
import { money } from './format';
import { Summary } from './Summary';

afterEach(cleanup);

const common = { company: 'ALFA SRL', cif: '123', date: '14.03.2025', warnings: [] as string[] };

const movement = (m: Partial<Movement>): Movement => ({
  document: '1', documentDate: '13.03.2025', paymentDate: '14.03.2025', reference: '', iban: '', cif: '', name: 'BETA SRL',
  debit: 0, credit: 0, description: '', ...m,
});

const treasury = (movements: Movement[], closing = 1000): TreasuryReport => ({
  kind: 'treasury', title: 'Extras de cont · Trezorerie', ...common, cif: '', source: 'extras.xml',
  accounts: [{ account: '20A', iban: 'RO12TREZ', opening: -500, closing, debit: 250, credit: 500, totalDebit: null, totalCredit: 100, movements }],
});

function show(report: Report) {
  const onGoToPage = vi.fn();
  const view = render(<Summary report={report} onGoToPage={onGoToPage} />);
  return { onGoToPage, article: screen.getByRole('article', { name: 'Sumar document' }), ...view };
}

describe('money', () => {
  it.each([
    [123456, '1.234,56'],
    [-250, '-2,50'],
    [5, '0,05'],
    [100000000, '1.000.000,00'],
    [null, 'Necompletat'],
  ])('%j → %j', (bani, text) => {
    expect(money(bani)).toBe(text);
  });
});

describe('summary views', () => {
  it('frames every report with its title, company, CIF and date, and its warnings', () => {
    const { article } = show({ ...treasury([]), cif: '999', warnings: ['Prima', 'A doua'] });
    expect(within(article).getByRole('heading', { level: 2 }).textContent).toBe('Extras de cont · Trezorerie');
    expect(article.textContent).toContain('CIF 999 · 14.03.2025');
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual(['Prima', 'A doua']);
  });

  it.each([
    [{ credit: 500 }, 'Încasare de la', '+5,00 lei'],
    [{ debit: 250 }, 'Plată către', '-2,50 lei'],
    [{ credit: -500 }, 'Corecție · plătitor / beneficiar', '-5,00 lei'],
    [{ debit: -250 }, 'Corecție · plătitor / beneficiar', '+2,50 lei'],
  ])('captions a movement %j as %s with %s', (m, caption, amount) => {
    show(treasury([movement(m)]));
    const card = screen.getByTestId('movement');
    expect(card.textContent).toContain(caption);
    expect(card.textContent).toContain(amount);
    expect(card.textContent).toContain('Fără explicații');
    expect(card.textContent).toContain('IBAN: Neprecizat');
  });

  it('shows balances as absolute figures with their side, and no movements', () => {
    const { article } = show(treasury([], -1000));
    expect(article.textContent).toContain('Sold precedent5,00 leiSold debitor');
    expect(article.textContent).toContain('Nu sunt mișcări în acest extras.');
    expect(article.querySelector('[data-tone="warning"]')?.textContent).toContain('Sold final');
    expect(article.textContent).toContain('Debit: Necompletat · Credit: 1,00 lei');
    expect(article.textContent).toContain('Sursă: XML încorporat în PDF · extras.xml');
  });

  const vat: VatReport = {
    kind: 'vat', title: 'Decont precompletat RO e-TVA', ...common, collected: 1900, deductible: null,
    collectedCalculated: false, deductibleCalculated: true,
    rows: [
      { code: '1', label: 'Livrări', base: 10000, vat: 1900, section: 'collected', page: 1, sources: ['e-Factura'] },
      { code: '2', label: 'Goale', base: null, vat: null, section: 'collected', page: 1, sources: [] },
      { code: '20', label: 'Achiziții', base: 500, vat: null, section: 'deductible', page: 2, sources: [] },
    ],
  };

  it('hides VAT rows without figures until asked, and links rows to their page', () => {
    const { article, onGoToPage } = show(vat);
    expect(screen.getAllByTestId('vat-row').map((r) => r.textContent?.slice(0, 9))).toEqual(['Rândul 1P', 'Rândul 20']);
    expect(article.textContent).toContain('Total înscris la rândul 19');
    expect(article.textContent).toContain('Suma rândurilor principale cu valori');
    expect(article.textContent).toContain('Totalurile necompletate în PDF sunt calculate informativ');
    fireEvent.click(screen.getByLabelText('Arată și rândurile fără sume'));
    const empty = screen.getAllByTestId('vat-row')[1];
    expect(empty.textContent).toContain('Rândul 2');
    expect(within(empty).getAllByText('Necompletat')).toHaveLength(2);
    fireEvent.click(within(screen.getAllByTestId('vat-row')[2]).getByRole('button', { name: 'Pagina 2' }));
    expect(onGoToPage).toHaveBeenCalledWith(2);
  });

  const tax = (code: string, unpaid: number) => ({ code, name: `Impozit ${code}`, assessed: 100, unpaid, interest: 0, penalties: 0, paid: 100, refunds: 0, difference: 0, page: 2 });
  const fiscal = (taxes: FiscalReport['taxes']): FiscalReport => ({
    kind: 'fiscal', title: 'Fișă sintetică fiscală', ...common, taxes, breakdown: [{ label: 'Debit', assessed: 100, unpaid: 40 }], totalPage: 3,
    totals: { assessed: 200, unpaid: taxes.reduce((s, t) => s + t.unpaid, 0), interest: 0, penalties: 0, paid: 200, refunds: 0, difference: 0 },
  });

  it('lists no settled tax until all are asked for', () => {
    const { onGoToPage } = show(fiscal([tax('101', 0), tax('301', 0)]));
    expect(screen.queryAllByTestId('fiscal-tax')).toHaveLength(0);
    expect(screen.getByText('Nu sunt impozite cu sume în coloanele de sold afișate.')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Arată toate impozitele (2)'));
    expect(screen.getAllByTestId('fiscal-tax')).toHaveLength(2);
    fireEvent.click(screen.getAllByRole('button', { name: 'Pagina 3' })[0]);
    expect(onGoToPage).toHaveBeenCalledWith(3);
  });

  it('marks unpaid taxes and the unpaid total', () => {
    const { article } = show(fiscal([tax('101', 4000), tax('301', 0)]));
    expect(screen.getAllByTestId('fiscal-tax')).toHaveLength(1);
    expect(article.querySelector('[data-tone="warning"]')?.textContent).toContain('Obligații neachitate40,00 lei');
    expect(article.textContent).toContain('Obligații neachitate pe categorii');
  });

  const reg = (code: string, name: string, frequency: string, status: 'active' | 'ended' | 'future', end = '') =>
    ({ code, name, start: '01/01/2020', end, frequency, status, page: 1 });
  it('groups active registrations by frequency in the fixed order, unknown ones last', () => {
    const report: FiscalVectorReport = {
      kind: 'fiscal-vector', title: 'Date fiscale ale societății', ...common, date: '15/03/2025',
      registrations: [
        reg('755', 'REDEVENTE', 'LA CERERE', 'active'),
        reg('121', 'MICROINTREPRINDERI', 'TRIMESTRIALA', 'active'),
        reg('301', 'TVA', 'LUNARĂ', 'active'),
        reg('101', 'PROFIT', 'ANUALA', 'ended', '31/12/2022'),
        reg('710', 'CLADIRI', 'SEMESTRIALA', 'future'),
      ],
    };
    const { article } = show(report);
    expect(screen.getAllByTestId('frequency-group').map((g) => g.textContent?.split(/\d/)[0])).toEqual([
      'LunarÎn fiecare lună',
      'TrimestrialO dată la ',
      'LA CERERE',
    ]);
    expect(article.textContent).toContain('3 înregistrări valabile');
    expect(screen.getByText('TVA').getAttribute('title')).toBe('TVA');
    expect(screen.getByText('Impozit pe veniturile microîntreprinderilor')).toBeTruthy();
    expect(article.textContent).toContain('Înregistrări viitoare');
    expect(article.textContent).toContain('Istoric · 1 înregistrări încheiate');
    expect(article.textContent).toContain('Valabil de la 01/01/2020 până la 31/12/2022');
  });

  it('sums summons debts per IBAN and lists each title', () => {
    const debt = (amount: number, iban: string) => ({ name: 'Impozit', category: 'A', titleNumber: '9', titleDate: '01.03.2025', amount, iban, page: 1 });
    const report: SummonsReport = {
      kind: 'summons', title: 'Somație de plată', ...common, number: '45', caseNumber: '9/2025', total: 600,
      debts: [debt(100, 'RO1'), debt(200, 'RO2'), debt(300, 'RO1')],
      enforcementTitles: [{ number: '9', date: '01.03.2025', page: 2, total: 600, debts: [] }],
      terms: [{ label: 'Contestație · mențiunea din document', text: 'Împotriva prezentului...', page: 1 }],
    };
    const { article } = show(report);
    expect(screen.getAllByTestId('account-sum').map((a) => a.textContent)).toEqual(['RO14,00 lei', 'RO22,00 lei']);
    expect(article.textContent).toContain('3 obligații · sume la data documentului');
    expect(article.textContent).toContain('Titlu executoriu 9 · 0 poziții');
    expect(article.textContent).toContain('Termene menționate în document');
    expect(article.textContent).toContain('Dosar de executare9/2025');
  });

  it('shows a decision with its annex calculations and total', () => {
    const report: DecisionReport = {
      kind: 'accessory-decision', title: 'Decizie de dobânzi și penalități', ...common, number: '7', caseNumber: '',
      interest: 300, penalties: 100, annexTotal: 400, terms: [],
      taxes: [{ code: '101', name: 'Profit', interest: 300, penalties: 100, iban: 'RO1', page: 1 }],
      calculations: [
        { code: '101', document: 'D101', category: 'interest', start: '01.01.2025', end: '31.01.2025', principal: 10000, days: 30, rate: '0,02', amount: 300, page: 2 },
        { code: '101', document: 'D101', category: 'penalty', start: '01.01.2025', end: '31.01.2025', principal: 10000, days: 30, rate: '0,01', amount: 100, page: 2 },
      ],
    };
    const { article } = show(report);
    expect(article.textContent).toContain('Total accesorii din decizie4,00 lei');
    expect(article.textContent).toContain('Calcul din anexă · 2 poziții');
    expect(article.textContent).toContain('Cele 2 poziții din anexă însumează 4,00 lei, în acord cu decizia.');
    expect(article.textContent).toContain('Obligație principală: 100,00 lei · cotă din anexă: 0,02');
    expect(article.textContent).not.toContain('Dosar fiscal');
    expect(article.textContent).not.toContain('Termene menționate');
  });

  it.each([
    ['success', 'Fără erori de validare'],
    ['error', 'Verificați mesajele de validare'],
    ['unknown', 'Rezultat de verificat în document'],
  ] as const)('shows a %s receipt banner', (status, statusText) => {
    const { article } = show({
      kind: 'receipt', title: 'Recipisă declarație D300', ...common, status, statusText,
      fields: [{ label: 'Declarație', value: 'D300' }, { label: 'Index încărcare', value: '' }], messages: ['Mesaj'],
    });
    expect(article.querySelector(`[data-status="${status}"]`)?.textContent).toBe(
      `${status === 'success' ? '✓' : status === 'error' ? '!' : ''}Rezultatul validării${statusText}`,
    );
    expect(article.textContent).not.toContain('Index încărcare');
    expect(article.textContent).toContain('Mesajul din recipisă');
    expect(article.textContent).not.toContain('Recipisa confirmă');
  });
});
