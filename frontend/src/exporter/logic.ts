// The export screen's pure rules: search, header selection, the parties a
// scan offers for receipt rules, and the texts of results.
import { invoiceCount, normalizeCif } from '../lib/format';
import type { FirmaIncasari, GenerateResult, InvoiceSummary, PDFResult } from '../native/types';

export function matchesInvoice(inv: InvoiceSummary, search: string): boolean {
  const s = search.trim().toLowerCase();
  if (!s) return true;
  return [inv.furnizor, inv.furnizorCif, inv.numar, inv.client].some((v) => (v ?? '').toLowerCase().includes(s));
}

/** The header box: unselect the listed invoices when all are selected, else select them all. */
export function toggleListed(selected: ReadonlySet<string>, listed: readonly InvoiceSummary[]): Set<string> {
  const next = new Set(selected);
  const all = listed.length > 0 && listed.every((i) => selected.has(i.key));
  for (const i of listed) {
    if (all) next.delete(i.key);
    else next.add(i.key);
  }
  return next;
}

export type Role = 'furnizor' | 'client';

export interface Party {
  cif: string;
  norm: string;
  name: string;
  roles: Set<Role>;
  keys: Set<string>;
}

/** Suppliers and clients of the scanned invoices, one per normalised CIF, busiest first. */
export function scanParties(invoices: readonly InvoiceSummary[]): Party[] {
  const byCif = new Map<string, Party>();
  const add = (cif: string, name: string, role: Role, key: string) => {
    const norm = normalizeCif(cif ?? '');
    if (!norm) return;
    let p = byCif.get(norm);
    if (!p) {
      p = { cif: cif.trim(), norm, name: (name ?? '').trim(), roles: new Set(), keys: new Set() };
      byCif.set(norm, p);
    }
    p.roles.add(role);
    p.keys.add(key);
  };
  for (const inv of invoices) {
    add(inv.furnizorCif, inv.furnizor, 'furnizor', inv.key);
    add(inv.clientCif, inv.client, 'client', inv.key);
  }
  const collator = new Intl.Collator('ro');
  return [...byCif.values()].sort((a, b) => b.keys.size - a.keys.size || collator.compare(a.name || a.cif, b.name || b.cif));
}

export function roleBadge(roles: Set<Role>): string {
  if (roles.has('client') && roles.has('furnizor')) return 'client · furnizor';
  return roles.has('client') ? 'client' : 'furnizor';
}

export function isConfigured(firme: readonly FirmaIncasari[], cif: string): boolean {
  const n = normalizeCif(cif);
  return firme.some((f) => normalizeCif(f.cif) === n);
}

export function scanningText(p: { done: number; total: number } | null): string {
  return p && p.total > 0 ? `Se citesc fișierele (${p.done} din ${p.total})` : 'Se citesc fișierele...';
}

export function pdfProgressText(mode: 'separate' | 'combined', p: { done: number; total: number }): string {
  if (p.done === 0) return 'Se pregătește motorul PDF (prima rulare durează câteva secunde)...';
  return mode === 'combined'
    ? `Se generează documentul PDF (partea ${p.done} din ${p.total})...`
    : `Se generează PDF-urile: ${p.done} din ${p.total}`;
}

export function noAccountText(n: number): string {
  if (n === 1) return 'O factură achitată nu are un cont de trezorerie configurat și nu a intrat în încasări.';
  return `${invoiceCount(n)} achitate nu au un cont de trezorerie configurat și nu au intrat în încasări.`;
}

/** The lines under a SAGA result, in order. */
export function sagaNotes(r: GenerateResult): { tone: 'amber' | 'plain'; text: string }[] {
  const out: { tone: 'amber' | 'plain'; text: string }[] = [];
  if (r.nrFaraCont > 0) out.push({ tone: 'amber', text: noAccountText(r.nrFaraCont) });
  if (r.cuIncasari && !r.caleIncasari && !r.eroareIncasari && r.nrFaraCont === 0)
    out.push({ tone: 'plain', text: 'Nicio factură achitată în selecție, așa că nu a fost scris niciun fișier de încasări.' });
  if (r.eroareIncasari) out.push({ tone: 'amber', text: `Atenție: ${r.eroareIncasari}.` });
  return out;
}

export function pdfResultText(r: PDFResult): string {
  const head = r.combined ? `PDF generat cu ${r.written} facturi: ${r.outputPath}` : `${r.written} PDF-uri generate în ${r.outputPath}`;
  const failures = r.failures?.length ?? 0;
  return failures > 0 ? `${head} · ${failures} eșuate` : head;
}
