// The companies of the archive in the sidebar: search, select, re-fetch and
// remove through a right-click menu.
import { useQueryClient } from '@tanstack/react-query';
import { ContextMenu } from 'radix-ui';
import { useDeferredValue, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { keys } from '../cache/keys';
import { useCompanies, useInvalidateCompanies, useZarnUploadCifs } from '../cache/queries';
import { BuildingIcon, CheckIcon } from '../components/icons';
import { Button, Modal, TextInput } from '../components/ui';
import { usePollRunning } from '../hooks/usePollRunning';
import { cifKind, displayName } from '../lib/format';
import { SpvService } from '../native/services';
import type { CIFInfo } from '../native/types';

export function filterCompanies(companies: CIFInfo[], search: string): CIFInfo[] {
  const s = search.trim().toLowerCase();
  if (!s) return companies;
  return companies.filter((c) => displayName(c.label, c.cif).toLowerCase().includes(s) || c.cif.toLowerCase().includes(s));
}

export function CompanyList() {
  const { data: companies = [] } = useCompanies();
  const { data: chosen = {} } = useZarnUploadCifs();
  const [search, setSearch] = useState('');
  const deferred = useDeferredValue(search);
  const [params] = useSearchParams();
  const selected = params.get('cif') ?? '';
  const navigate = useNavigate();
  const pollRunning = usePollRunning();
  const [fetching, setFetching] = useState<string | null>(null);
  const [removing, setRemoving] = useState<CIFInfo | null>(null);
  const client = useQueryClient();

  if (companies.length === 0) return null;
  const shown = filterCompanies(companies, deferred);

  const fetchMax = async (cif: string) => {
    setFetching(cif);
    try {
      await SpvService.FetchMaxCIF(cif);
      void client.invalidateQueries({ queryKey: keys.lastPollTime });
    } catch (e) {
      console.error('FetchMaxCIF failed', e);
    } finally {
      setFetching(null);
    }
  };

  return (
    <div className="mt-4 flex min-h-0 flex-col">
      <h2 className="px-3 pb-2 text-xs font-semibold tracking-wide text-foreground/70 uppercase">Firme</h2>
      {/* Fixed height: in the window's web view a field in a column too short for the list would be squeezed. */}
      <TextInput
        aria-label="Caută firmă"
        placeholder="Caută firmă..."
        value={search}
        onChange={(e) => setSearch(e.target.value)}
        className="mb-2 shrink-0"
      />
      <ul className="flex flex-col gap-0.5" aria-label="Firme">
        {shown.map((c) => {
          const name = displayName(c.label, c.cif);
          const busy = fetching === c.cif;
          return (
            <li key={c.cif}>
              <ContextMenu.Root>
                <ContextMenu.Trigger asChild>
                  <button
                    type="button"
                    aria-current={selected === c.cif ? 'page' : undefined}
                    onClick={() => navigate(`/?cif=${encodeURIComponent(c.cif)}`)}
                    className={`flex w-full items-center gap-2.5 rounded-ui px-3 py-1.5 text-left text-sm ${
                      selected === c.cif ? 'bg-foreground/[0.08] font-medium' : 'hover:bg-foreground/5'
                    }`}
                  >
                    <span className="relative shrink-0 text-foreground/70">
                      <BuildingIcon />
                      {chosen?.[c.cif] && (
                        <span
                          title="Sincronizat în ZARN"
                          className="absolute -right-1 -bottom-1 flex h-2.5 w-2.5 items-center justify-center rounded-full bg-success-text text-white"
                        >
                          <CheckIcon size={8} />
                        </span>
                      )}
                    </span>
                    <span className="min-w-0 flex-1">
                      <span className="block truncate">{name}</span>
                      {c.label && (
                        <span className="block truncate font-mono text-[11px] text-foreground/70">
                          {cifKind(c.cif)}: {c.cif}
                        </span>
                      )}
                    </span>
                    {c.message_count > 0 && (
                      <span className="shrink-0 rounded-full bg-foreground/10 px-1.5 text-[11px] text-foreground/85">{c.message_count}</span>
                    )}
                  </button>
                </ContextMenu.Trigger>
                <ContextMenu.Portal>
                  <ContextMenu.Content className="z-50 min-w-[220px] rounded-ui border border-border bg-surface p-1 shadow-lg">
                    <ContextMenu.Label className="truncate px-2 py-1.5 text-xs font-semibold text-foreground/70">{name}</ContextMenu.Label>
                    <ContextMenu.Separator className="my-1 h-px bg-border" />
                    <ContextMenu.Item
                      disabled={pollRunning || busy}
                      onSelect={() => void fetchMax(c.cif)}
                      className="rounded-[6px] px-2 py-1.5 text-sm outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-foreground/10"
                    >
                      {pollRunning || busy ? 'Se verifică...' : 'Verifică ultimele 60 de zile'}
                    </ContextMenu.Item>
                    <ContextMenu.Item
                      onSelect={() => setRemoving(c)}
                      className="rounded-[6px] px-2 py-1.5 text-sm text-danger-text outline-none data-[highlighted]:bg-destructive/10"
                    >
                      Elimină firma...
                    </ContextMenu.Item>
                  </ContextMenu.Content>
                </ContextMenu.Portal>
              </ContextMenu.Root>
            </li>
          );
        })}
      </ul>
      <RemoveCompanyDialog
        company={removing}
        onClose={() => setRemoving(null)}
        onRemoved={(cif) => {
          if (cif === selected) navigate('/');
        }}
      />
    </div>
  );
}

export function RemoveCompanyDialog({
  company,
  onClose,
  onRemoved,
}: {
  company: CIFInfo | null;
  onClose: () => void;
  onRemoved: (cif: string) => void;
}) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');
  const invalidate = useInvalidateCompanies();
  const name = company ? displayName(company.label, company.cif) : '';
  const confirm = async () => {
    if (!company) return;
    setRunning(true);
    setError('');
    try {
      await SpvService.RemoveCompany(company.cif);
      await invalidate();
      onRemoved(company.cif);
      onClose();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <Modal
      open={company !== null}
      locked={running}
      onOpenChange={(o) => {
        if (!o) {
          setError('');
          onClose();
        }
      }}
      title={`Elimină firma ${name}`}
      description={`Firma va dispărea din listă, iar cele ${company?.message_count ?? 0} mesaje și documentele PDF descărcate pentru ea vor fi șterse de pe acest calculator. Mesajele ei nu vor mai fi preluate de la ANAF. Poți readuce firma oricând din Setări.`}
      footer={
        <>
          <Button disabled={running} onClick={onClose}>
            Anulează
          </Button>
          <Button variant="destructive" disabled={running} busy={running} onClick={() => void confirm()}>
            {running ? 'Se elimină...' : 'Elimină firma'}
          </Button>
        </>
      }
    >
      {error && <p className="text-sm text-danger-text">{error}</p>}
    </Modal>
  );
}
