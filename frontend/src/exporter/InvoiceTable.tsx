import { useVirtualizer } from '@tanstack/react-virtual';
import { useRef } from 'react';
import { Checkbox } from '../components/ui';
import type { InvoiceSummary } from '../native/types';

const cols = 'grid grid-cols-[28px_minmax(0,2.2fr)_minmax(0,1fr)_96px_minmax(0,1.2fr)_minmax(0,1fr)] items-center gap-3 px-3';

export function InvoiceTable({
  invoices,
  selected,
  onToggle,
  onToggleListed,
  searching,
}: {
  invoices: InvoiceSummary[];
  selected: ReadonlySet<string>;
  onToggle: (key: string) => void;
  onToggleListed: () => void;
  searching: boolean;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  // eslint-disable-next-line react-hooks/incompatible-library -- only says the React Compiler would skip this component; the build does not use the compiler
  const virtual = useVirtualizer({
    count: invoices.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 37,
    overscan: 12,
    getItemKey: (i) => invoices[i].key,
  });
  const selectedListed = invoices.filter((i) => selected.has(i.key)).length;
  const headerState = invoices.length > 0 && selectedListed === invoices.length ? true : selectedListed > 0 ? 'indeterminate' : false;
  const headerTitle = searching ? 'Selectează rezultatele căutării' : 'Selectează toate facturile';

  return (
    <div role="table" aria-label="Facturi" className="flex min-h-0 flex-1 flex-col rounded-ui border border-border bg-surface">
      <div role="row" className={`${cols} h-9 shrink-0 border-b border-border text-xs font-semibold text-foreground/70`}>
        <span role="columnheader" className="flex">
          <Checkbox checked={headerState} onCheckedChange={onToggleListed} label={headerTitle} title={headerTitle} />
        </span>
        <span role="columnheader">Furnizor</span>
        <span role="columnheader">Număr</span>
        <span role="columnheader">Data</span>
        <span role="columnheader" className="text-right">
          Total cu TVA
        </span>
        <span role="columnheader">Încasare</span>
      </div>
      {invoices.length === 0 ? (
        <p className="p-6 text-center text-sm text-foreground/70">Nicio factură nu corespunde căutării.</p>
      ) : (
        <div ref={scroller} role="rowgroup" className="min-h-0 flex-1 overflow-y-auto" data-testid="invoice-list">
          <div className="relative w-full" style={{ height: virtual.getTotalSize() }}>
            {virtual.getVirtualItems().map((row) => {
              const inv = invoices[row.index];
              const on = selected.has(inv.key);
              return (
                <div
                  key={row.key}
                  ref={virtual.measureElement}
                  data-index={row.index}
                  role="row"
                  className={`${cols} absolute top-0 left-0 w-full border-b border-border py-1.5 text-sm ${on ? '' : 'text-foreground/70'}`}
                  style={{ transform: `translateY(${row.start}px)` }}
                >
                  <span role="cell" className="flex">
                    <Checkbox checked={on} onCheckedChange={() => onToggle(inv.key)} label={`Factura ${inv.numar}`} />
                  </span>
                  <span role="cell" className="min-w-0">
                    <span className="block truncate">{inv.furnizor || '—'}</span>
                    <span className="block truncate font-mono text-[11px] text-foreground/70">{inv.furnizorCif}</span>
                  </span>
                  <span role="cell" className="truncate font-mono text-xs">
                    {inv.numar}
                  </span>
                  <span role="cell" className="text-xs tabular-nums">
                    {inv.data}
                  </span>
                  <span role="cell" className="text-right tabular-nums">
                    <span className="block">
                      {inv.total} {inv.moneda}
                    </span>
                    {inv.paid ? (
                      <span className="block text-[11px] text-success-text">achitat</span>
                    ) : inv.payable && inv.payable !== inv.total ? (
                      <span className="block text-[11px] text-foreground/70">rest {inv.payable}</span>
                    ) : null}
                  </span>
                  <span role="cell" className="flex min-w-0 items-center gap-1.5">
                    {inv.storno && <span className="rounded-full bg-foreground/10 px-1.5 text-[11px]">storno</span>}
                    {inv.paid &&
                      (inv.contIncasare ? (
                        <span title="Contul pe care va intra încasarea" className="truncate font-mono text-xs">
                          {inv.contIncasare}
                        </span>
                      ) : (
                        <span title="Nicio regulă de încasare nu se potrivește" className="text-foreground/50">
                          —
                        </span>
                      ))}
                  </span>
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
