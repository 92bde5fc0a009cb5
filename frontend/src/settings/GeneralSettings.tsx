// "/settings": personal code, polling, downloads folder, debug log, PKCS#11,
// removed companies and the application version.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { keys } from '../cache/keys';
import {
  useAutoPollEnabled,
  useAutoStartEnabled,
  useDebugLogging,
  useDownloadsLocation,
  useIgnoredCompanies,
  useInvalidateCompanies,
  useSettings,
  useVersion,
} from '../cache/queries';
import { CheckIcon } from '../components/icons';
import { PathPrompt } from '../components/PathPrompt';
import { Spinner } from '../components/Spinner';
import { Button, Modal, Section, Switch, TextInput } from '../components/ui';
import { getTransport } from '../native/bridge';
import { useNativeEvent } from '../native/hooks';
import { SpvService, UpdateService } from '../native/services';
import type { Progress, UpdateInfo } from '../native/types';
import { Page, Row } from './Row';
import { UpdateDialog } from './UpdateDialog';

export const CNP_SAVE_DELAY_MS = 800;
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface Pkcs11Form {
  module_path: string;
  config_path: string;
  slot: number | null;
  poll_days: number;
  poll_interval_minutes: number;
  personal_cnp: string;
}

export const EMPTY_FORM: Pkcs11Form = { module_path: '', config_path: '', slot: null, poll_days: 50, poll_interval_minutes: 60, personal_cnp: '' };

/** Number fields: "" gives the fallback (null for the slot), text that is not a number too. */
export function parseNumberField(text: string, fallback: number | null): number | null {
  if (text.trim() === '') return fallback;
  const n = Number(text);
  return Number.isFinite(n) ? Math.trunc(n) : fallback;
}

function PersonalCnp({ initial }: { initial: string }) {
  // What the user typed, with the stored value it was typed over: once the
  // stored value changes (saved, or changed elsewhere) the field shows it.
  const [typed, setTyped] = useState<{ over: string; text: string } | null>(null);
  const value = typed?.over === initial ? typed.text : initial;
  const [saved, setSaved] = useState(false);
  const client = useQueryClient();
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const tickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      if (tickTimer.current) clearTimeout(tickTimer.current);
    },
    [],
  );
  const change = (v: string) => {
    setTyped({ over: initial, text: v });
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(async () => {
      try {
        await SpvService.SavePersonalCNP(v);
        setSaved(true);
        if (tickTimer.current) clearTimeout(tickTimer.current);
        tickTimer.current = setTimeout(() => setSaved(false), 2000);
        void client.invalidateQueries({ queryKey: keys.settings });
        void client.invalidateQueries({ queryKey: keys.cifsWithLabels });
      } catch (e) {
        console.error('SavePersonalCNP failed', e);
      }
    }, CNP_SAVE_DELAY_MS);
  };
  return (
    <div>
      <label htmlFor="personal-cnp" className="text-sm font-medium">
        CNP Personal
      </label>
      <div className="relative mt-1 max-w-sm">
        <TextInput id="personal-cnp" placeholder="Se va eticheta automat ca Personal" value={value} onChange={(e) => change(e.target.value)} className="pr-8 font-mono" />
        {saved && (
          <span className="absolute top-1/2 right-2.5 -translate-y-1/2 text-success-text" role="status" aria-label="Salvat">
            <CheckIcon size={14} />
          </span>
        )}
      </div>
    </div>
  );
}

