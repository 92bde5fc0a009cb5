import { DropdownMenu } from 'radix-ui';
import type { ReactNode } from 'react';
import { useUniqueMonths, useUniqueTypes } from '../cache/queries';
import { ChevronDownIcon, SearchIcon } from '../components/icons';
import { monthLabel, periodLabel, type Period } from '../lib/format';

const itemClass =
  'flex cursor-default items-center rounded-[6px] px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-foreground/10 data-[state=checked]:font-semibold';
const labelClass = 'px-2 py-1.5 text-xs font-semibold text-foreground/70';

function Menu({ label, active, trigger, children }: { label: string; active: boolean; trigger: string; children: ReactNode }) {
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          aria-label={`${label}: ${trigger}`}
          className={`inline-flex h-8 max-w-40 shrink-0 items-center gap-1 rounded-ui border px-2.5 text-sm ${
            active ? 'border-foreground/40 bg-foreground/10 font-medium' : 'border-border bg-surface hover:bg-foreground/5'
          }`}
        >
          <span className="truncate">{trigger}</span>
          <ChevronDownIcon size={14} />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={4} className="z-50 max-h-[60vh] min-w-[200px] overflow-y-auto rounded-ui border border-border bg-surface p-1 shadow-lg">
          {children}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export function FilterBar({
  query,
  onQuery,
  type,
  onType,
  period,
  onPeriod,
}: {
  query: string;
  onQuery: (q: string) => void;
  type: string;
  onType: (t: string) => void;
  period: Period;
  onPeriod: (p: Period) => void;
}) {
  const { data: types = [] } = useUniqueTypes();
  const { data: months = [] } = useUniqueMonths();
  return (
    <div className="flex items-center gap-2 border-b border-border px-4 pb-3">
      <label className="relative min-w-0 flex-1">
        <span className="sr-only">Caută mesaje</span>
        <SearchIcon size={14} className="pointer-events-none absolute top-1/2 left-2.5 -translate-y-1/2 text-foreground/50" />
        <input
          type="search"
          placeholder="Caută mesaje..."
          value={query}
          onChange={(e) => onQuery(e.target.value)}
          className="h-8 w-full rounded-ui border border-border bg-surface pr-2 pl-8 text-sm placeholder:text-foreground/45"
        />
      </label>
      <Menu label="Tip" active={type !== ''} trigger={type || 'Tip'}>
        <DropdownMenu.Label className={labelClass}>Filtrare după tip</DropdownMenu.Label>
        <DropdownMenu.RadioGroup value={type} onValueChange={onType}>
          <DropdownMenu.RadioItem value="" className={itemClass}>
            Toate tipurile
          </DropdownMenu.RadioItem>
          {types.map((t) => (
            <DropdownMenu.RadioItem key={t} value={t} className={itemClass}>
              {t}
            </DropdownMenu.RadioItem>
          ))}
        </DropdownMenu.RadioGroup>
      </Menu>
      <Menu label="Perioadă" active={period !== 'all'} trigger={periodLabel(period)}>
        <DropdownMenu.Label className={labelClass}>Filtrare după perioadă</DropdownMenu.Label>
        <DropdownMenu.RadioGroup value={period} onValueChange={onPeriod}>
          {(['all', 'today', 'week', 'month', 'year'] as const).map((p) => (
            <DropdownMenu.RadioItem key={p} value={p} className={itemClass}>
              {periodLabel(p)}
            </DropdownMenu.RadioItem>
          ))}
          {months.length > 0 && (
            <>
              <DropdownMenu.Separator className="my-1 h-px bg-border" />
              <DropdownMenu.Label className={labelClass}>Selectează luna</DropdownMenu.Label>
              {months.map((m) => (
                <DropdownMenu.RadioItem key={m} value={m} className={itemClass}>
                  {monthLabel(m)}
                </DropdownMenu.RadioItem>
              ))}
            </>
          )}
        </DropdownMenu.RadioGroup>
      </Menu>
    </div>
  );
}
