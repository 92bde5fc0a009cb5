import type { SummonsReport } from '../types';
import { AmountsByAccount, Cards, Collapsed, FieldList, FigureCard, type GoToPage, Heading, Money, PageLink, Terms } from './shared';

export function SummonsBody({ report, onGoToPage }: { report: SummonsReport; onGoToPage: GoToPage }) {
  return (
    <>
      <Cards>
        <FigureCard
          label="Total înscris în somație"
          value={report.total}
          tone="warning"
          note={`${report.debts.length} obligații · sume la data documentului`}
        />
      </Cards>
      <FieldList
        fields={[
          { label: 'Numărul somației', value: report.number },
          { label: 'Dosar de executare', value: report.caseNumber },
        ]}
      />
      <Heading>Obligații din somație</Heading>
      <ul className="flex flex-col gap-2">
        {report.debts.map((d, i) => (
          <li key={i} className="rounded-ui border bg-white p-3" data-testid="summons-debt">
            <div className="flex justify-between gap-2">
              <span className="font-medium">{d.name}</span>
              <Money value={d.amount} className="font-semibold" />
            </div>
            <div className="text-xs text-neutral-600">
              Categorie {d.category} · Titlu {d.titleNumber} din {d.titleDate}
            </div>
            <div className="flex items-center justify-between">
              <span className="font-mono text-xs">{d.iban}</span>
              <PageLink page={d.page} onGoToPage={onGoToPage} />
            </div>
          </li>
        ))}
      </ul>
      <AmountsByAccount items={report.debts.map((d) => ({ iban: d.iban, amount: d.amount }))} />
      {report.enforcementTitles.map((t) => (
        <Collapsed key={`${t.number}-${t.date}`} summary={`Titlu executoriu ${t.number} · ${t.debts.length} poziții`}>
          <p>
            Defalcarea aceleiași sume de <Money value={t.total} />. Pozițiile de mai jos sunt incluse în totalul somației.
          </p>
          <PageLink page={t.page} onGoToPage={onGoToPage} />
          <ul className="flex flex-col gap-1">
            {t.debts.map((d, i) => (
              <li key={i} className="rounded-ui border px-2 py-1">
                <div className="flex justify-between gap-2">
                  <span>{d.name}</span>
                  <Money value={d.amount} />
                </div>
                <div className="text-xs text-neutral-600">{d.document}</div>
                <div className="text-xs text-neutral-600">Termen legal din titlu: {d.dueDate}</div>
              </li>
            ))}
          </ul>
        </Collapsed>
      ))}
      <Terms terms={report.terms} onGoToPage={onGoToPage} />
    </>
  );
}
