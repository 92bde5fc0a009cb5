// One hook per cached native read; keys from ./keys, refresh as the cache
// table of the shell says.
import { type QueryClient, useQuery, useQueryClient } from '@tanstack/react-query';
import { covers, type MessageFilters, narrowMessages } from '../messages/narrow';
import { ApiService, SpvService, UpdateService } from '../native/services';
import type { MessageInfo, Tenant } from '../native/types';
import { companyChangeKeys, keys } from './keys';

const MESSAGES_FRESH_MS = 30_000;

// A list for `f` made from a list the cache already holds for wider filters:
// the freshest such list, and of those the shortest. The narrowed list is as
// old as the list it came from, so it is asked for again exactly when that
// one would have been.
function narrowedFromCache(client: QueryClient, f: MessageFilters): { rows: MessageInfo[]; at: number } | undefined {
  let best: { rows: MessageInfo[]; at: number; stale: boolean } | undefined;
  for (const q of client.getQueryCache().findAll({ queryKey: ['messages'] })) {
    const rows = q.state.data as MessageInfo[] | undefined;
    if (!rows || q.state.isInvalidated || q.state.status !== 'success') continue;
    const [, query, cif, type, from, to] = q.queryKey as ReturnType<typeof keys.messages>;
    if (!covers({ query, cif, type, from, to }, f)) continue;
    const stale = q.isStaleByTime(MESSAGES_FRESH_MS);
    if (!best || (best.stale && !stale) || (best.stale === stale && rows.length < best.rows.length))
      best = { rows, at: q.state.dataUpdatedAt, stale };
  }
  return best && { rows: narrowMessages(best.rows, f), at: best.at };
}

function once<T>(make: () => T): () => T {
  let made: { value: T } | undefined;
  return () => (made ??= { value: make() }).value;
}

export const useMessages = (query: string, cif: string, type: string, from: string, to: string) => {
  const client = useQueryClient();
  // Worked out at most once, when the cache first meets these filters.
  const fromCache = once(() => narrowedFromCache(client, { query, cif, type, from, to }));
  return useQuery({
    queryKey: keys.messages(query, cif, type, from, to),
    queryFn: async () => (await SpvService.SearchMessages(query, cif, type, from, to)) ?? [],
    refetchInterval: MESSAGES_FRESH_MS,
    // Fresh until the next refresh: coming back to the screen (or to a query
    // typed before) shows the list at hand instead of reading it all again.
    // The archive's events still make it stale at once.
    staleTime: MESSAGES_FRESH_MS,
    // A letter typed, a company or a period chosen: the rows come from the
    // wider list at hand, at once, and the archive is not asked again while
    // that list is fresh.
    initialData: () => fromCache()?.rows,
    initialDataUpdatedAt: () => fromCache()?.at,
    // Keep the last list on screen while the next filter's list loads: no flash.
    placeholderData: (prev) => prev,
  });
};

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
