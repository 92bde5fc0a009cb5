import { useId, useState } from 'react';
import type { VatReport, VatRow } from '../types';
import { Cards, Collapsed, FigureCard, type GoToPage, Heading, Money, PageLink } from './shared';

function RowCard({ row, onGoToPage }: { row: VatRow; onGoToPage: GoToPage }) {
  return (
    <li className="rounded-ui border bg-white p-3" data-testid="vat-row">
      <div className="flex items-center justify-between">
        <span className="font-medium">Rândul {row.code}</span>
        <PageLink page={row.page} onGoToPage={onGoToPage} />
      </div>
      <p className="mt-1">{row.label}</p>
      <dl className="mt-2 grid grid-cols-2 gap-2">
        <div>
          <dt className="text-xs text-neutral-600">Valoare / bază (lei)</dt>
          <dd><Money value={row.base} /></dd>
        </div>
        <div>
          <dt className="text-xs text-neutral-600">TVA (lei)</dt>
          <dd><Money value={row.vat} /></dd>
        </div>
      </dl>
      {row.sources.length > 0 && (
        <div className="mt-2">
          <Collapsed summary="Surse și observații din document">
            {row.sources.map((s, i) => (
              <span key={i}>{s}</span>
            ))}
          </Collapsed>
        </div>
      )}
    </li>
  );
}

export function VatBody({ report, onGoToPage }: { report: VatReport; onGoToPage: GoToPage }) {
  const [all, setAll] = useState(false);
  const id = useId();
  const calculated = report.collectedCalculated || report.deductibleCalculated;
  const section = (title: string, key: VatRow['section']) => {
    const rows = report.rows.filter((r) => r.section === key && (all || r.base !== null || r.vat !== null));
    return (
      <section className="flex flex-col gap-2">
        <Heading>{title}</Heading>
        <ul className="flex flex-col gap-2">
          {rows.map((r) => (
            <RowCard key={r.code} row={r} onGoToPage={onGoToPage} />
          ))}
        </ul>
      </section>
    );
  };
  return (
    <>
      <Cards>
        <FigureCard
          label="TVA colectată"
          value={report.collected}
          note={report.collectedCalculated ? 'Suma rândurilor principale cu valori' : 'Total înscris la rândul 19'}
        />
        <FigureCard
          label="TVA deductibilă"
          value={report.deductible}
          note={report.deductibleCalculated ? 'Suma rândurilor principale cu valori' : 'Total înscris la rândul 30'}
        />
      </Cards>
      <p className="rounded-ui border bg-white px-3 py-2 text-neutral-700">
        {calculated &&
          'Totalurile necompletate în PDF sunt calculate informativ din rândurile principale cu sume, fără a aduna subrândurile sau sursele. '}
        Aceste valori nu reprezintă un sold de TVA de plată. Câmpurile goale rămân „Necompletat”.
      </p>
      <label htmlFor={id} className="flex items-center gap-2">
        <input id={id} type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} />
        Arată și rândurile fără sume
      </label>
      {section('Taxa colectată', 'collected')}
      {section('Taxa deductibilă', 'deductible')}
    </>
  );
}
