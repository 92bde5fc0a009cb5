import { useId, useState } from 'react';
import type { FiscalReport, FiscalTax } from '../types';
import { Cards, Collapsed, FigureCard, type GoToPage, Heading, Money, PageLink } from './shared';

function TaxCard({ tax, onGoToPage }: { tax: FiscalTax; onGoToPage: GoToPage }) {
  return (
    <li className="rounded-ui border bg-white p-3" data-testid="fiscal-tax">
      <div className="flex items-center justify-between gap-2">
        <span className="font-medium">
          {tax.code} · {tax.name}
        </span>
        <PageLink page={tax.page} onGoToPage={onGoToPage} />
      </div>
      <dl className="mt-2 grid grid-cols-2 gap-2">
        <div>
          <dt className="text-xs text-neutral-600">Neachitat</dt>
          <dd className={tax.unpaid > 0 ? 'font-semibold text-amber-700' : ''}>
            <Money value={tax.unpaid} />
          </dd>
        </div>
        <div>
          <dt className="text-xs text-neutral-600">Diferențe</dt>
          <dd><Money value={tax.difference} /></dd>
        </div>
      </dl>
      {(tax.interest !== 0 || tax.penalties !== 0) && (
        <p className="mt-1 text-xs">
          Neinstituite: dobânzi <Money value={tax.interest} /> · penalități <Money value={tax.penalties} />
        </p>
      )}
      <div className="mt-2">
        <Collapsed summary="Totaluri istorice din fișă">
          <span>Obligații: <Money value={tax.assessed} /></span>
          <span>Încasări: <Money value={tax.paid} /></span>
          <span>Sume de rambursat / rambursări: <Money value={tax.refunds} /></span>
        </Collapsed>
      </div>
    </li>
  );
}

export function FiscalBody({ report, onGoToPage }: { report: FiscalReport; onGoToPage: GoToPage }) {
  const [all, setAll] = useState(false);
  const id = useId();
  const t = report.totals;
  const taxes = report.taxes.filter(
    (x) => all || x.unpaid !== 0 || x.interest !== 0 || x.penalties !== 0 || x.difference !== 0 || x.refunds !== 0,
  );
  return (
    <>
      <Cards>
        <FigureCard label="Obligații neachitate" value={t.unpaid} tone={t.unpaid > 0 ? 'warning' : 'positive'} />
        <FigureCard label="Diferențe în fișă" value={t.difference} note="Coloana 13 · separat de obligații" />
        <FigureCard label="Dobânzi calculate" value={t.interest} note="Calculate și neinstituite" />
        <FigureCard label="Penalități calculate" value={t.penalties} note="Calculate și neinstituite" />
      </Cards>
      <p className="text-neutral-600">
        Situația la data documentului. Obligațiile, accesoriile neinstituite și diferențele sunt prezentate separat, conform
        coloanelor din fișă.
      </p>
      <div className="flex items-center justify-between">
        <Heading>Situația pe impozite</Heading>
        <PageLink page={report.totalPage} onGoToPage={onGoToPage} />
      </div>
      <label htmlFor={id} className="flex items-center gap-2">
        <input id={id} type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} />
        Arată toate impozitele ({report.taxes.length})
      </label>
      {taxes.length === 0 ? (
        <p className="text-neutral-600">Nu sunt impozite cu sume în coloanele de sold afișate.</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {taxes.map((x, i) => (
            <TaxCard key={`${x.code}-${i}`} tax={x} onGoToPage={onGoToPage} />
          ))}
        </ul>
      )}
      {report.breakdown.length > 0 && (
        <section>
          <Heading>Obligații neachitate pe categorii</Heading>
          <ul className="mt-1 flex flex-col gap-1">
            {report.breakdown.map((b, i) => (
              <li key={i} className="flex justify-between rounded-ui border bg-white px-3 py-1">
                <span>{b.label}</span>
                <Money value={b.unpaid} />
              </li>
            ))}
          </ul>
        </section>
      )}
      <Collapsed summary="Totaluri generale istorice">
        <span>Obligații înregistrate: <Money value={t.assessed} /></span>
        <span>Încasări: <Money value={t.paid} /></span>
        <span>Sume de rambursat / rambursări: <Money value={t.refunds} /></span>
      </Collapsed>
    </>
  );
}
