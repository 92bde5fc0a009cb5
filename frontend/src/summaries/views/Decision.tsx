import type { DecisionReport } from '../types';
import { AmountsByAccount, Cards, Collapsed, FieldList, FigureCard, type GoToPage, Heading, Money, PageLink, Terms } from './shared';

export function DecisionBody({ report, onGoToPage }: { report: DecisionReport; onGoToPage: GoToPage }) {
  return (
    <>
      <Cards>
        <FigureCard
          label="Total accesorii din decizie"
          value={report.interest + report.penalties}
          tone="warning"
          note="Dobânzi + penalități · sume la data documentului"
        />
        <FigureCard label="Dobânzi" value={report.interest} />
        <FigureCard label="Penalități de întârziere" value={report.penalties} />
      </Cards>
      <FieldList
        fields={[
          { label: 'Numărul deciziei', value: report.number },
          { label: 'Dosar fiscal', value: report.caseNumber },
        ]}
      />
      <Heading>Accesorii pe obligații fiscale</Heading>
      <ul className="flex flex-col gap-2">
        {report.taxes.map((t) => {
          const own = report.calculations.filter((c) => c.code === t.code);
          return (
            <li key={t.code} className="rounded-ui border bg-white p-3" data-testid="decision-tax">
              <div className="flex items-center justify-between gap-2">
                <span className="font-medium">
                  {t.code} · {t.name}
                </span>
                <PageLink page={t.page} onGoToPage={onGoToPage} />
              </div>
              <dl className="mt-2 grid grid-cols-2 gap-2">
                <div>
                  <dt className="text-xs text-neutral-600">Dobânzi</dt>
                  <dd><Money value={t.interest} /></dd>
                </div>
                <div>
                  <dt className="text-xs text-neutral-600">Penalități</dt>
                  <dd><Money value={t.penalties} /></dd>
                </div>
              </dl>
              {own.length > 0 && (
                <div className="mt-2">
                  <Collapsed summary={`Calcul din anexă · ${own.length} poziții`}>
                    {own.map((c, i) => (
                      <div key={i} className="rounded-ui border px-2 py-1">
                        <div className="flex justify-between gap-2">
                          <span>{c.category === 'interest' ? 'Dobândă' : 'Penalitate de întârziere'}</span>
                          <Money value={c.amount} />
                        </div>
                        <div className="text-xs text-neutral-600">{c.document}</div>
                        <div className="text-xs text-neutral-600">
                          {c.start} – {c.end} · {c.days} zile / luni din anexă
                        </div>
                        <div className="text-xs text-neutral-600">
                          Obligație principală:{' '}
                          <Money value={c.principal} />
                          {' · cotă din anexă: '}
                          {c.rate}
                        </div>
                        <PageLink page={c.page} onGoToPage={onGoToPage} />
                      </div>
                    ))}
                  </Collapsed>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {report.annexTotal !== null && (
        <p className="text-neutral-700">
          Cele {report.calculations.length} poziții din anexă însumează <Money value={report.annexTotal} />, în acord cu
          decizia. Obligațiile principale din anexă sunt baze de calcul și nu se adaugă totalului accesoriilor.
        </p>
      )}
      <AmountsByAccount items={report.taxes.map((t) => ({ iban: t.iban, amount: t.interest + t.penalties }))} />
      <Terms terms={report.terms} onGoToPage={onGoToPage} />
    </>
  );
}
