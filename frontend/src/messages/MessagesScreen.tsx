// The archive: filters, the virtualised list and the selected message's
// document. Typing never waits for the list: the query runs on a deferred
// copy of the filters, and the last list stays on screen until the next one.
import { useQueryClient } from '@tanstack/react-query';
import { useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { keys } from '../cache/keys';
import { useCompanies, useDevices, useHasEnabledSoftCerts, useMessages } from '../cache/queries';
import { Spinner } from '../components/Spinner';
import { RefreshIcon, TokenIcon } from '../components/icons';
import { Button } from '../components/ui';
import { usePollRunning } from '../hooks/usePollRunning';
import { periodRange, type Period } from '../lib/format';
import { SpvService } from '../native/services';
import type { MessageInfo } from '../native/types';
import { DetailPane } from './DetailPane';
import { FilterBar } from './FilterBar';
import { messageKey } from './filters';
import { MessageList } from './MessageList';
import { loadPdfJs } from './pdf';

// One empty list for every render without data, so memos over it keep.
const NO_MESSAGES: MessageInfo[] = [];

export function MessagesScreen() {
  const [params] = useSearchParams();
  const cif = params.get('cif') ?? '';
  const [query, setQuery] = useState('');
  const [type, setType] = useState('');
  const [period, setPeriod] = useState<Period>('all');
  const [selected, setSelected] = useState('');
  const filters = useDeferredValue(useMemo(() => ({ query, type, period, cif }), [query, type, period, cif]));
  const { from, to } = useMemo(() => periodRange(filters.period), [filters.period]);
  const messagesQ = useMessages(filters.query, filters.cif, filters.type, from, to);
  const devices = useDevices();
  const softCerts = useHasEnabledSoftCerts();
  const { data: companies = [] } = useCompanies();
  const pollRunning = usePollRunning();
  const client = useQueryClient();
  const [fetchingMax, setFetchingMax] = useState(false);
  const [syncing, setSyncing] = useState(false);

  // The document viewer's engine loads while the list is fetched and looked
  // at: its module and worker compile mostly off the page's thread, and the
  // first list of a large archive takes longer than they do.
  useEffect(() => {
    const start = () => void loadPdfJs().catch((e) => console.warn('pdf.js', e));
    if (typeof window.requestIdleCallback !== 'function') {
      const t = setTimeout(start, 0);
      return () => clearTimeout(t);
    }
    const id = window.requestIdleCallback(start, { timeout: 500 });
    return () => window.cancelIdleCallback(id);
  }, []);

  // The poller waits for this before its first automatic poll. The first
  // list is in once it was fetched, or narrowed from a list the cache held.
  const readySent = useRef(false);
  const firstListIn = messagesQ.isFetched || (messagesQ.isSuccess && !messagesQ.isPlaceholderData);
  useEffect(() => {
    if (readySent.current || !firstListIn) return;
    readySent.current = true;
    SpvService.NotifyFrontendReady().catch((e) => console.warn('NotifyFrontendReady', e));
  }, [firstListIn]);

  const messages = messagesQ.data ?? NO_MESSAGES;
  const labels = useMemo(() => new Map(companies.map((c) => [c.cif, c.label])), [companies]);
  const current = useMemo(() => (selected ? (messages.find((m) => messageKey(m) === selected) ?? null) : null), [messages, selected]);

  const noSources =
    !messagesQ.isLoading &&
    messages.length === 0 &&
    (devices.data?.length ?? 0) === 0 &&
    !softCerts.data &&
    !devices.isLoading &&
    !softCerts.isLoading;
  if (noSources)
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">
        <TokenIcon size={40} className="text-foreground/50" />
        <h1 className="text-lg font-semibold">Configurați autentificarea</h1>
        <p className="max-w-md text-sm text-foreground/70">
          Conectați un token USB sau activați un certificat software din Setări → Dispozitive pentru a vă autentifica la ANAF SPV.
        </p>
      </div>
    );

  const syncAll = async () => {
    setSyncing(true);
    try {
      await SpvService.SyncAll();
      void client.invalidateQueries({ queryKey: keys.lastPollTime });
    } catch (e) {
      console.error('SyncAll failed', e);
    } finally {
      setSyncing(false);
    }
  };
  const fetchMax = async () => {
    setFetchingMax(true);
    try {
      await SpvService.FetchMaxCIF(cif);
      void client.invalidateQueries({ queryKey: keys.lastPollTime });
    } catch (e) {
      console.error('FetchMaxCIF failed', e);
    } finally {
      setFetchingMax(false);
    }
  };

  return (
    <div className="flex h-full">
      <section className="flex w-[420px] shrink-0 flex-col border-r border-border" aria-label="Listă mesaje">
        <header className="flex items-center gap-2 px-4 pb-3">
          <h1 className="flex-1 text-lg font-semibold">Mesaje</h1>
          {cif && (
            <Button
              variant="dashed"
              size="sm"
              title="Cere din nou de la ANAF mesajele ultimelor 60 de zile pentru firma selectată"
              disabled={pollRunning || fetchingMax}
              onClick={() => void fetchMax()}
            >
              60 de zile
            </Button>
          )}
          <Button size="sm" disabled={pollRunning || syncing} onClick={() => void syncAll()}>
            <RefreshIcon size={14} className={pollRunning ? 'animate-spin' : ''} />
            {pollRunning ? 'Se verifică...' : 'Verifică acum'}
          </Button>
        </header>
        <FilterBar query={query} onQuery={setQuery} type={type} onType={setType} period={period} onPeriod={setPeriod} />
        {messagesQ.isLoading ? (
          <div className="flex flex-1 items-start justify-center pt-16">
            <Spinner size={20} />
          </div>
        ) : messages.length === 0 ? (
          <p className="p-8 text-center text-sm text-foreground/70">Nu s-au găsit mesaje</p>
        ) : (
          <MessageList messages={messages} labels={labels} selected={selected} onSelect={setSelected} />
        )}
      </section>
      <section className="min-w-0 flex-1" aria-label="Document">
        <DetailPane message={current} label={current ? (labels.get(current.cif) ?? '') : ''} />
      </section>
    </div>
  );
}
