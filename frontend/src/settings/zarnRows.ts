import type { CIFInfo, Tenant } from '../native/types';

export interface ZarnRow {
  cif: string;
  name: string;
  inLocal: boolean;
  inZarn: boolean;
  uploadEnabled: boolean;
  lastSync: string;
  lastUpload: string;
}

/** Tenants first in their order, then the archive's companies no tenant has. */
export function buildZarnRows(tenants: readonly Tenant[], companies: readonly CIFInfo[], chosen: Readonly<Record<string, boolean>>): ZarnRow[] {
  const local = new Map(companies.map((c) => [c.cif, c]));
  const rows: ZarnRow[] = [];
  const seen = new Set<string>();
  for (const t of tenants) {
    if (t.vatid === null || t.vatid === undefined || String(t.vatid) === '') continue;
    const cif = String(t.vatid);
    const c = local.get(cif);
    seen.add(cif);
    rows.push({
      cif,
      name: t.name || c?.label || cif,
      inLocal: Boolean(c),
      inZarn: true,
      uploadEnabled: Boolean(chosen[cif]),
      lastSync: c?.last_sync ?? '',
      lastUpload: c?.last_upload ?? '',
    });
  }
  for (const c of companies) {
    if (seen.has(c.cif)) continue;
    rows.push({ cif: c.cif, name: c.label || c.cif, inLocal: true, inZarn: false, uploadEnabled: false, lastSync: c.last_sync ?? '', lastUpload: c.last_upload ?? '' });
  }
  return rows;
}
