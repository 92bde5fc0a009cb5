import type { Account, Movement, TreasuryReport } from '../types';
import { money } from './format';
import { Cards, Collapsed, FigureCard, Heading, Money } from './shared';

function caption(m: Movement): string {
  if (m.debit < 0 || m.credit < 0) return 'Corecție · plătitor / beneficiar';
  if (m.credit !== 0 && m.debit === 0) return 'Încasare de la';
  if (m.debit !== 0 && m.credit === 0) return 'Plată către';
  return 'Plătitor / beneficiar';
}

function MovementCard({ m }: { m: Movement }) {
  return (
    <li className="rounded-ui border bg-white p-3" data-testid="movement">
      <div className="flex items-start justify-between gap-3">
        <div>
          <div className="text-xs text-neutral-600">{caption(m)}</div>
          <div className="font-medium">{m.name || 'Nume neprecizat'}</div>
          <div className="text-xs text-neutral-600">
            {m.cif && `CIF ${m.cif} · `}
            {m.paymentDate}
          </div>
        </div>
        <div className="flex flex-col items-end font-semibold tabular-nums">
          {m.credit !== 0 && (
            <span className="text-green-700">
              {m.credit > 0 ? '+' : ''}
              {money(m.credit)} lei
            </span>
          )}
          {m.debit !== 0 && (
            <span>
              {m.debit < 0 ? '+' : ''}
              {money(-m.debit)} lei
            </span>
          )}
        </div>
      </div>
      <p className="mt-1">{m.description || 'Fără explicații'}</p>
      <div className="mt-2">
        <Collapsed summary={`Detaliile operațiunii · document ${m.document}`}>
          <span>IBAN: {m.iban || 'Neprecizat'}</span>
          <span>Data documentului: {m.documentDate}</span>
          <span>Referință bancă / trezorerie: {m.reference || 'Neprecizată'}</span>
        </Collapsed>
      </div>
    </li>
  );
}

function AccountSection({ a }: { a: Account }) {
  const side = (v: number) => (v < 0 ? 'Sold debitor' : 'Sold creditor');
  return (
    <section className="flex flex-col gap-3">
      <div className="rounded-ui border bg-white px-3 py-2">
        <div className="font-medium">Cont trezorerie · {a.account}</div>
        <div className="font-mono text-xs">{a.iban}</div>
      </div>
      <Cards>
        <FigureCard label="Sold precedent" value={Math.abs(a.opening)} note={side(a.opening)} />
        <FigureCard label="Sold final" value={Math.abs(a.closing)} note={side(a.closing)} tone={a.closing < 0 ? 'warning' : 'positive'} />
        <FigureCard label="Încasări în ziua extrasului" value={a.credit} note="Rulaj credit" />
        <FigureCard label="Plăți în ziua extrasului" value={a.debit} note="Rulaj debit" />
      </Cards>
      <Heading>Mișcări în cont ({a.movements.length})</Heading>
      {a.movements.length === 0 ? (
        <p className="text-neutral-600">Nu sunt mișcări în acest extras.</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {a.movements.map((m, i) => (
            <MovementCard key={i} m={m} />
          ))}
        </ul>
      )}
      <Collapsed summary="Totaluri cumulate din extras">
        <span>
          Debit: <Money value={a.totalDebit} /> · Credit: <Money value={a.totalCredit} />
        </span>
      </Collapsed>
    </section>
  );
}

export function TreasuryBody({ report }: { report: TreasuryReport }) {
  return (
    <>
      {report.accounts.map((a, i) => (
        <AccountSection key={i} a={a} />
      ))}
      <p className="text-xs text-neutral-600">Sursă: XML încorporat în PDF · {report.source}</p>
    </>
  );
}
