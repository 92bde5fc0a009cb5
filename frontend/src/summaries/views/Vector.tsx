import { normalise } from '../text';
import type { FiscalVectorReport, Registration } from '../types';
import { frequency, taxName } from './format';
import { Collapsed, type GoToPage, Heading, PageLink } from './shared';

function CalendarIcon() {
  return (
    <svg aria-hidden viewBox="0 0 16 16" className="size-4 text-neutral-600" fill="none" stroke="currentColor" strokeWidth="1.5">
      <rect x="2" y="3" width="12" height="11" rx="1.5" />
      <path d="M2 6.5h12M5.5 1.5v3M10.5 1.5v3" />
    </svg>
  );
}

function Badge({ text }: { text: string }) {
  return <span className="rounded-full border bg-neutral-50 px-2 py-0.5 text-xs">{text}</span>;
}

function Row({ r, badge, onGoToPage }: { r: Registration; badge: boolean; onGoToPage: GoToPage }) {
  return (
    <li className="flex items-center justify-between gap-3 rounded-ui border bg-white px-3 py-2" data-testid="registration">
      <div>
        <div className="font-medium" title={r.name}>
          {taxName(r.name)}
        </div>
        <div className="text-xs text-neutral-600">
          Valabil de la {r.start}
          {r.end && ` până la ${r.end}`}
          <span className="ml-2">· Cod ANAF {r.code}</span>
        </div>
      </div>
      <div className="flex items-center gap-2">
        {badge && <Badge text={frequency(r.frequency)?.title ?? r.frequency} />}
        <PageLink page={r.page} onGoToPage={onGoToPage} />
      </div>
    </li>
  );
}

export function VectorBody({ report, onGoToPage }: { report: FiscalVectorReport; onGoToPage: GoToPage }) {
  const active = report.registrations.filter((r) => r.status === 'active');
  const future = report.registrations.filter((r) => r.status === 'future');
  const ended = report.registrations.filter((r) => r.status === 'ended');
  const groups = new Map<string, Registration[]>();
  for (const r of active) {
    const key = normalise(r.frequency);
    groups.set(key, [...(groups.get(key) ?? []), r]);
  }
  // Known frequencies in their fixed order, then the others as they appear.
  const ordered = [...groups].sort(
    ([a], [b]) => (frequency(a)?.order ?? Number.MAX_SAFE_INTEGER) - (frequency(b)?.order ?? Number.MAX_SAFE_INTEGER),
  );
  return (
    <>
      <div className="flex flex-wrap items-center justify-between gap-2 rounded-ui border bg-white px-3 py-2">
        <span>
          Situația ANAF la <strong>{report.date}</strong>
        </span>
        <span>
          {active.length} {active.length === 1 ? 'înregistrare valabilă' : 'înregistrări valabile'}
        </span>
      </div>
      <Heading>Periodicitate fiscală</Heading>
      {ordered.length === 0 && <p className="text-neutral-600">Nu sunt înregistrări valabile la data documentului.</p>}
      {ordered.map(([key, rows]) => {
        const f = frequency(key);
        return (
          <section key={key} className="flex flex-col gap-2" data-testid="frequency-group">
            <div className="flex items-center gap-2">
              <CalendarIcon />
              <span className="font-semibold">{f?.title ?? rows[0].frequency}</span>
              {f && <span className="text-neutral-600">{f.detail}</span>}
              <Badge text={String(rows.length)} />
            </div>
            <ul className="flex flex-col gap-2">
              {rows.map((r) => (
                <Row key={`${r.code}-${r.start}`} r={r} badge={false} onGoToPage={onGoToPage} />
              ))}
            </ul>
          </section>
        );
      })}
      <p className="text-neutral-600">
        Datele „valabil de la / până la” se referă la înregistrarea în evidența ANAF. PDF-ul nu precizează zilele-limită de
        depunere a declarațiilor.
      </p>
      {future.length > 0 && (
        <section className="flex flex-col gap-2">
          <Heading>Înregistrări viitoare</Heading>
          <ul className="flex flex-col gap-2">
            {future.map((r) => (
              <Row key={`${r.code}-${r.start}`} r={r} badge onGoToPage={onGoToPage} />
            ))}
          </ul>
        </section>
      )}
      {ended.length > 0 && (
        <Collapsed summary={`Istoric · ${ended.length} înregistrări încheiate`}>
          <ul className="flex flex-col gap-2">
            {ended.map((r) => (
              <Row key={`${r.code}-${r.start}`} r={r} badge onGoToPage={onGoToPage} />
            ))}
          </ul>
        </Collapsed>
      )}
    </>
  );
}
