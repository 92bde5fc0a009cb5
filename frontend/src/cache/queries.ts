// One hook per cached native read; keys from ./keys, refresh as the cache
// table of the shell says.
import {
  type InfiniteData,
  keepPreviousData,
  type QueryClient,
  useInfiniteQuery,
  useQuery,
  useQueryClient,
} from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { covers, type MessageFilters, narrowMessages } from '../messages/narrow';
import type { Block } from '../messages/rows';
import { ApiService, SpvService, UpdateService } from '../native/services';
import type { MessageInfo, MessagePage, Tenant } from '../native/types';
import { companyChangeKeys, keys } from './keys';

const MESSAGES_FRESH_MS = 30_000;
// The first page fills the screen at once; the pages after it are as large
// as the archive gives, so that scrolling far asks few times.
export const FIRST_PAGE_ROWS = 100;
export const NEXT_PAGE_ROWS = 1000;
// A page asked by its place fills the view and a little more, so that a jump
// far down paints soon.
export const FAR_PAGE_ROWS = 200;
// The pages read from the top are all asked again on each refresh: past this
// many rows the list reads on in a block of its own (read again only around
// the view), so that a long scroll does not make every refresh long.
export const HEAD_MAX_ROWS = FIRST_PAGE_ROWS + 2 * NEXT_PAGE_ROWS;

export type MessagePages = InfiniteData<MessagePage, string>;

/** Every row of the pages held, in the archive's order. */
export function heldRows(data: { pages: MessagePage[] } | undefined): MessageInfo[] {
  if (!data) return [];
  return data.pages.length === 1 ? data.pages[0].rows : data.pages.flatMap((p) => p.rows);
}

/** Whether the pages held are the whole answer (the last one has no next). */
const wholeAnswer = (data: { pages: MessagePage[] }) => data.pages.length > 0 && data.pages[data.pages.length - 1].next === '';

// An answer for `f` made from an answer the cache already holds whole for
// wider filters: the freshest such answer, and of those the shortest. Only a
// whole answer can be narrowed: a part of one would lose the rows of the
// pages not yet asked for. The narrowed answer is as old as the answer it
// came from, so it is asked for again exactly when that one would have been.
function narrowedFromCache(client: QueryClient, f: MessageFilters): { data: MessagePages; at: number } | undefined {
  let best: { rows: MessageInfo[]; at: number; stale: boolean } | undefined;
  for (const q of client.getQueryCache().findAll({ queryKey: ['messages'] })) {
    const data = q.state.data as MessagePages | undefined;
    if (!data?.pages || !wholeAnswer(data) || q.state.isInvalidated || q.state.status !== 'success') continue;
    const [, query, cif, type, from, to] = q.queryKey as ReturnType<typeof keys.messages>;
    if (!covers({ query, cif, type, from, to }, f)) continue;
    const rows = heldRows(data);
    const stale = q.isStaleByTime(MESSAGES_FRESH_MS);
    if (!best || (best.stale && !stale) || (best.stale === stale && rows.length < best.rows.length))
      best = { rows, at: q.state.dataUpdatedAt, stale };
  }
  if (!best) return undefined;
  const rows = narrowMessages(best.rows, f);
  return { data: { pages: [{ rows, next: '', total: rows.length }], pageParams: [''] }, at: best.at };
}

function once<T>(make: () => T): () => T {
  let made: { value: T } | undefined;
  return () => (made ??= { value: make() }).value;
}

export const useMessages = (query: string, cif: string, type: string, from: string, to: string) => {
  const client = useQueryClient();
  // Worked out at most once, when the cache first meets these filters.
  const fromCache = once(() => narrowedFromCache(client, { query, cif, type, from, to }));
  return useInfiniteQuery({
    queryKey: keys.messages(query, cif, type, from, to),
    queryFn: async ({ pageParam }): Promise<MessagePage> => {
      const limit = pageParam === '' ? FIRST_PAGE_ROWS : NEXT_PAGE_ROWS;
      const page = await SpvService.SearchMessagesPage(query, cif, type, from, to, pageParam, limit);
      return { rows: page?.rows ?? [], next: page?.next ?? '', total: page?.total ?? -1 };
    },
    initialPageParam: '',
    getNextPageParam: (last) => last.next || undefined,
    // A refresh asks again for as many pages as are held, from the first:
    // the rows the user scrolled through stay, new messages come in on top.
    refetchInterval: MESSAGES_FRESH_MS,
    // Fresh until the next refresh: coming back to the screen (or to a query
    // typed before) shows the list at hand instead of reading it again.
    // The archive's events still make it stale at once.
    staleTime: MESSAGES_FRESH_MS,
    // A letter typed, a company or a period chosen: when a wider answer is
    // held whole, the rows come from it, at once, and the archive is not
    // asked again while that answer is fresh.
    initialData: () => fromCache()?.data,
    initialDataUpdatedAt: () => fromCache()?.at,
    // Keep the last list on screen while the next filter's list loads: no flash.
    placeholderData: keepPreviousData,
  });
};

