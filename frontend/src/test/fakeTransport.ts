import type { EventSink, ObjectName, Transport } from '../native/transport';

export interface RecordedCall {
  object: ObjectName;
  method: string;
  args: unknown[];
}

/** A transport under the test's control: records calls, emits on demand. */
export class FakeTransport implements Transport {
  readonly kind = 'serve' as const;
  calls: RecordedCall[] = [];
  listened: string[] = [];
  connectedNames: readonly string[] = [];
  private sink: EventSink | null = null;

  constructor(private readonly answer: (c: RecordedCall) => unknown = () => null) {}

  call(object: ObjectName, method: string, args: unknown[]): Promise<unknown> {
    const c = { object, method, args };
    this.calls.push(c);
    try {
      return Promise.resolve(this.answer(c));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  connect(sink: EventSink, names: readonly string[]): void {
    this.sink = sink;
    this.connectedNames = names;
  }
  listen(name: string): void {
    this.listened.push(name);
  }
  close(): void {
    this.sink = null;
  }
  emit(name: string, payload: unknown): void {
    if (!this.sink) throw new Error('not connected');
    this.sink(name, payload);
  }
}

type Answers = Record<string, (args: unknown[]) => unknown>;

/**
 * Answers of a signed-in application with no update waiting and an empty
 * archive; `overrides` replace single operations ("Object.Method").
 */
export function appAnswers(overrides: Answers = {}): (c: RecordedCall) => unknown {
  const base: Answers = {
    'AuthService.IsLoggedIn': () => true,
    'ApiService.GetMe': () => ({ profile: { full_name: 'Ana Pop', initials: 'AP', email: 'ana@example.ro' } }),
    'ApiService.GetApp': () => ({ tenants: [] }),
    'UpdateService.CheckForUpdates': () => false,
    'UpdateService.GetCurrentVersion': () => '1.2.3',
    'UpdateService.GetUpdateInfo': () => ({ available: false, current_version: '1.2.3', latest_version: '1.2.3' }),
    'SpvService.SearchMessagesPage': () => ({ rows: [], next: '', total: 0 }),
    'SpvService.SearchMessagesCount': () => 0,
    'SpvService.GetCIFsWithLabels': () => [],
    'SpvService.GetUniqueMonths': () => [],
    'SpvService.GetUniqueTypes': () => [],
    'SpvService.ListDevices': () => [],
    'SpvService.HasEnabledSoftCerts': () => false,
    'SpvService.GetEnabledSoftCerts': () => ({}),
    'SpvService.ListStoreCerts': () => [],
    'SpvService.GetZarnUploadCIFs': () => ({}),
    'SpvService.IsPollRunning': () => false,
    'SpvService.GetLastPollTime': () => 0,
    'SpvService.GetDebugLogging': () => false,
    'SpvService.GetAutoPollEnabled': () => false,
    'SpvService.GetAutoStartEnabled': () => false,
    'SpvService.GetSettings': () => ({ pkcs11: { poll_days: 50, poll_interval_minutes: 60 } }),
    'SpvService.GetDownloadsLocation': () => ({ path: '/home/ana/.config/norvane/downloads', is_default: true, default: '/home/ana/.config/norvane/downloads' }),
    'SpvService.IgnoredCompanies': () => [],
    'SpvService.GetZarnLastSync': () => '',
    'SpvService.GetZarnSyncStatus': () => ({ running: false, last_sync: '', pending: 0, error: '' }),
    'Service.IncasariSettings': () => ({ genereaza: false, firme: [] }),
    'Service.ScanPath': ([path]) => ({ folder: path, isFile: false, invoices: [], warnings: { skippedFiles: [], duplicatesRemoved: 0, filesRead: 0 } }),
  };
  const table = { ...base, ...overrides };
  return (c) => {
    const f = table[`${c.object}.${c.method}`];
    return f ? f(c.args) : null;
  };
}
