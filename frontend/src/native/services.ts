// Typed calls for the five bound objects. Each method sends its arguments in
// order; operations that only report an error resolve to null. The lists
// here are exactly the methods the native side binds (a native test compares
// them): declare a method when it is bound, not before.
import { call } from './bridge';
import type { ObjectName } from './transport';
import type {
  CIFInfo,
  DeviceInfo,
  GenerateResult,
  IncasariConfig,
  InvoiceSummary,
  MessageInfo,
  PDFResult,
  ScanResult,
} from './types';

type Api<T> = { [K in keyof T]: (...args: never[]) => Promise<unknown> };

/** Builds the object from the list of its method names (checked against T). */
function bind<T extends Api<T>>(object: ObjectName, methods: Record<keyof T, true>): T {
  const out: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const m of Object.keys(methods)) out[m] = (...args: unknown[]) => call(object, m, args);
  return out as unknown as T;
}

export type AuthServiceApi = Record<string, never>;

export type ApiServiceApi = Record<string, never>;

export type UpdateServiceApi = Record<string, never>;

export interface SpvServiceApi {
  // tokens
  ListDevices(): Promise<DeviceInfo[] | null>;
  StorePassword(deviceId: string, pin: string): Promise<null>;
  SetFriendlyName(deviceId: string, name: string): Promise<null>;
  // messages and documents
  SearchMessages(query: string, cif: string, type: string, from: string, to: string): Promise<MessageInfo[] | null>;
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

export const AuthService = bind<AuthServiceApi>('AuthService', {});

export const ApiService = bind<ApiServiceApi>('ApiService', {});

export const UpdateService = bind<UpdateServiceApi>('UpdateService', {});

export const SpvService = bind<SpvServiceApi>('SpvService', {
  ListDevices: true,
  StorePassword: true,
  SetFriendlyName: true,
  SearchMessages: true,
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
