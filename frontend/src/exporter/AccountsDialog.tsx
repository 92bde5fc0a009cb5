// "Conturi de trezorerie": which treasury account receives the payments of
// invoices of a given series, per company.
import { useMemo, useState } from 'react';
import { CloseIcon, PlusIcon, TrashIcon } from '../components/icons';
import { Button, Modal, TextInput } from '../components/ui';
import { invoiceCount } from '../lib/format';
import type { FirmaIncasari, IncasariConfig, InvoiceSummary, RegulaIncasare } from '../native/types';
import { isConfigured, roleBadge, scanParties } from './logic';

const copyFirme = (f: FirmaIncasari[] | null | undefined): FirmaIncasari[] =>
  (f ?? []).map((c) => ({ ...c, reguli: (c.reguli ?? []).map((r) => ({ ...r })) }));

export function AccountsDialog({
  open,
  onOpenChange,
  rules,
  invoices,
  onSave,
}: {
  open: boolean;
  onOpenChange: (o: boolean) => void;
  rules: IncasariConfig | null;
  invoices: InvoiceSummary[];
  onSave: (config: IncasariConfig) => Promise<void>;
}) {
  const [firme, setFirme] = useState<FirmaIncasari[]>([]);
  const [error, setError] = useState('');
  const [picking, setPicking] = useState(false);
  const [saving, setSaving] = useState(false);
  // Opening the dialog (or new rules arriving while it is open) starts the
  // draft over from the stored rules.
  const [draftOf, setDraftOf] = useState<{ open: boolean; rules: IncasariConfig | null }>({ open: false, rules: null });
  if (draftOf.open !== open || draftOf.rules !== rules) {
    setDraftOf({ open, rules });
    if (open) {
      setFirme(copyFirme(rules?.firme));
      setError('');
      setPicking(false);
    }
  }
  const parties = useMemo(() => (picking ? scanParties(invoices) : []), [picking, invoices]);

  const updateRule = (fi: number, ri: number, patch: Partial<RegulaIncasare>) =>
    setFirme((fs) => fs.map((f, i) => (i !== fi ? f : { ...f, reguli: (f.reguli ?? []).map((r, j) => (j === ri ? { ...r, ...patch } : r)) })));
  const save = async () => {
    setSaving(true);
    setError('');
    try {
      await onSave({ genereaza: rules?.genereaza ?? false, firme });
      onOpenChange(false);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open={open}
      onOpenChange={onOpenChange}
      locked={saving}
      width="max-w-2xl"
      title="Conturi de trezorerie"
      description="Pentru fiecare firmă, spune ce cont primește încasările facturilor cu o anumită serie. Seria se caută oriunde în numărul facturii. Se încasează doar facturile deja achitate."
      footer={
        <>
          <Button disabled={saving} onClick={() => onOpenChange(false)}>
            Renunță
          </Button>
          <Button variant="primary" disabled={saving} busy={saving} onClick={() => void save()}>
            {saving ? 'Se salvează...' : 'Salvează'}
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-3">
        {firme.length === 0 && <p className="text-sm text-foreground/70">Nicio firmă configurată.</p>}
        {firme.map((f, fi) => (
          <div key={fi} className="rounded-ui border border-border p-3">
            <div className="mb-2 flex items-center gap-2">
              <span className="font-mono text-xs text-foreground/70">{f.cif}</span>
              <span className="min-w-0 flex-1 truncate text-sm font-medium">{f.nume}</span>
              <button
                type="button"
                title="Șterge firma"
                aria-label="Șterge firma"
                className="rounded-ui p-1 text-foreground/70 hover:bg-foreground/10"
                onClick={() => setFirme((fs) => fs.filter((_, i) => i !== fi))}
              >
                <TrashIcon size={14} />
              </button>
            </div>
            {(f.reguli ?? []).map((r, ri) => (
              <div key={ri} className="mb-2 flex items-center gap-2">
                <select
                  aria-label="Direcție"
                  value={r.directie}
                  onChange={(e) => updateRule(fi, ri, { directie: e.target.value })}
                  className="h-8 rounded-ui border border-border bg-surface px-2 text-sm"
                >
                  <option value="primite">Facturi primite</option>
                  <option value="emise">Facturi emise</option>
                </select>
                <TextInput aria-label="Serie" placeholder="Serie (ex. UBER)" value={r.serie} onChange={(e) => updateRule(fi, ri, { serie: e.target.value })} />
                <TextInput aria-label="Cont" placeholder="Cont (ex. 5125.UBER)" value={r.cont} onChange={(e) => updateRule(fi, ri, { cont: e.target.value })} />
                <button
                  type="button"
                  title="Șterge regula"
                  aria-label="Șterge regula"
                  className="rounded-ui p-1 text-foreground/70 hover:bg-foreground/10"
                  onClick={() => setFirme((fs) => fs.map((x, i) => (i !== fi ? x : { ...x, reguli: (x.reguli ?? []).filter((_, j) => j !== ri) })))}
                >
                  <TrashIcon size={14} />
                </button>
              </div>
            ))}
            <Button
              size="sm"
              variant="ghost"
              onClick={() => setFirme((fs) => fs.map((x, i) => (i !== fi ? x : { ...x, reguli: [...(x.reguli ?? []), { directie: 'primite', serie: '', cont: '' }] })))}
            >
              <PlusIcon size={14} /> Adaugă serie
            </Button>
          </div>
        ))}
        {picking ? (
          <div className="rounded-ui border border-border">
            <div className="flex items-center justify-between border-b border-border px-3 py-2">
              <span className="text-sm font-medium">Alege o firmă din facturile scanate</span>
              <button
                type="button"
                title="Renunță la alegerea firmei"
                aria-label="Renunță la alegerea firmei"
                className="rounded-ui p-1 text-foreground/70 hover:bg-foreground/10"
                onClick={() => setPicking(false)}
              >
                <CloseIcon size={14} />
              </button>
            </div>
            {parties.length === 0 ? (
              <p className="p-3 text-sm text-foreground/70">Nicio firmă găsită în scanare.</p>
            ) : (
              <ul className="max-h-60 overflow-y-auto p-1">
                {parties.map((p) => {
                  const added = isConfigured(firme, p.cif);
                  const label = p.name || p.cif;
                  return (
                    <li key={p.norm}>
                      <button
                        type="button"
                        disabled={added}
                        title={added ? 'Firma este deja adăugată' : `Adaugă ${label}`}
                        onClick={() => {
                          setFirme((fs) => [...fs, { cif: p.cif, nume: p.name, reguli: [] }]);
                          setPicking(false);
                        }}
                        className="flex w-full items-center gap-2 rounded-[6px] px-2 py-1.5 text-left text-sm hover:bg-foreground/5 disabled:opacity-60"
                      >
                        <span className="min-w-0 flex-1 truncate">{label}</span>
                        <span className="font-mono text-xs text-foreground/70">{p.cif}</span>
                        <span className="rounded-full bg-foreground/10 px-1.5 text-[11px]">{roleBadge(p.roles)}</span>
                        <span className="w-24 text-right text-xs text-foreground/70">{added ? 'adăugată' : invoiceCount(p.keys.size)}</span>
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
          </div>
        ) : (
          <div>
            <Button size="sm" onClick={() => setPicking(true)}>
              <PlusIcon size={14} /> Adaugă firmă
            </Button>
          </div>
        )}
        {error && <p className="text-sm text-danger-text">{error}</p>}
      </div>
    </Modal>
  );
}