interface Far {
  id: string;
  /** When the head was last written, and how many pages it had. */
  at: number;
  pages: number;
  blocks: Block[];
  /** The head was read anew since the blocks were: the blocks may have moved. */
  stale: boolean;
  loading: boolean;
  error: unknown;
}

const farFor = (id: string, at: number, pages: number): Far => ({ id, at, pages, blocks: [], stale: false, loading: false, error: null });

function withBlock(blocks: Block[], block: Block): Block[] {
  const before = blocks.find((b) => b.start + b.rows.length === block.start && b.rows.length > 0);
  if (!before) return [...blocks, block];
  const joined = { start: before.start, rows: before.rows.concat(block.rows), next: block.next };
  return blocks.map((b) => (b === before ? joined : b));
}

/**
 * The pages of a search read below its head, where the user jumped to, one
 * read at a time. `headAt` and `headPages` say when the head was last
 * written and how many pages it has: the head written anew with no more
 * pages is a refresh, after which the blocks are read again around the view
 * (and the others let go) before they are trusted again.
 */
export function useFarPages(f: MessageFilters, headAt: number, headPages: number) {
  const id = JSON.stringify([f.query, f.cif, f.type, f.from, f.to]);
  const [far, setFar] = useState<Far>(() => farFor(id, headAt, headPages));
  let now = far;
  if (far.id !== id) now = farFor(id, headAt, headPages);
  else if (far.at !== headAt)
    now = { ...far, at: headAt, pages: headPages, stale: far.stale || (headPages <= far.pages && far.blocks.length > 0) };
  if (now !== far) setFar(now);
  const asking = useRef<object | null>(null);

  /** Reads `limit` rows at `cursor`, the first of them row `start`; `replace` lets every other block go. */
  const read = useCallback(
    (cursor: string, start: number, limit: number, replace = false) => {
      const token = {};
      asking.current = token;
      setFar((s) => ({ ...s, loading: true, error: null }));
      const done = (change: (s: Far) => Far) => {
        if (asking.current !== token) return;
        asking.current = null;
        setFar((s) => (s.id === id ? change(s) : s));
      };
      SpvService.SearchMessagesPage(f.query, f.cif, f.type, f.from, f.to, cursor, limit).then(
        (page) => {
          const block = { start, rows: page?.rows ?? [], next: page?.next ?? '' };
          done((s) => ({
            ...s,
            loading: false,
            stale: replace ? false : s.stale,
            blocks: replace ? [block] : withBlock(s.blocks, block),
          }));
        },
        (error: unknown) => done((s) => ({ ...s, loading: false, error })),
      );
    },
    [id, f.query, f.cif, f.type, f.from, f.to],
  );
  /** Lets every block go (the view is back in the head). */
  const drop = useCallback(() => {
    asking.current = null;
    setFar((s) => ({ ...s, blocks: [], stale: false, loading: false }));
  }, []);
  /** Forgets a failed read, so that the rows in view are read again. */
  const retry = useCallback(() => setFar((s) => ({ ...s, error: null })), []);
  return { blocks: now.blocks, stale: now.stale, loading: now.loading, error: now.error, read, drop, retry };
}

/**
 * How many messages a search finds: the first page's total, or, when the
 * archive did not count (a search text), its count, asked only once that
 * page is in so that no page waits for it. `first` is the search's own first
 * page (not a previous search's kept on screen), `pages` how many are held
 * and `at` when they were last written. Undefined until known.
 */
