// Records that cross the bridge, with the JSON keys the native side writes.

export interface DeviceInfo {
  id: string;
  friendly_name: string;
  hardware_name: string;
  has_password: boolean;
  last_seen: string;
}

export interface MessageInfo {
  id: string;
  device_id: string;
  device_name: string;
  type: string;
  cif: string;
  details: string;
  created_at: string;
  created_at_iso: string;
  download_path: string;
  uploaded_at: string;
  zarn_synced_at: string;
}

/**
 * One page of a search, newest first. `next` is the cursor of the following
 * page ("" after the last); `total` counts every matching message, or is -1
 * when the archive did not count them (a search text).
 */
export interface MessagePage {
  rows: MessageInfo[];
  next: string;
  total: number;
}

export interface CIFInfo {
  cif: string;
  label: string;
  message_count: number;
  last_sync: string;
  last_upload: string;
}

/** Every member is left out by the native side when empty or zero. */
export interface PKCS11Settings {
  module_path?: string;
  config_path?: string;
  slot?: number;
  poll_days?: number;
  poll_interval_minutes?: number;
  personal_cnp?: string;
}

export interface SettingsResponse {
  pkcs11: PKCS11Settings;
}

export interface DownloadsLocationInfo {
  path: string;
  is_default: boolean;
  default: string;
}

export interface StoreCertInfo {
  thumbprint: string;
  subject: string;
  common_name: string;
  serial_number: string;
  issuer: string;
  not_before: string;
  not_after: string;
  has_private_key: boolean;
}

export interface SyncStatus {
  running: boolean;
  last_sync: string;
  pending: number;
  error: string;
}

export interface UploadStatus {
  uploading: boolean;
  file_name: string;
  progress: number;
  error: string;
  last_uploaded: string;
  queue_size: number;
}

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
  /** Installed from a package: the package manager brings the updates. */
  package_managed?: boolean;
}

export interface InvoiceSummary {
  key: string;
  furnizor: string;
  furnizorCif: string;
  client: string;
  clientCif: string;
  numar: string;
  data: string;
  total: string;
  payable: string;
  paid: boolean;
  moneda: string;
  sourceFile: string;
  duplicates: number;
  storno: boolean;
  contIncasare: string;
}

export interface ScanWarnings {
  skippedFiles: string[] | null;
  duplicatesRemoved: number;
  filesRead: number;
}

export interface ScanResult {
  folder: string;
  isFile: boolean;
  invoices: InvoiceSummary[] | null;
  warnings: ScanWarnings;
}

export interface GenerateResult {
  caleSaga: string;
  caleIncasari: string;
  nrIncasari: number;
  nrFaraCont: number;
  cuIncasari: boolean;
  eroareIncasari: string;
}

export interface PDFResult {
  outputPath: string;
  written: number;
  failures: string[] | null;
  combined: boolean;
}

export type Directie = 'emise' | 'primite';

export interface RegulaIncasare {
  directie: Directie | string;
  serie: string;
  cont: string;
}

export interface FirmaIncasari {
  cif: string;
  nume: string;
  reguli: RegulaIncasare[] | null;
}

export interface IncasariConfig {
  genereaza: boolean;
  firme: FirmaIncasari[] | null;
}

export interface Profile {
  full_name?: string;
  initials?: string;
  email?: string;
  [key: string]: unknown;
}

/** Answer of ApiService.GetMe: the platform's object; the UI reads `profile`. */
export interface MeResponse {
  profile?: Profile;
  [key: string]: unknown;
}

export interface Tenant {
  vatid: string | number;
  name: string;
  [key: string]: unknown;
}

/** Answer of ApiService.GetApp: the platform's object; the UI reads `tenants`. */
export interface AppResponse {
  tenants?: Tenant[] | null;
  [key: string]: unknown;
}

export type ConvertAction = 'saga' | 'pdf';

export interface ConvertRequest {
  target: string;
  action: ConvertAction | string;
}

export interface ToastPayload {
  id: string;
  message: string;
  loading?: boolean;
  persistent?: boolean;
  /** Unix time in milliseconds; 0 = none. */
  deadline?: number;
}

export interface LogEntry {
  time: string;
  level: 'info' | 'warn' | 'error' | string;
  tag: string;
  message: string;
}

export interface DeviceEventPayload {
  type: string;
  device_id: string;
  device_name: string;
  error?: string;
}

export interface Progress {
  done: number;
  total: number;
}
