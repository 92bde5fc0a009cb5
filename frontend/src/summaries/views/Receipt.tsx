import type { ReceiptReport } from '../types';
import { FieldList, Heading } from './shared';

const BANNERS = {
  success: { className: 'border-green-300 bg-green-50 text-green-900', icon: '✓' },
  error: { className: 'border-red-300 bg-red-50 text-red-900', icon: '!' },
  unknown: { className: 'border-border bg-white', icon: '' },
} as const;

export function ReceiptBody({ report }: { report: ReceiptReport }) {
  const banner = BANNERS[report.status];
  return (
    <>
      <div className={`flex items-center gap-3 rounded-ui border px-4 py-3 ${banner.className}`} data-status={report.status}>
        {banner.icon && (
          <span aria-hidden className="flex size-8 items-center justify-center rounded-full border-2 border-current text-lg font-bold">
            {banner.icon}
          </span>
        )}
        <div>
          <div className="text-xs uppercase tracking-wide opacity-80">Rezultatul validării</div>
          <div className="text-xl font-semibold">{report.statusText}</div>
        </div>
      </div>
      <FieldList fields={report.fields} />
      {report.messages.length > 0 && (
        <section>
          <Heading>Mesajul din recipisă</Heading>
          {report.messages.map((m, i) => (
            <p key={i} className="mt-1">
              {m}
            </p>
          ))}
        </section>
      )}
      {report.kind === 'treasury-receipt' && (
        <p className="text-neutral-600">
          Recipisa confirmă rezultatul validării ordinului de plată. Soldurile și mișcările se regăsesc în extrasul de cont.
        </p>
      )}
    </>
  );
}
