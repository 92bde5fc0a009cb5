// "/settings/devices": tokens with their PINs and polls, then the store
// certificates that can be polled like tokens.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { keys } from '../cache/keys';
import { useDevices, useEnabledSoftCerts, useLastPollTime, useStoreCerts } from '../cache/queries';
import { Spinner } from '../components/Spinner';
import { PencilIcon, RefreshIcon } from '../components/icons';
import { Badge, Button, Modal, Section, Switch, TextInput } from '../components/ui';
import { usePollRunning } from '../hooks/usePollRunning';
import { formatDate, formatDateTime } from '../lib/format';
import { SpvService } from '../native/services';
import type { DeviceInfo, StoreCertInfo } from '../native/types';
import { useOpenPinPrompt } from '../shell/PinPrompt';
import { Page } from './Row';

export const deviceName = (d: DeviceInfo) => d.friendly_name || d.hardware_name;
export const certName = (c: StoreCertInfo) => c.common_name || c.subject || c.thumbprint.slice(0, 12);

function useRequest() {
  const client = useQueryClient();
  const [running, setRunning] = useState<string | null>(null);
  const run = async (id: string, op: () => Promise<unknown>) => {
    setRunning(id);
    try {
      await op();
      void client.invalidateQueries({ queryKey: keys.lastPollTime });
    } catch (e) {
      console.error('poll request failed', e);
    } finally {
      setRunning(null);
    }
  };
  return { running, run };
}

function RenameDialog({ device, onClose }: { device: DeviceInfo | null; onClose: () => void }) {
  const [name, setName] = useState('');
  const [saving, setSaving] = useState(false);
  const client = useQueryClient();
  const [shownFor, setShownFor] = useState<string | null>(null);
  if (device && shownFor !== device.id) {
    setShownFor(device.id);
    setName(deviceName(device));
  }
  if (!device && shownFor !== null) setShownFor(null);
  const save = async () => {
    if (!device || !name.trim()) return;
    setSaving(true);
    try {
      await SpvService.SetFriendlyName(device.id, name.trim());
      void client.invalidateQueries({ queryKey: keys.devices });
      onClose();
    } catch (e) {
      console.error('SetFriendlyName failed', e);
    } finally {
      setSaving(false);
    }
  };
  return (
    <Modal
      open={device !== null}
      onOpenChange={(o) => !o && onClose()}
      title="Denumire dispozitiv"
      footer={
        <>
          <Button onClick={onClose}>Anulează</Button>
          <Button variant="primary" type="submit" form="rename-form" disabled={!name.trim() || saving} busy={saving}>
            Salvează
          </Button>
        </>
      }
    >
      <form
        id="rename-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <TextInput autoFocus aria-label="Numele dispozitivului" placeholder="Numele dispozitivului" value={name} onChange={(e) => setName(e.target.value)} />
      </form>
    </Modal>
  );
}

