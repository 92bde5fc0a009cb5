// The virtualised message list: only the rows in view (and ten beyond each
// edge) are in the document, so 100,000 messages scroll like ten. The list
// has room for the whole answer once its size is known, and draws an empty
// placeholder for each row not read yet; the screen is told which rows are
// drawn, and reads the ones missing.
import { useVirtualizer } from '@tanstack/react-virtual';
import type { MessageInfo } from '../native/types';
import { type ReactNode, useEffect, useLayoutEffect, useRef } from 'react';
import { CloudIcon } from '../components/icons';
import { displayName, formatDateTime } from '../lib/format';
import { isSynced, messageKey } from './filters';
import type { Rows } from './rows';
import { MessageTypeIcon } from './TypeIcon';

const ROW_HEIGHT = 83;

// The row at the top of the view, where the view's top is within it, and the
// list it belongs to.
interface Anchor {
  search: string;
  rows: Rows;
  key: string;
  index: number;
  within: number;
}

export function MessageList({
  rows,
  search,
  labels,
  selected,
  onSelect,
  onDrawn,
  footer,
}: {
  rows: Rows;
  /** Names the search the rows answer; another search starts at the top. */
  search: string;
  labels: Map<string, string>;
  selected: string;
  onSelect: (m: MessageInfo) => void;
  /** Told the first and last rows drawn, again whenever the rows change. */
  onDrawn?: (first: number, last: number) => void;
  /** Shown below the last row (more rows loading, or why they did not). */
  footer?: ReactNode;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const anchor = useRef<Anchor | null>(null);
  // Rows are all alike (one line each, cut short), so sizes are kept by
  // position: a new list reuses them and the layout of 100,000 rows is not
  // redone for every render. React still keys each row by its message.
  // eslint-disable-next-line react-hooks/incompatible-library -- only says the React Compiler would skip this component; the build does not use the compiler
  const virtual = useVirtualizer({
    count: rows.size,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 10,
  });
  const drawn = virtual.getVirtualItems();
  const firstDrawn = drawn.length > 0 ? drawn[0].index : -1;
  const lastDrawn = drawn.length > 0 ? drawn[drawn.length - 1].index : -1;

  useEffect(() => {
    if (onDrawn && lastDrawn >= 0) onDrawn(firstDrawn, lastDrawn);
  }, [onDrawn, firstDrawn, lastDrawn, rows]);

  // The user's place survives a refresh: when the rows change under the same
  // search (new messages on top, pages asked again), the row that was at the
  // top of the view stays there. At the very top the view stays at the top,
  // so new messages show. Another search starts at the top.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const prev = anchor.current;
    if (prev && prev.search !== search) {
      el.scrollTop = 0;
      anchor.current = { search, rows, key: '', index: -1, within: 0 };
      return;
    }
    if (prev && prev.rows !== rows && el.scrollTop > 0 && prev.key !== '') {
      const atPlace = rows.at(prev.index);
      const index = atPlace && messageKey(atPlace) === prev.key ? prev.index : rows.indexOf(prev.key);
      if (index >= 0 && index !== prev.index) {
        const start = virtual.measurementsCache[index]?.start ?? index * ROW_HEIGHT;
        el.scrollTop = start + prev.within;
        anchor.current = { ...prev, rows, index };
        return;
      }
    }
    const top = el.scrollTop;
    const first = drawn.find((item) => item.end > top);
    const m = first ? rows.at(first.index) : undefined;
    anchor.current =
      first && m
        ? { search, rows, key: messageKey(m), index: first.index, within: top - first.start }
        : { search, rows, key: '', index: -1, within: 0 };
  });

  return (
    <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto" data-testid="message-list">
      <ul role="listbox" aria-label="Mesaje" className="relative w-full" style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((row) => {
          const m = rows.at(row.index);
          // A row not read yet: an empty shape of a row, for the eye only.
          if (!m)
            return (
              <li
                key={`row-${row.index}`}
                aria-hidden="true"
                data-testid="row-placeholder"
                className="absolute top-0 left-0 flex w-full gap-3 border-b border-border px-4 py-3"
                style={{ height: ROW_HEIGHT, transform: `translateY(${row.start}px)` }}
              >
                <div className="size-5 shrink-0 rounded bg-foreground/[0.06]" />
                <div className="flex min-w-0 flex-1 flex-col gap-2 pt-0.5">
                  <div className="h-3.5 w-2/5 rounded bg-foreground/[0.06]" />
                  <div className="h-3.5 w-4/5 rounded bg-foreground/[0.05]" />
                  <div className="h-3 w-3/5 rounded bg-foreground/[0.04]" />
                </div>
              </li>
            );
          const key = messageKey(m);
          const active = key === selected;
          const synced = isSynced(m);
          return (
            <li
              key={key}
              ref={virtual.measureElement}
              data-index={row.index}
              role="option"
              aria-selected={active}
              tabIndex={active || (!selected && row.index === 0) ? 0 : -1}
              onClick={() => onSelect(m)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  onSelect(m);
                } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                  e.preventDefault();
                  const next = row.index + (e.key === 'ArrowDown' ? 1 : -1);
                  if (next < 0 || next >= rows.size) return;
                  const to = rows.at(next);
                  if (to) onSelect(to);
                  virtual.scrollToIndex(next);
                  requestAnimationFrame(() =>
                    scroller.current?.querySelector<HTMLElement>(`[data-index="${next}"]`)?.focus(),
                  );
                }
              }}
              className={`absolute top-0 left-0 flex w-full cursor-default gap-3 border-b border-border px-4 py-3 outline-offset-[-2px] ${
                active ? 'bg-foreground/[0.08]' : 'hover:bg-foreground/[0.04]'
              }`}
              style={{ transform: `translateY(${row.start}px)` }}
            >
              <div className="flex shrink-0 flex-col items-center gap-1.5 pt-0.5 text-foreground/70">
                <MessageTypeIcon type={m.type} />
                <span
                  title={synced ? 'Sincronizat în ZARN Cloud' : 'Nesincronizat în ZARN Cloud'}
                  className={synced ? 'text-success-text' : 'text-foreground/25'}
                >
                  <CloudIcon size={14} />
                </span>
              </div>
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm font-medium">{m.type || 'Document'}</div>
                <div className="truncate text-sm text-foreground/75">{m.details}</div>
                <div className="mt-0.5 flex justify-between gap-2 text-xs text-foreground/70">
                  <span className="truncate">{displayName(labels.get(m.cif), m.cif)}</span>
                  <span className="shrink-0 tabular-nums">{formatDateTime(m.created_at_iso)}</span>
                </div>
              </div>
            </li>
          );
        })}
      </ul>
      {footer}
    </div>
  );
}
