// Typed calls for the five bound objects. Each method sends its arguments in
// order; operations that only report an error resolve to null.
import { call } from './bridge';
import type { ObjectName } from './transport';
import type {
  AppResponse,
  CIFInfo,
  DeviceInfo,
  DownloadsLocationInfo,
  GenerateResult,
  IncasariConfig,
  InvoiceSummary,
  MeResponse,
  MessageInfo,
  MessagePage,
  PDFResult,
  PKCS11Settings,
  ScanResult,
  SettingsResponse,
  StoreCertInfo,
  SyncStatus,
  UpdateInfo,
  UploadStatus,
} from './types';

type Api<T> = { [K in keyof T]: (...args: never[]) => Promise<unknown> };

/** Builds the object from the list of its method names (checked against T). */
function bind<T extends Api<T>>(object: ObjectName, methods: Record<keyof T, true>): T {
  const out: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const m of Object.keys(methods)) out[m] = (...args: unknown[]) => call(object, m, args);
  return out as unknown as T;
}

export interface AuthServiceApi {
  IsLoggedIn(): Promise<boolean>;
  /** Starts a sign-in; the outcome arrives as an "auth:…" event. */
  Login(): Promise<null>;
  Logout(): Promise<null>;
}

export interface ApiServiceApi {
  GetMe(): Promise<MeResponse>;
  GetApp(slug: string): Promise<AppResponse>;
}

export interface UpdateServiceApi {
  GetCurrentVersion(): Promise<string>;
  CheckForUpdates(): Promise<boolean>;
  GetLatestVersion(): Promise<string>;
  GetUpdateInfo(): Promise<UpdateInfo>;
  ApplyUpdate(): Promise<null>;
  RestartApp(): Promise<null>;
}

export interface SpvServiceApi {
  // tokens
  ListDevices(): Promise<DeviceInfo[] | null>;
  StorePassword(deviceId: string, pin: string): Promise<null>;
  SetFriendlyName(deviceId: string, name: string): Promise<null>;
  // messages and documents
  SearchMessages(query: string, cif: string, type: string, from: string, to: string): Promise<MessageInfo[] | null>;
  /**
   * The same search a page at a time: `cursor` "" for the first page, then
   * the previous page's `next`; `limit` 1..1000 rows.
   */
  SearchMessagesPage(
    query: string,
    cif: string,
    type: string,
    from: string,
    to: string,
    cursor: string,
    limit: number,
  ): Promise<MessagePage>;
  /** How many messages the search finds. */
  SearchMessagesCount(query: string, cif: string, type: string, from: string, to: string): Promise<number>;
  GetUniqueCIFs(): Promise<string[] | null>;
  GetUniqueMonths(): Promise<string[] | null>;
  GetUniqueTypes(): Promise<string[] | null>;
  /** The document as standard Base64. */
  GetMessagePDF(deviceId: string, messageId: string): Promise<string>;
  SaveFileAs(sourcePath: string): Promise<null>;
  OpenFile(path: string): Promise<null>;
  // companies
  GetCIFsWithLabels(): Promise<CIFInfo[] | null>;
  SetCIFLabel(cif: string, label: string): Promise<null>;
  RemoveCompany(cif: string): Promise<null>;
  RestoreCompany(cif: string): Promise<null>;
  IgnoredCompanies(): Promise<string[] | null>;
  // polls
  SyncAll(): Promise<null>;
  SyncDevice(deviceId: string): Promise<null>;
  FetchMaxDevice(deviceId: string): Promise<null>;
  FetchMaxCIF(cif: string): Promise<null>;
  /** Milliseconds since the Unix epoch, 0 when none. */
  GetLastPollTime(): Promise<number>;
  IsPollRunning(): Promise<boolean>;
  NotifyFrontendReady(): Promise<null>;
  // settings
  GetSettings(): Promise<SettingsResponse>;
  SavePKCS11Settings(settings: PKCS11Settings | Record<string, unknown>): Promise<null>;
  SavePersonalCNP(cnp: string): Promise<null>;
  GetAutoPollEnabled(): Promise<boolean>;
  SetAutoPollEnabled(on: boolean): Promise<null>;
  GetDebugLogging(): Promise<boolean>;
  SetDebugLogging(on: boolean): Promise<null>;
  // downloads folder
  GetDownloadsLocation(): Promise<DownloadsLocationInfo>;
  /** The chosen folder, or "" when cancelled. */
  PickDownloadsDir(): Promise<string>;
  ChangeDownloadsDir(path: string): Promise<null>;
  OpenDownloadsDir(): Promise<null>;
  // store certificates
  ListStoreCerts(): Promise<StoreCertInfo[] | null>;
  GetEnabledSoftCerts(): Promise<Record<string, boolean> | null>;
  SetSoftCertEnabled(thumbprint: string, on: boolean): Promise<null>;
  HasEnabledSoftCerts(): Promise<boolean>;
  TestSoftCertConnection(): Promise<string>;
  TestSoftCertWithCert(thumbprint: string): Promise<string>;
  // session start
  GetAutoStartSupported(): Promise<boolean>;
  GetAutoStartEnabled(): Promise<boolean>;
  SetAutoStartEnabled(on: boolean): Promise<null>;
  // cloud sync and forwarding
  GetZarnUploadCIFs(): Promise<Record<string, boolean> | null>;
  SetZarnUploadCIF(cif: string, on: boolean): Promise<null>;
  GetZarnLastSync(): Promise<string>;
  SetZarnLastSync(value: string): Promise<null>;
  GetZarnSyncStatus(): Promise<SyncStatus>;
  TriggerZarnSync(): Promise<null>;
  GetUploadStatus(): Promise<UploadStatus>;
}

