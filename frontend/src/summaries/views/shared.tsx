// Pieces every summary body is built from.
import type { ReactNode } from 'react';
import type { Amount, Report, Term } from '../types';
import { money } from './format';

export type GoToPage = (page: number) => void;

export function Frame({ report, children }: { report: Report; children: ReactNode }) {
  const meta = [report.cif && `CIF ${report.cif}`, report.date].filter(Boolean).join(' · ');
  return (
    <article aria-label="Sumar document" className="mx-auto flex w-full max-w-[64rem] flex-col gap-4 p-4 text-sm">
      <header>
        <h2 className="text-lg font-semibold">{report.title}</h2>
        {report.company && <p className="text-base">{report.company}</p>}
        {meta && <p className="text-neutral-600">{meta}</p>}
      </header>
      {report.warnings.map((w) => (
        <div key={w} role="alert" className="rounded-ui border border-amber-300 bg-amber-50 px-3 py-2 text-amber-900">
          {w}
        </div>
      ))}
      {children}
    </article>
  );
}

const TONES = {
  neutral: 'border-border bg-white',
  positive: 'border-green-300 bg-green-50 text-green-900',
  warning: 'border-amber-300 bg-amber-50 text-amber-900',
} as const;
export type Tone = keyof typeof TONES;

export function FigureCard({ label, value, note, tone = 'neutral' }: { label: string; value: Amount; note?: string; tone?: Tone }) {
  return (
    <div className={`rounded-ui border p-3 ${TONES[tone]}`} data-tone={tone}>
      <div className="text-xs font-medium uppercase tracking-wide opacity-80">{label}</div>
      <div className="mt-1 text-2xl font-semibold tabular-nums">
        {money(value)}
        {value !== null && <span className="text-sm font-normal"> lei</span>}
      </div>
      {note && <div className="mt-1 text-xs opacity-80">{note}</div>}
    </div>
  );
}

export function Cards({ children }: { children: ReactNode }) {
  return <div className="grid gap-3 [grid-template-columns:repeat(auto-fill,minmax(170px,1fr))]">{children}</div>;
}

export function PageLink({ page, onGoToPage }: { page: number; onGoToPage: GoToPage }) {
  return (
    <button type="button" className="text-xs text-blue-700 underline hover:text-blue-900" onClick={() => onGoToPage(page)}>
      Pagina {page}
    </button>
  );
}

export function FieldList({ fields }: { fields: { label: string; value: string }[] }) {
  const shown = fields.filter((f) => f.value !== '');
  if (shown.length === 0) return null;
  return (
    <dl className="grid gap-3 [grid-template-columns:repeat(auto-fill,minmax(190px,1fr))]">
      {shown.map((f) => (
        <div key={f.label}>
          <dt className="text-xs text-neutral-600">{f.label}</dt>
          <dd className="font-medium">{f.value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function Money({ value, className = '' }: { value: Amount; className?: string }) {
  return (
    <span className={`tabular-nums ${className}`}>
      {money(value)}
      {value !== null && ' lei'}
    </span>
  );
}

export function Collapsed({ summary, children }: { summary: ReactNode; children: ReactNode }) {
  return (
    <details className="rounded-ui border bg-white px-3 py-2">
      <summary className="cursor-pointer text-sm">{summary}</summary>
      <div className="mt-2 flex flex-col gap-1">{children}</div>
    </details>
  );
}

export function Heading({ children }: { children: ReactNode }) {
  return <h3 className="mt-2 text-base font-semibold">{children}</h3>;
}

export function Terms({ terms, onGoToPage }: { terms: Term[]; onGoToPage: GoToPage }) {
  if (terms.length === 0) return null;
  return (
    <section className="flex flex-col gap-2">
      <Heading>Termene menționate în document</Heading>
      <p className="text-neutral-600">
        Termenele depind de data primirii sau comunicării. Data emiterii nu stabilește aici o scadență calendaristică.
      </p>
      {terms.map((t) => (
        <details key={t.label} open className="rounded-ui border bg-white px-3 py-2">
          <summary className="cursor-pointer font-medium">{t.label}</summary>
          <p className="mt-1 whitespace-pre-line">{t.text}</p>
          <PageLink page={t.page} onGoToPage={onGoToPage} />
        </details>
      ))}
    </section>
  );
}

/** The amounts summed per IBAN, in order of first appearance. */
export function AmountsByAccount({ items }: { items: { iban: string; amount: number }[] }) {
  const sums = new Map<string, number>();
  for (const { iban, amount } of items) sums.set(iban, (sums.get(iban) ?? 0) + amount);
  if (sums.size === 0) return null;
  return (
    <section className="flex flex-col gap-2">
      <Heading>Sume pe conturile din document</Heading>
      <div className="grid gap-2 [grid-template-columns:repeat(auto-fill,minmax(260px,1fr))]">
        {[...sums].map(([iban, sum]) => (
          <div key={iban} className="flex items-center justify-between gap-2 rounded-ui border bg-white px-3 py-2" data-testid="account-sum">
            <span className="font-mono text-xs">{iban}</span>
            <Money value={sum} className="font-semibold" />
          </div>
        ))}
      </div>
    </section>
  );
}