function DownloadsFolder() {
  const { data: loc } = useDownloadsLocation();
  const client = useQueryClient();
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [confirmPath, setConfirmPath] = useState<string | null>(null);
  const [typing, setTyping] = useState(false);
  // Files moved so far, from the service, while a move runs.
  const [moved, setMoved] = useState<Progress | null>(null);
  useNativeEvent('downloads-move-progress', (p) => p && setMoved(p));
  // In a browser there is no native folder dialog: the path is typed instead.
  const serve = getTransport().kind === 'serve';

  const start = async () => {
    setResult(null);
    if (serve) {
      setTyping(true);
      return;
    }
    try {
      const path = await SpvService.PickDownloadsDir();
      if (path) setConfirmPath(path);
    } catch (e) {
      setResult({ ok: false, text: message(e) });
    }
  };
  const move = async (path: string) => {
    setConfirmPath(null);
    setMoved(null);
    setRunning(true);
    try {
      await SpvService.ChangeDownloadsDir(path);
      setResult({ ok: true, text: 'Fișierele au fost mutate cu succes.' });
      void client.invalidateQueries({ queryKey: keys.downloadsLocation });
    } catch (e) {
      setResult({ ok: false, text: message(e) });
    } finally {
      setRunning(false);
    }
  };

  return (
    <Section title="Locație fișiere">
      <p className="text-sm font-medium">Folder pentru documente descărcate</p>
      <p className="mt-0.5 text-xs text-foreground/70">
        Alege un folder gol dintr-o unitate locală, iCloud Drive sau orice altă locație. Fișierele existente vor fi mutate automat.
      </p>
      <div className="mt-2 flex items-center gap-2 rounded-ui border border-border bg-foreground/[0.03] px-3 py-2 font-mono text-xs" data-testid="downloads-path">
        <span className="min-w-0 flex-1 break-all">{loc?.path ?? '...'}</span>
        {loc?.is_default && <span className="shrink-0 font-sans text-foreground/70">(implicit)</span>}
      </div>
      <div className="mt-2 flex items-center gap-2">
        <Button size="sm" onClick={() => SpvService.OpenDownloadsDir().catch((e) => console.error('OpenDownloadsDir failed', e))}>
          Deschide folderul
        </Button>
        <Button size="sm" disabled={running} busy={running} onClick={() => void start()}>
          {running ? 'Se mută fișierele...' : 'Schimbă folderul...'}
        </Button>
      </div>
      {running && moved && moved.total > 0 && (
        <div className="mt-2 max-w-sm" data-testid="move-progress">
          <progress className="h-1.5 w-full accent-accent" value={moved.done} max={moved.total} aria-label="Fișiere mutate" />
          <p className="mt-1 text-xs text-foreground/70" role="status">
            Se mută fișierele: {moved.done} din {moved.total}
          </p>
        </div>
      )}
      {result && (
        <p role={result.ok ? 'status' : 'alert'} className={`mt-2 text-sm ${result.ok ? 'text-success-text' : 'text-danger-text'}`}>
          {result.text}
        </p>
      )}
      <PathPrompt
        open={typing}
        title="Alege folderul pentru fișiere"
        label="Calea folderului"
        placeholder="/home/utilizator/Documente/ANAF"
        onCancel={() => setTyping(false)}
        onChoose={(path) => {
          setTyping(false);
          setConfirmPath(path);
        }}
      />
      <Modal
        open={confirmPath !== null}
        onOpenChange={(o) => !o && setConfirmPath(null)}
        title="Schimbă folderul"
        description={
          <span className="whitespace-pre-wrap">{`Vei muta toate fișierele existente în:\n\n${confirmPath ?? ''}\n\nContinui?`}</span>
        }
        footer={
          <>
            <Button onClick={() => setConfirmPath(null)}>Anulează</Button>
            <Button variant="primary" onClick={() => confirmPath && void move(confirmPath)}>
              Mută fișierele
            </Button>
          </>
        }
      />
    </Section>
  );
}