/** `Service` of the SAGA export. */
export interface SagaExportServiceApi {
  ScanPath(path: string): Promise<ScanResult>;
  ScanFolder(path: string): Promise<ScanResult>;
  RefreshSummaries(): Promise<InvoiceSummary[] | null>;
  Generate(keys: string[], withReceipts: boolean): Promise<GenerateResult>;
  GeneratePDF(keys: string[], combined: boolean): Promise<PDFResult>;
  /** The chosen folder, or "" when cancelled. */
  PickFolder(): Promise<string>;
  RevealFile(path: string): Promise<null>;
  PrepareRenderer(): Promise<null>;
  IncasariSettings(): Promise<IncasariConfig>;
  SaveIncasariSettings(config: IncasariConfig): Promise<null>;
  SetGenereazaIncasari(on: boolean): Promise<null>;
}

export const AuthService = bind<AuthServiceApi>('AuthService', { IsLoggedIn: true, Login: true, Logout: true });

export const ApiService = bind<ApiServiceApi>('ApiService', { GetMe: true, GetApp: true });

export const UpdateService = bind<UpdateServiceApi>('UpdateService', {
  GetCurrentVersion: true,
  CheckForUpdates: true,
  GetLatestVersion: true,
  GetUpdateInfo: true,
  ApplyUpdate: true,
  RestartApp: true,
});

export const SpvService = bind<SpvServiceApi>('SpvService', {
  ListDevices: true,
  StorePassword: true,
  SetFriendlyName: true,
  SearchMessages: true,
  SearchMessagesPage: true,
  SearchMessagesCount: true,
  GetUniqueCIFs: true,
  GetUniqueMonths: true,
  GetUniqueTypes: true,
  GetMessagePDF: true,
  SaveFileAs: true,
  OpenFile: true,
  GetCIFsWithLabels: true,
  SetCIFLabel: true,
  RemoveCompany: true,
  RestoreCompany: true,
  IgnoredCompanies: true,
  SyncAll: true,
  SyncDevice: true,
  FetchMaxDevice: true,
  FetchMaxCIF: true,
  GetLastPollTime: true,
  IsPollRunning: true,
  NotifyFrontendReady: true,
  GetSettings: true,
  SavePKCS11Settings: true,
  SavePersonalCNP: true,
  GetAutoPollEnabled: true,
  SetAutoPollEnabled: true,
  GetDebugLogging: true,
  SetDebugLogging: true,
  GetDownloadsLocation: true,
  PickDownloadsDir: true,
  ChangeDownloadsDir: true,
  OpenDownloadsDir: true,
  ListStoreCerts: true,
  GetEnabledSoftCerts: true,
  SetSoftCertEnabled: true,
  HasEnabledSoftCerts: true,
  TestSoftCertConnection: true,
  TestSoftCertWithCert: true,
  GetAutoStartSupported: true,
  GetAutoStartEnabled: true,
  SetAutoStartEnabled: true,
  GetZarnUploadCIFs: true,
  SetZarnUploadCIF: true,
  GetZarnLastSync: true,
  SetZarnLastSync: true,
  GetZarnSyncStatus: true,
  TriggerZarnSync: true,
  GetUploadStatus: true,
});

export const SagaExportService = bind<SagaExportServiceApi>('Service', {
  ScanPath: true,
  ScanFolder: true,
  RefreshSummaries: true,
  Generate: true,
  GeneratePDF: true,
  PickFolder: true,
  RevealFile: true,
  PrepareRenderer: true,
  IncasariSettings: true,
  SaveIncasariSettings: true,
  SetGenereazaIncasari: true,
});
