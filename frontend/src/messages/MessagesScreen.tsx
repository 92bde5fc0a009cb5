// The archive: filters, the virtualised list and the selected message's
// document. Typing never waits for the list: the query runs on a deferred
// copy of the filters, and the last list stays on screen until the next one.
// The list comes a page at a time: the next as the user scrolls near the end
// of the rows held, or, after a jump far down, the page at the row in view.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { keys } from '../cache/keys';
import { FAR_PAGE_ROWS, HEAD_MAX_ROWS, heldRows, NEXT_PAGE_ROWS, useCompanies, useDevices, useFarPages, useHasEnabledSoftCerts, useMessageCount, useMessages } from '../cache/queries';
import { Spinner } from '../components/Spinner';
import { RefreshIcon, TokenIcon } from '../components/icons';
import { Button } from '../components/ui';
import { usePollRunning } from '../hooks/usePollRunning';
import { messageCount, periodRange, type Period } from '../lib/format';
import { SpvService } from '../native/services';
import type { MessageInfo } from '../native/types';
import { DetailPane } from './DetailPane';
import { FilterBar } from './FilterBar';
import { messageKey } from './filters';
import { MessageList } from './MessageList';
import { makeRows, nextRead } from './rows';
import { loadPdfJs } from './pdf';

const NO_BLOCKS: [] = [];
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function MessagesScreen() {
  const [params] = useSearchParams();
  const cif = params.get('cif') ?? '';
  const [query, setQuery] = useState('');
  const [type, setType] = useState('');
  const [period, setPeriod] = useState<Period>('all');
  const [selectedMessage, setSelectedMessage] = useState<MessageInfo | null>(null);
  const selected = selectedMessage ? messageKey(selectedMessage) : '';
  const filters = useDeferredValue(useMemo(() => ({ query, type, period, cif }), [query, type, period, cif]));
  const { from, to } = useMemo(() => periodRange(filters.period), [filters.period]);
  const search = useMemo(() => ({ query: filters.query, cif: filters.cif, type: filters.type, from, to }), [filters, from, to]);
  const messagesQ = useMessages(search.query, search.cif, search.type, search.from, search.to);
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

  const messages = useMemo(() => heldRows(messagesQ.data), [messagesQ.data]);
  const pages = messagesQ.data?.pages;
  const count = useMessageCount(
    search,
    messagesQ.isPlaceholderData ? undefined : pages?.[0],
    pages?.length ?? 0,
    messagesQ.dataUpdatedAt,
  );
  const { hasNextPage, isFetching, isFetchNextPageError, isPlaceholderData, fetchNextPage } = messagesQ;
  const far = useFarPages(search, messagesQ.dataUpdatedAt, isPlaceholderData ? 0 : (pages?.length ?? 0));
  const farBlocks = isPlaceholderData ? NO_BLOCKS : far.blocks;
  const headWhole = !hasNextPage && !isPlaceholderData;
  const rows = useMemo(() => makeRows(messages, headWhole, count, farBlocks), [messages, headWhole, count, farBlocks]);
  const { read: readFar, drop: dropFar, loading: farLoading, error: farError, stale: farStale } = far;
  // Reads what the rows drawn miss: one read at a time, the head's pages not
  // while they are asked again (the refresh would be cut short), and after a
  // failure only when asked to. After a refresh the rows in view are read
  // again at their place before any other.
  const onDrawn = useCallback(
    (first: number, last: number) => {
      if (isPlaceholderData || farLoading || farError) return;
      if (farStale) {
        if (first < rows.head) dropFar();
        else readFar(`@${first}`, first, Math.max(FAR_PAGE_ROWS, last - first + 1), true);
        return;
      }
      const want = nextRead(rows, first, last, Boolean(hasNextPage));
      if (!want) return;
      if (want.kind === 'head') {
        const last = pages?.at(-1);
        if (rows.head >= HEAD_MAX_ROWS && last?.next) readFar(last.next, rows.head, NEXT_PAGE_ROWS);
        else if (!isFetching && !isFetchNextPageError) void fetchNextPage();
      } else if (want.kind === 'after') {
        readFar(want.block.next, want.block.start + want.block.rows.length, NEXT_PAGE_ROWS);
      } else {
        readFar(`@${want.index}`, want.index, FAR_PAGE_ROWS);
      }
    },
    [
      rows,
      pages,
      hasNextPage,
      isFetching,
      isFetchNextPageError,
      isPlaceholderData,
      fetchNextPage,
      readFar,
      dropFar,
      farLoading,
      farError,
      farStale,
    ],
  );
  const labels = useMemo(() => new Map(companies.map((c) => [c.cif, c.label])), [companies]);
  // The selected message as last read: it stays shown while its row is not
  // held (the list moved on, or the rows around it are read again), as long
  // as the search it was chosen in is the one shown; another search shows
  // it only when its answer holds it.
  const searchKey = JSON.stringify(search);
  const [selectedIn, setSelectedIn] = useState('');
  const select = useCallback(
    (m: MessageInfo | null) => {
      setSelectedMessage(m);
      setSelectedIn(searchKey);
    },
    [searchKey],
  );
  const current = useMemo(() => {
    if (!selectedMessage) return null;
    const index = rows.indexOf(selected);
    if (index >= 0) return rows.at(index) ?? selectedMessage;
    return selectedIn === searchKey ? selectedMessage : null;
  }, [rows, selected, selectedMessage, selectedIn, searchKey]);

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
          <div className="min-w-0 flex-1">
            <h1 className="text-lg leading-6 font-semibold">Mesaje</h1>
            {/* Its line is kept while the count is not known, so nothing moves when it comes. */}
            <p className="h-4 truncate text-xs leading-4 text-foreground/70 tabular-nums" aria-live="polite" data-testid="message-count">
              {count === undefined ? '' : messageCount(count)}
            </p>
          </div>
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
        ) : messagesQ.isError && !messagesQ.data ? (
          <div className="flex flex-col items-center gap-3 p-8 text-center text-sm" role="alert">
            <p>Mesajele nu au putut fi încărcate.</p>
            <p className="text-danger-text">{errorText(messagesQ.error)}</p>
            <Button size="sm" onClick={() => void messagesQ.refetch()}>
              Reîncearcă
            </Button>
          </div>
        ) : rows.size === 0 ? (
          <p className="p-8 text-center text-sm text-foreground/70">Nu s-au găsit mesaje</p>
        ) : (
          <>
            {farError ? (
              <div className="flex flex-col items-center gap-2 border-b border-border p-4 text-center text-sm" role="alert">
                <p>Următoarele mesaje nu au putut fi încărcate.</p>
                <p className="text-danger-text">{errorText(farError)}</p>
                <Button size="sm" onClick={() => far.retry()}>
                  Reîncearcă
                </Button>
              </div>
            ) : null}
            <MessageList
              rows={rows}
              search={JSON.stringify(search)}
              labels={labels}
              selected={selected}
              onSelect={select}
              onDrawn={onDrawn}
              footer={
                isFetchNextPageError ? (
                  <div className="flex flex-col items-center gap-2 p-4 text-center text-sm" role="alert">
                    <p>Următoarele mesaje nu au putut fi încărcate.</p>
                    <p className="text-danger-text">{errorText(messagesQ.error)}</p>
                    <Button size="sm" onClick={() => void fetchNextPage()}>
                      Reîncearcă
                    </Button>
                  </div>
                ) : messagesQ.isFetchingNextPage ? (
                  <div className="flex justify-center p-4">
                    <Spinner size={16} />
                  </div>
                ) : null
              }
            />
          </>
        )}
      </section>
      <section className="min-w-0 flex-1" aria-label="Document">
        <DetailPane message={current} label={current ? (labels.get(current.cif) ?? '') : ''} />
      </section>
    </div>
  );
}