export function useMessageCount(
  f: MessageFilters,
  first: MessagePage | undefined,
  pages: number,
  at: number,
): number | undefined {
  const client = useQueryClient();
  const unknown = first !== undefined && first.total < 0;
  const key = keys.messageCount(f.query, f.cif, f.type, f.from, f.to);
  const count = useQuery({
    queryKey: key,
    queryFn: () => SpvService.SearchMessagesCount(f.query, f.cif, f.type, f.from, f.to),
    enabled: unknown,
    staleTime: MESSAGES_FRESH_MS,
  });
  // A refresh of the pages (the same number of pages written anew, not one
  // more page) may have brought or taken messages: count again after it.
  const id = JSON.stringify(key);
  const seen = useRef<{ id: string; pages: number; at: number } | null>(null);
  useEffect(() => {
    if (!unknown) return;
    const prev = seen.current;
    seen.current = { id, pages, at };
    if (prev && prev.id === id && prev.at !== at && pages <= prev.pages)
      void client.invalidateQueries({ queryKey: JSON.parse(id) as unknown[], exact: true });
  }, [client, id, unknown, pages, at]);
  if (first === undefined) return undefined;
  return first.total >= 0 ? first.total : count.data;
}

export const useCompanies = () =>
  useQuery({ queryKey: keys.cifsWithLabels, queryFn: async () => (await SpvService.GetCIFsWithLabels()) ?? [] });
export const useUniqueMonths = () =>
  useQuery({ queryKey: keys.uniqueMonths, queryFn: async () => (await SpvService.GetUniqueMonths()) ?? [] });
export const useUniqueTypes = () =>
  useQuery({ queryKey: keys.uniqueTypes, queryFn: async () => (await SpvService.GetUniqueTypes()) ?? [] });
export const useIgnoredCompanies = () =>
  useQuery({ queryKey: keys.ignoredCompanies, queryFn: async () => (await SpvService.IgnoredCompanies()) ?? [] });
export const useDevices = () =>
  useQuery({ queryKey: keys.devices, queryFn: async () => (await SpvService.ListDevices()) ?? [], refetchInterval: 5_000 });
export const useLastPollTime = () =>
  useQuery({ queryKey: keys.lastPollTime, queryFn: () => SpvService.GetLastPollTime(), refetchInterval: 30_000 });
export const useAutoPollEnabled = () =>
  useQuery({ queryKey: keys.autoPollEnabled, queryFn: () => SpvService.GetAutoPollEnabled() });
export const useHasEnabledSoftCerts = () =>
  useQuery({ queryKey: keys.hasEnabledSoftCerts, queryFn: () => SpvService.HasEnabledSoftCerts() });
export const useEnabledSoftCerts = () =>
  useQuery({ queryKey: keys.enabledSoftCerts, queryFn: async () => (await SpvService.GetEnabledSoftCerts()) ?? {} });
export const useStoreCerts = () =>
  useQuery({ queryKey: keys.storeCerts, queryFn: async () => (await SpvService.ListStoreCerts()) ?? [] });
export const useDebugLogging = () =>
  useQuery({ queryKey: keys.debugLogging, queryFn: () => SpvService.GetDebugLogging() });
export const useSettings = () => useQuery({ queryKey: keys.settings, queryFn: () => SpvService.GetSettings() });
export const useDownloadsLocation = () =>
  useQuery({ queryKey: keys.downloadsLocation, queryFn: () => SpvService.GetDownloadsLocation() });
export const useVersion = () => useQuery({ queryKey: keys.version, queryFn: () => UpdateService.GetCurrentVersion() });
export const useZarnUploadCifs = () =>
  useQuery({ queryKey: keys.zarnUploadCifs, queryFn: async () => (await SpvService.GetZarnUploadCIFs()) ?? {} });
export const useZarnLastSync = () => useQuery({ queryKey: keys.zarnLastSync, queryFn: () => SpvService.GetZarnLastSync() });
export const useZarnSyncStatus = () =>
  useQuery({ queryKey: keys.zarnSyncStatus, queryFn: () => SpvService.GetZarnSyncStatus(), refetchInterval: 3_000 });
export const useZarnTenants = () =>
  useQuery({
    queryKey: keys.zarnTenants,
    queryFn: async (): Promise<Tenant[]> => (await ApiService.GetApp('erp'))?.tenants ?? [],
    staleTime: 5 * 60_000,
  });
export const useAutoStartEnabled = () =>
  useQuery({ queryKey: keys.autoStartEnabled, queryFn: () => SpvService.GetAutoStartEnabled() });

/** Invalidates every key a company removal or restore makes stale. */
export function useInvalidateCompanies(): () => Promise<void> {
  const client = useQueryClient();
  return async () => {
    await Promise.all(companyChangeKeys.map((k) => client.invalidateQueries({ queryKey: [...k] })));
  };
}