function Pkcs11Section({ initial }: { initial: Pkcs11Form }) {
  const [form, setForm] = useState(initial);
  const [slot, setSlot] = useState(initial.slot === null ? '' : String(initial.slot));
  const [days, setDays] = useState(String(initial.poll_days));
  const [interval, setIntervalText] = useState(String(initial.poll_interval_minutes));
  const [saving, setSaving] = useState(false);
  const client = useQueryClient();
  const save = async () => {
    setSaving(true);
    try {
      await SpvService.SavePKCS11Settings({
        ...form,
        slot: parseNumberField(slot, null),
        poll_days: parseNumberField(days, 50) ?? 50,
        poll_interval_minutes: parseNumberField(interval, 60) ?? 60,
      });
      void client.invalidateQueries({ queryKey: keys.settings });
    } catch (e) {
      console.error('SavePKCS11Settings failed', e);
    } finally {
      setSaving(false);
    }
  };
  const field = (id: string, label: string, input: React.ReactNode) => (
    <div className="flex min-w-0 flex-1 flex-col gap-1">
      <label htmlFor={id} className="text-xs font-medium text-foreground/75">
        {label}
      </label>
      {input}
    </div>
  );
  return (
    <Section title="Configurare PKCS#11">
      <div className="flex flex-col gap-3">
        {field('pk-module', 'Cale modul', <TextInput id="pk-module" className="font-mono" placeholder="Auto-detectat dacă este gol" value={form.module_path} onChange={(e) => setForm({ ...form, module_path: e.target.value })} />)}
        {field('pk-config', 'Cale configurare', <TextInput id="pk-config" className="font-mono" placeholder="Fișier de configurare DUK opțional" value={form.config_path} onChange={(e) => setForm({ ...form, config_path: e.target.value })} />)}
        <div className="flex gap-3">
          {field('pk-slot', 'Slot', <TextInput id="pk-slot" type="number" placeholder="Auto" value={slot} onChange={(e) => setSlot(e.target.value)} />)}
          {field('pk-days', 'Zile interogare', <TextInput id="pk-days" type="number" value={days} onChange={(e) => setDays(e.target.value)} />)}
          {field('pk-interval', 'Interval interogare (min)', <TextInput id="pk-interval" type="number" value={interval} onChange={(e) => setIntervalText(e.target.value)} />)}
        </div>
        <div>
          <Button variant="primary" size="sm" disabled={saving} busy={saving} onClick={() => void save()}>
            Salvează configurarea PKCS#11
          </Button>
        </div>
      </div>
    </Section>
  );
}

function RemovedCompanies() {
  const { data: ignored = [] } = useIgnoredCompanies();
  const [restoring, setRestoring] = useState<string | null>(null);
  const invalidate = useInvalidateCompanies();
  if (ignored.length === 0) return null;
  const restore = async (cif: string) => {
    setRestoring(cif);
    try {
      await SpvService.RestoreCompany(cif);
      await invalidate();
    } catch (e) {
      console.error('RestoreCompany failed', e);
    } finally {
      setRestoring(null);
    }
  };
  return (
    <Section title="Firme eliminate">
      <p className="mb-2 text-xs text-foreground/70">
        Mesajele acestor firme nu mai sunt preluate de la ANAF. La readucere, ultimele 60 de zile se descarcă din nou dacă certificatul mai are drepturi pentru firmă.
      </p>
      <ul className="divide-y divide-border">
        {ignored.map((cif) => (
          <li key={cif} className="flex items-center justify-between py-2">
            <span className="font-mono text-sm">{cif}</span>
            <Button size="sm" disabled={restoring !== null} busy={restoring === cif} onClick={() => void restore(cif)}>
              {restoring === cif ? 'Se readuce...' : 'Readu firma'}
            </Button>
          </li>
        ))}
      </ul>
    </Section>
  );
}

