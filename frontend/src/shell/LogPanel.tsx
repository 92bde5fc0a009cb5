// The application log, live from "log:entry", while debug logging is on.
import { useDeferredValue, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useDebugLogging } from '../cache/queries';
import { ArrowDownIcon, CloseIcon, LogIcon, MaximizeIcon, MinimizeIcon, TrashIcon } from '../components/icons';
import { TextInput } from '../components/ui';
import { onEvent } from '../native/bridge';
import type { LogEntry } from '../native/types';

export const LOG_LIMIT = 500;
const FOLLOW_PX = 40;

/** The entries kept while the layout is mounted, oldest first, at most 500. */
export class LogStore {
  private entries: LogEntry[] = [];
  private listeners = new Set<() => void>();
  add = (e: LogEntry) => {
    const next = this.entries.length >= LOG_LIMIT ? this.entries.slice(this.entries.length - LOG_LIMIT + 1) : this.entries.slice();
    next.push(e);
    this.entries = next;
    this.listeners.forEach((l) => l());
  };
  clear = () => {
    this.entries = [];
    this.listeners.forEach((l) => l());
  };
  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  getSnapshot = () => this.entries;
}

export function matchesLogFilter(e: LogEntry, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  if (!f) return true;
  return [e.message, e.tag, e.level].some((s) => String(s ?? '').toLowerCase().includes(f));
}

const levelTone: Record<string, string> = {
  info: 'bg-foreground/10 text-foreground/70',
  warn: 'bg-yellow-400/25 text-warning-text',
  error: 'bg-destructive/20 text-danger-text',
};

export function LogPanel() {
  const [store] = useState(() => new LogStore());
  useEffect(() => onEvent('log:entry', (e) => e && store.add(e)), [store]);
  const { data: enabled } = useDebugLogging();
  if (!enabled) return null;
  return <LogPanelView store={store} />;
}

function LogPanelView({ store }: { store: LogStore }) {
  const entries = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const [open, setOpen] = useState(false);
  const [full, setFull] = useState(false);
  const [filter, setFilter] = useState('');
  const deferredFilter = useDeferredValue(filter);
  const [following, setFollowing] = useState(true);
  const body = useRef<HTMLDivElement>(null);
  const shown = entries.filter((e) => matchesLogFilter(e, deferredFilter));

  useLayoutEffect(() => {
    if (following && body.current) body.current.scrollTop = body.current.scrollHeight;
  }, [shown.length, following, open, full]);

  if (!open)
    return (
      <button
        type="button"
        title="Deschide jurnalul"
        onClick={() => setOpen(true)}
        className="absolute right-4 bottom-4 z-30 flex h-9 w-9 items-center justify-center rounded-full border border-border bg-surface shadow-md hover:bg-foreground/5"
      >
        <LogIcon />
        <span className="sr-only">Deschide jurnalul</span>
        {entries.length > 0 && (
          <span className="absolute -top-1 -right-1 min-w-5 rounded-full bg-destructive-strong px-1 text-center text-[10px] leading-5 font-semibold text-white">
            {entries.length > 99 ? '99+' : entries.length}
          </span>
        )}
      </button>
    );

  const iconBtn = 'rounded-ui p-1.5 text-foreground/70 hover:bg-foreground/10 hover:text-foreground';
  return (
    <section
      aria-label="Jurnal"
      className={`z-30 flex flex-col border border-border bg-surface shadow-xl ${
        full ? 'fixed inset-0' : 'absolute right-4 bottom-4 h-[320px] w-[560px] max-w-[calc(100%-2rem)] rounded-ui'
      }`}
    >
      <header className="flex items-center gap-2 border-b border-border px-3 py-2">
        <h2 className="text-sm font-semibold">Jurnal</h2>
        <TextInput
          aria-label="Filtrare jurnal"
          placeholder="Filtrare..."
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          className="h-7 max-w-56 text-xs"
        />
        <div className="ml-auto flex items-center gap-0.5">
          {!following && (
            <button type="button" className={iconBtn} title="Derulează în jos" aria-label="Derulează în jos" onClick={() => setFollowing(true)}>
              <ArrowDownIcon />
            </button>
          )}
          <button type="button" className={iconBtn} title="Șterge" aria-label="Șterge" onClick={store.clear}>
            <TrashIcon />
          </button>
          <button
            type="button"
            className={iconBtn}
            title={full ? 'Ieșire ecran complet' : 'Ecran complet'}
            aria-label={full ? 'Ieșire ecran complet' : 'Ecran complet'}
            onClick={() => setFull(!full)}
          >
            {full ? <MinimizeIcon /> : <MaximizeIcon />}
          </button>
          <button
            type="button"
            className={iconBtn}
            title="Închide"
            aria-label="Închide"
            onClick={() => {
              setOpen(false);
              setFull(false);
            }}
          >
            <CloseIcon />
          </button>
        </div>
      </header>
      <div
        ref={body}
        tabIndex={0}
        aria-label="Intrări jurnal"
        className="min-h-0 flex-1 overflow-y-auto px-3 py-2 font-mono text-xs"
        onScroll={(e) => {
          const el = e.currentTarget;
          setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX);
        }}
      >
        {entries.length === 0 ? (
          <p className="text-foreground/70">Se așteaptă intrări în jurnal...</p>
        ) : shown.length === 0 ? (
          <p className="text-foreground/70">Nicio intrare nu corespunde filtrului.</p>
        ) : (
          shown.map((e, i) => (
            <div key={i} className="flex items-start gap-2 py-0.5" data-log-level={e.level}>
              <span className="shrink-0 text-foreground/70">{e.time}</span>
              <span className={`shrink-0 rounded px-1 uppercase ${levelTone[e.level] ?? levelTone.info}`}>{e.level}</span>
              <span className="shrink-0 font-semibold">{e.tag}</span>
              <span className="break-all whitespace-pre-wrap">{e.message}</span>
            </div>
          ))
        )}
      </div>
    </section>
  );
}