function StoreCerts({ pollRunning }: { pollRunning: boolean }) {
  const certs = useStoreCerts();
  const { data: enabled = {} } = useEnabledSoftCerts();
  const client = useQueryClient();
  const sync = useRequest();
  const [testing, setTesting] = useState<string | null>(null);
  const [reports, setReports] = useState<Record<string, string>>({});
  const test = async (thumb: string) => {
    setTesting(thumb);
    try {
      const r = await SpvService.TestSoftCertWithCert(thumb);
      setReports((m) => ({ ...m, [thumb]: r }));
    } catch (e) {
      setReports((m) => ({ ...m, [thumb]: `Eroare: ${e instanceof Error ? e.message : String(e)}` }));
    } finally {
      setTesting(null);
    }
  };
  const setEnabled = async (thumb: string, on: boolean) => {
    try {
      await SpvService.SetSoftCertEnabled(thumb, on);
    } catch (e) {
      console.error('SetSoftCertEnabled failed', e);
    }
    void client.invalidateQueries({ queryKey: keys.enabledSoftCerts });
    void client.invalidateQueries({ queryKey: keys.hasEnabledSoftCerts });
  };
  const now = Date.now();
  return (
    <Section
      title="Certificate software"
      aside={
        Object.keys(enabled ?? {}).length > 0 && (
          <Button size="sm" disabled={sync.running !== null || pollRunning} onClick={() => void sync.run('all', () => SpvService.SyncAll())}>
            Sincronizare
          </Button>
        )
      }
    >
      <p className="mb-3 text-xs text-foreground/70">Activați certificatele pe care doriți să le folosiți pentru verificarea mesajelor ANAF.</p>
      {certs.isLoading ? (
        <p className="text-sm text-foreground/70">Se încarcă certificatele...</p>
      ) : (certs.data ?? []).length === 0 ? (
        <p className="text-sm text-foreground/70">Nu s-au găsit certificate software instalate pe sistem.</p>
      ) : (
        <ul className="flex flex-col divide-y divide-border">
          {(certs.data ?? []).map((c) => {
            const expired = c.not_after && new Date(c.not_after).getTime() < now;
            return (
              <li key={c.thumbprint} className="py-3">
                <div className="flex items-start gap-3">
                  <div className="min-w-0 flex-1">
                    <div className="flex flex-wrap items-center gap-2">
                      <span className="truncate text-sm font-medium">{certName(c)}</span>
                      {expired && <Badge tone="red">Expirat</Badge>}
                      {!c.has_private_key && <Badge tone="orange">Fără cheie privată</Badge>}
                    </div>
                    <p className="truncate text-xs text-foreground/70">Emis de: {c.issuer}</p>
                    <p className="text-xs text-foreground/70">
                      Valid: {formatDate(c.not_before)} — {formatDate(c.not_after)}
                    </p>
                  </div>
                  <Button size="sm" disabled={testing === c.thumbprint || !c.has_private_key} busy={testing === c.thumbprint} onClick={() => void test(c.thumbprint)}>
                    Test
                  </Button>
                  <Switch
                    label={`Folosește certificatul ${certName(c)}`}
                    checked={Boolean(enabled?.[c.thumbprint])}
                    disabled={!c.has_private_key}
                    onCheckedChange={(v) => void setEnabled(c.thumbprint, v)}
                  />
                </div>
                {reports[c.thumbprint] !== undefined && (
                  <pre tabIndex={0} className="mt-2 max-h-32 overflow-auto rounded-ui bg-foreground/5 p-2 font-mono text-xs whitespace-pre-wrap">
                    {reports[c.thumbprint]}
                  </pre>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </Section>
  );
}

export function DevicesScreen() {
  const devices = useDevices();
  const { data: lastPoll = 0 } = useLastPollTime();
  const pollRunning = usePollRunning();
  const openPin = useOpenPinPrompt();
  const all = useRequest();
  const per = useRequest();
  const [renaming, setRenaming] = useState<DeviceInfo | null>(null);
  const list = devices.data ?? [];

  return (
    <Page title="Dispozitive">
      {devices.isLoading ? (
        <div className="flex justify-center py-10">
          <Spinner size={20} />
        </div>
      ) : (
        <>
          <div className="flex items-center justify-between rounded-ui border border-border bg-surface px-4 py-3 text-sm">
            <span>
              {list.length} dispozitiv(e) conectate <span className="px-1 text-foreground/40">•</span> Ultima verificare:{' '}
              {lastPoll ? formatDateTime(lastPoll) : 'Niciodată'}
            </span>
            <Button size="sm" disabled={all.running !== null || pollRunning} onClick={() => void all.run('all', () => SpvService.SyncAll())}>
              <RefreshIcon size={14} className={all.running || pollRunning ? 'animate-spin' : ''} />
              Sincronizare tot
            </Button>
          </div>
          {list.length === 0 ? (
            <p className="rounded-ui border border-dashed border-border p-6 text-center text-sm text-foreground/70">
              Nu s-au detectat token-uri USB. Conectați un dispozitiv token.
            </p>
          ) : (
            list.map((d) => (
              <div key={d.id} className="rounded-ui border border-border bg-surface p-4" data-device-id={d.id}>
                <div className="flex items-start gap-3">
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center gap-1.5">
                      <span className="truncate font-medium">{deviceName(d)}</span>
                      <button
                        type="button"
                        title="Redenumește"
                        aria-label={`Redenumește ${deviceName(d)}`}
                        className="rounded-ui p-1 text-foreground/70 hover:bg-foreground/10"
                        onClick={() => setRenaming(d)}
                      >
                        <PencilIcon size={14} />
                      </button>
                    </div>
                    {d.friendly_name && d.hardware_name !== d.friendly_name && <p className="text-xs text-foreground/70">{d.hardware_name}</p>}
                    <p className="mt-1 text-xs text-foreground/70">Ultima activitate: {formatDateTime(d.last_seen)}</p>
                  </div>
                  {d.has_password ? <Badge tone="green">PIN setat</Badge> : <Badge tone="orange">PIN lipsă</Badge>}
                </div>
                <div className="mt-3 flex gap-2">
                  {!d.has_password && (
                    <Button size="sm" variant="primary" onClick={() => openPin(d.id, deviceName(d))}>
                      Setează PIN
                    </Button>
                  )}
                  <Button size="sm" disabled={pollRunning || !d.has_password} onClick={() => void per.run(`max:${d.id}`, () => SpvService.FetchMaxDevice(d.id))}>
                    Descarcă tot
                  </Button>
                  <Button
                    size="sm"
                    disabled={per.running === `sync:${d.id}` || pollRunning || !d.has_password}
                    busy={per.running === `sync:${d.id}`}
                    onClick={() => void per.run(`sync:${d.id}`, () => SpvService.SyncDevice(d.id))}
                  >
                    Sincronizare
                  </Button>
                </div>
              </div>
            ))
          )}
        </>
      )}
      <StoreCerts pollRunning={pollRunning} />
      <RenameDialog device={renaming} onClose={() => setRenaming(null)} />
    </Page>
  );
}
