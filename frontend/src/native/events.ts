import type {
  ConvertRequest,
  DeviceEventPayload,
  LogEntry,
  Progress,
  SyncStatus,
  ToastPayload,
  UploadStatus,
} from './types';

/** Every event the native side sends, with its payload. */
export interface EventMap {
  'device-event': DeviceEventPayload;
  'poll-running': { running: boolean };
  'spv-next-poll': { nextPollAt: number };
  'history-updated': null;
  'cif-labels-updated': null;
  toast: ToastPayload;
  'toast-dismiss': { id: string };
  'log:entry': LogEntry;
  'upload-status': UploadStatus;
  'zarn-sync-status': SyncStatus;
  'zarn-sync-complete': { synced: number };
  'auth:login-success': null;
  'auth:login-error': string;
  'auth:logout': null;
  'sagaexport:progress': Progress;
  'pdfexport:progress': Progress;
  'downloads-move-progress': Progress;
  'efactura:convert': ConvertRequest;
}

export type EventName = keyof EventMap;

export const EVENT_NAMES: readonly EventName[] = Object.keys({
  'device-event': 1,
  'poll-running': 1,
  'spv-next-poll': 1,
  'history-updated': 1,
  'cif-labels-updated': 1,
  toast: 1,
  'toast-dismiss': 1,
  'log:entry': 1,
  'upload-status': 1,
  'zarn-sync-status': 1,
  'zarn-sync-complete': 1,
  'auth:login-success': 1,
  'auth:login-error': 1,
  'auth:logout': 1,
  'sagaexport:progress': 1,
  'pdfexport:progress': 1,
  'downloads-move-progress': 1,
  'efactura:convert': 1,
} satisfies Record<EventName, 1>) as EventName[];
