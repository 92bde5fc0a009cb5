// "/settings/zarn": sync status and which companies are sent to ZARN.
import { useQueryClient } from '@tanstack/react-query';
import zarnLogo from '../assets/zarn.svg';
import { keys } from '../cache/keys';
import { useCompanies, useDebugLogging, useZarnLastSync, useZarnSyncStatus, useZarnTenants, useZarnUploadCifs } from '../cache/queries';
import { Spinner } from '../components/Spinner';
import { RefreshIcon } from '../components/icons';
import { Badge, Band, Button, Section, Switch } from '../components/ui';
import { relativeTime } from '../lib/format';
import { SpvService } from '../native/services';
import { Page } from './Row';
import { buildZarnRows, type ZarnRow } from './zarnRows';

function RowItem({ row, onToggle }: { row: ZarnRow; onToggle: (v: boolean) => void }) {
  const both = row.inLocal && row.inZarn;
  return (
    <li className="flex items-center gap-3 py-2.5">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate text-sm font-medium">{row.name}</span>
          {row.inLocal && <Badge>Local</Badge>}
          {row.inZarn && <Badge tone="green">ZARN</Badge>}
        </div>
        <p className="text-xs text-foreground/70">
          <span className="font-mono">{row.cif}</span> · Ultima sincronizare ZARN: {relativeTime(row.lastUpload) || 'niciuna'}
        </p>
      </div>
      <Switch label={`Încărcare în ZARN pentru ${row.name}`} checked={row.uploadEnabled} disabled={!both} onCheckedChange={onToggle} />
    </li>
  );
}

export function ZarnScreen() {
  const tenants = useZarnTenants();
  const companies = useCompanies();
  const chosen = useZarnUploadCifs();
  const { data: lastSync } = useZarnLastSync();
  const { data: status } = useZarnSyncStatus();
  const { data: debug } = useDebugLogging();
  const client = useQueryClient();
  const loading = tenants.isLoading || companies.isLoading || chosen.isLoading;
  const rows = buildZarnRows(tenants.data ?? [], companies.data ?? [], chosen.data ?? {});
  const connectable = rows.filter((r) => r.inLocal && r.inZarn);
  const others = rows.filter((r) => !(r.inLocal && r.inZarn));
  const toggle = async (cif: string, on: boolean) => {
    try {
      await SpvService.SetZarnUploadCIF(cif, on);
    } catch (e) {
      console.error('SetZarnUploadCIF failed', e);
    }
    void client.invalidateQueries({ queryKey: keys.zarnUploadCifs });
  };

  return (
    <Page title="Integrare ZARN" icon={<img src={zarnLogo} alt="" width={22} height={22} />}>
      <Section
        title="Ultima sincronizare ZARN"
        aside={
          debug && (
            <Button size="sm" disabled={status?.running} onClick={() => SpvService.TriggerZarnSync().catch((e) => console.error('TriggerZarnSync failed', e))}>
              <RefreshIcon size={14} className={status?.running ? 'animate-spin' : ''} />
              {status?.running ? 'Se sincronizează...' : 'Sincronizează tot'}
            </Button>
          )
        }
      >
        <p className="text-sm">{relativeTime(lastSync) || 'Niciuna'}</p>
        {status?.running && status.pending > 0 && <p className="mt-1 text-sm text-foreground/70">{status.pending} mesaje în așteptare...</p>}
        {status?.error && <p className="mt-1 text-sm text-danger-text">{status.error}</p>}
      </Section>
      {loading ? (
        <div className="flex items-center justify-center gap-2 py-8 text-sm text-foreground/70">
          <Spinner /> Se incarca...
        </div>
      ) : (
        <>
          {tenants.isError && <Band tone="error">Nu s-a putut conecta la ZARN. Verificati conexiunea si autentificarea.</Band>}
          {rows.length === 0 && !tenants.isError && (
            <p className="rounded-ui border border-dashed border-border p-6 text-center text-sm text-foreground/70">
              Nu s-au gasit companii. Adaugati dispozitive USB sau conectati-va la ZARN.
            </p>
          )}
          {connectable.length > 0 && (
            <Section title="Conectare posibila">
              <p className="text-xs text-foreground/70">Activati incarcarea documentelor in ZARN pentru companiile dorite.</p>
              <ul className="divide-y divide-border">
                {connectable.map((r) => (
                  <RowItem key={r.cif} row={r} onToggle={(v) => void toggle(r.cif, v)} />
                ))}
              </ul>
            </Section>
          )}
          {others.length > 0 && (
            <Section title="Alte companii">
              <p className="text-xs text-foreground/70">Companii prezente doar local sau doar in ZARN. Incarcarea nu poate fi activata.</p>
              <ul className="divide-y divide-border">
                {others.map((r) => (
                  <RowItem key={r.cif} row={r} onToggle={(v) => void toggle(r.cif, v)} />
                ))}
              </ul>
            </Section>
          )}
        </>
      )}
    </Page>
  );
}
