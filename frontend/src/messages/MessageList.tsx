// The virtualised message list: only the rows in view (and ten beyond each
// edge) are in the document, so 100,000 messages scroll like ten. The rows
// come a page at a time: drawing near the end of those held asks for more.
import { useVirtualizer } from '@tanstack/react-virtual';
import { type ReactNode, useEffect, useLayoutEffect, useRef } from 'react';
import { CloudIcon } from '../components/icons';
import { displayName, formatDateTime } from '../lib/format';
import type { MessageInfo } from '../native/types';
import { isSynced, messageKey } from './filters';
import { MessageTypeIcon } from './TypeIcon';

// Drawing a row this close to the last one held asks for the next page.
const NEAR_END_ROWS = 50;

// The row at the top of the view, where the view's top is within it, and the
// list it belongs to.
interface Anchor {
  search: string;
  messages: MessageInfo[];
  key: string;
  index: number;
  within: number;
}

export function MessageList({
  messages,
  search,
  labels,
  selected,
  onSelect,
  onNearEnd,
  footer,
}: {
  messages: MessageInfo[];
  /** Names the search the rows answer; another search starts at the top. */
  search: string;
  labels: Map<string, string>;
  selected: string;
  onSelect: (key: string) => void;
  /** Called when the rows drawn come near the last one held. */
  onNearEnd?: () => void;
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
    count: messages.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 83,
    overscan: 10,
  });
  const drawn = virtual.getVirtualItems();
  const lastDrawn = drawn.length > 0 ? drawn[drawn.length - 1].index : -1;

  useEffect(() => {
    if (onNearEnd && lastDrawn >= 0 && lastDrawn >= messages.length - NEAR_END_ROWS) onNearEnd();
  }, [onNearEnd, lastDrawn, messages.length]);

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
      anchor.current = { search, messages, key: '', index: -1, within: 0 };
      return;
    }
    if (prev && prev.messages !== messages && el.scrollTop > 0) {
      const index =
        prev.index < messages.length && messageKey(messages[prev.index]) === prev.key
          ? prev.index
          : messages.findIndex((m) => messageKey(m) === prev.key);
      if (index >= 0 && index !== prev.index) {
        const start = virtual.measurementsCache[index]?.start ?? index * 83;
        el.scrollTop = start + prev.within;
        anchor.current = { ...prev, messages, index };
        return;
      }
    }
    const top = el.scrollTop;
    const first = drawn.find((item) => item.end > top);
    anchor.current =
      first && first.index < messages.length
        ? { search, messages, key: messageKey(messages[first.index]), index: first.index, within: top - first.start }
        : { search, messages, key: '', index: -1, within: 0 };
  });

  return (
    <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto" data-testid="message-list">
      <ul role="listbox" aria-label="Mesaje" className="relative w-full" style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((row) => {
          const m = messages[row.index];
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
              onClick={() => onSelect(key)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  onSelect(key);
                } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                  e.preventDefault();
                  const next = row.index + (e.key === 'ArrowDown' ? 1 : -1);
                  if (next < 0 || next >= messages.length) return;
                  onSelect(messageKey(messages[next]));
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
