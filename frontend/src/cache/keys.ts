// Cache keys shared by the screens, and what native events make stale.
import type { EventName } from '../native/events';

export const keys = {
  messages: (query: string, cif: string, type: string, from: string, to: string) =>
    ['messages', query, cif, type, from, to] as const,
  // Asked only once a search's first page is in, and again after each
  // refresh of it, so it has a prefix of its own that no event touches.
  messageCount: (query: string, cif: string, type: string, from: string, to: string) =>
    ['message-count', query, cif, type, from, to] as const,
  cifsWithLabels: ['cifs-with-labels'] as const,
  uniqueMonths: ['unique-months'] as const,
  uniqueTypes: ['unique-types'] as const,
  ignoredCompanies: ['ignored-companies'] as const,
  devices: ['devices'] as const,
  lastPollTime: ['last-poll-time'] as const,
  autoPollEnabled: ['auto-poll-enabled'] as const,
  hasEnabledSoftCerts: ['has-enabled-soft-certs'] as const,
  enabledSoftCerts: ['enabled-soft-certs'] as const,
  storeCerts: ['store-certs'] as const,
  debugLogging: ['debug-logging'] as const,
  settings: ['settings'] as const,
  downloadsLocation: ['downloads-location'] as const,
  version: ['version'] as const,
  zarnUploadCifs: ['zarn-upload-cifs'] as const,
  zarnLastSync: ['zarn-last-sync'] as const,
  zarnSyncStatus: ['zarn-sync-status'] as const,
  zarnTenants: ['zarn-tenants'] as const,
  autoStartEnabled: ['auto-start-enabled'] as const,
};

/** Keys made stale together by removing or restoring a company. */
export const companyChangeKeys: readonly (readonly string[])[] = [
  ['cifs-with-labels'],
  ['messages'],
  ['unique-months'],
  ['unique-types'],
  ['zarn-upload-cifs'],
  ['ignored-companies'],
];

/** Native events and the key prefixes they invalidate. */
export const eventInvalidations: Partial<Record<EventName, readonly (readonly string[])[]>> = {
  'history-updated': [['messages'], ['cifs-with-labels'], ['unique-months'], ['unique-types']],
  'device-event': [['messages'], ['devices']],
  'cif-labels-updated': [['cifs-with-labels']],
  'spv-next-poll': [['last-poll-time']],
};