function About() {
  const { data: version } = useVersion();
  const [checking, setChecking] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [packaged, setPackaged] = useState(false);
  useEffect(() => {
    let live = true;
    UpdateService.GetUpdateInfo().then(
      (i) => live && setPackaged(Boolean(i?.package_managed)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const check = async () => {
    setChecking(true);
    setNote(null);
    try {
      await UpdateService.CheckForUpdates();
      const i = await UpdateService.GetUpdateInfo();
      setPackaged(Boolean(i?.package_managed));
      if (i?.available && i.package_managed)
        setNote({ ok: true, text: `Versiunea ${i.latest_version} este disponibilă prin managerul de pachete al sistemului.` });
      else if (i?.available) setInfo(i);
      else setNote({ ok: true, text: 'Aveți ultima versiune.' });
    } catch (e) {
      console.error('update check failed', e);
      setNote({ ok: false, text: 'Verificarea actualizărilor a eșuat.' });
    } finally {
      setChecking(false);
    }
  };
  return (
    <Section title="Despre">
      <div className="flex items-center justify-between">
        <span className="text-sm">{version ? `Norvane v${version}` : 'Norvane'}</span>
        <Button size="sm" disabled={checking} busy={checking} onClick={() => void check()}>
          {checking ? 'Se verifică...' : 'Verifică actualizări'}
        </Button>
      </div>
      {packaged && (
        <p className="mt-2 text-sm text-foreground/75">Actualizările vin prin managerul de pachete al sistemului (de exemplu apt).</p>
      )}
      {note && <p className={`mt-2 text-sm ${note.ok ? 'text-foreground/75' : 'text-danger-text'}`}>{note.text}</p>}
      <UpdateDialog info={info} onClose={() => setInfo(null)} />
    </Section>
  );
}

export function GeneralSettings() {
  const settings = useSettings();
  const autoPoll = useAutoPollEnabled();
  const autoStart = useAutoStartEnabled();
  const debug = useDebugLogging();
  const client = useQueryClient();
  const pk = settings.data?.pkcs11;
  const form: Pkcs11Form = {
    module_path: pk?.module_path ?? '',
    config_path: pk?.config_path ?? '',
    slot: pk?.slot ?? null,
    poll_days: pk?.poll_days ?? 50,
    poll_interval_minutes: pk?.poll_interval_minutes ?? 60,
    personal_cnp: pk?.personal_cnp ?? '',
  };
  const formKey = JSON.stringify(form);
  const toggle = async (op: () => Promise<unknown>, key: readonly string[]) => {
    try {
      await op();
    } catch (e) {
      console.error('setting change failed', e);
    }
    void client.invalidateQueries({ queryKey: [...key] });
  };

  return (
    <Page title="Setări">
      <Section title="Personalizare">
        <PersonalCnp initial={form.personal_cnp} />
      </Section>
      <Section title="Verificare automată">
        <Row title="Verificare automată la fiecare oră" description="Descarcă mesajele noi de la ANAF periodic, fără intervenție manuală">
          <Switch
            label="Verificare automată la fiecare oră"
            checked={autoPoll.data ?? false}
            onCheckedChange={(v) => void toggle(() => SpvService.SetAutoPollEnabled(v), keys.autoPollEnabled)}
          />
        </Row>
        <div className="my-2 h-px bg-border" />
        <Row title="Pornește odată cu sesiunea" description="Norvane pornește automat când vă conectați la calculator">
          <Switch
            label="Pornește odată cu sesiunea"
            checked={autoStart.data ?? false}
            onCheckedChange={(v) => void toggle(() => SpvService.SetAutoStartEnabled(v), keys.autoStartEnabled)}
          />
        </Row>
      </Section>
      <DownloadsFolder />
      <Section title="Jurnal depanare">
        <Row title="Activează jurnalul de depanare" description="Înregistrează activitatea backend-ului în panoul de jurnal">
          <Switch
            label="Activează jurnalul de depanare"
            checked={debug.data ?? false}
            onCheckedChange={(v) => void toggle(() => SpvService.SetDebugLogging(v), keys.debugLogging)}
          />
        </Row>
      </Section>
      {debug.data && (settings.isLoading ? <Spinner /> : <Pkcs11Section key={formKey} initial={form} />)}
      <RemovedCompanies />
      <About />
    </Page>
  );
}
