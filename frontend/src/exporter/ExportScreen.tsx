// Folder or file of e-Factura invoices in; SAGA import file, receipts and
// PDFs out. The native export service does the work; this screen drives it.
import { useDeferredValue, useEffect, useMemo, useState } from 'react';
import { PathPrompt } from '../components/PathPrompt';
import { Spinner } from '../components/Spinner';
import { FolderIcon } from '../components/icons';
import { Band, Button, Checkbox, TextInput } from '../components/ui';
import { useConvertRequests } from '../convert/hooks';
import { getTransport } from '../native/bridge';
import { useNativeEvent } from '../native/hooks';
import { SagaExportService as Svc } from '../native/services';
import type { ConvertRequest, GenerateResult, IncasariConfig, PDFResult, Progress, ScanResult } from '../native/types';
import { AccountsDialog } from './AccountsDialog';
import { InvoiceTable } from './InvoiceTable';
import { matchesInvoice, pdfProgressText, pdfResultText, sagaNotes, scanningText, toggleListed } from './logic';

type Action = 'scan' | 'saga' | 'separate' | 'combined' | null;
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function ExportScreen() {
  const [scan, setScan] = useState<ScanResult | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [scanProgress, setScanProgress] = useState<Progress | null>(null);
  const [pdfProgress, setPdfProgress] = useState<Progress | null>(null);
  const [action, setAction] = useState<Action>(null);
  const [error, setError] = useState('');
  const [sagaPath, setSagaPath] = useState('');
  const [genResult, setGenResult] = useState<GenerateResult | null>(null);
  const [pdfResult, setPdfResult] = useState<PDFResult | null>(null);
  const [requested, setRequested] = useState<string | null>(null);
  const [rules, setRules] = useState<IncasariConfig | null>(null);
  const [savingFlag, setSavingFlag] = useState(false);
  const [search, setSearch] = useState('');
  const [accountsOpen, setAccountsOpen] = useState(false);
  const deferredSearch = useDeferredValue(search);

  useEffect(() => {
    Svc.IncasariSettings().then(setRules, (e) => console.error('IncasariSettings failed', e));
  }, []);
  useNativeEvent('sagaexport:progress', (p) => p && setScanProgress(p));
  useNativeEvent('pdfexport:progress', (p) => p && setPdfProgress(p));

  const runScan = async (target: string) => {
    setAction('scan');
    setError('');
    setSagaPath('');
    setPdfResult(null);
    setGenResult(null);
    setScan(null);
    setScanProgress({ done: 0, total: 0 });
    try {
      const r = await Svc.ScanPath(target);
      // The native side keeps the scan that finished last as its current one;
      // showing the last to finish keeps the screen and the service agreeing.
      setScan(r);
      setSelected(new Set((r.invoices ?? []).map((i) => i.key)));
      setSearch('');
      Svc.PrepareRenderer().catch((e) => console.warn('PrepareRenderer', e));
    } catch (e) {
      setError(message(e));
    } finally {
      setAction(null);
      setScanProgress(null);
    }
  };

  useConvertRequests((req: ConvertRequest) => {
    setRequested(req.action === 'pdf' || req.action === 'saga' ? req.action : null);
    void runScan(req.target);
  });

  // In a browser there is no native folder dialog: the path is typed.
  const serve = getTransport().kind === 'serve';
  const [typing, setTyping] = useState(false);
  const pathPrompt = (
    <PathPrompt
      open={typing}
      title="Alege folderul cu e-Facturi"
      label="Calea folderului sau a fișierului"
      placeholder="/home/utilizator/Facturi SPV"
      onCancel={() => setTyping(false)}
      onChoose={(path) => {
        setTyping(false);
        void runScan(path);
      }}
    />
  );
  const pick = async () => {
    if (serve) return setTyping(true);
    try {
      const path = await Svc.PickFolder();
      if (path) await runScan(path);
    } catch (e) {
      setError(message(e));
    }
  };

  const keys = () => [...selected];
  const generateSaga = async () => {
    setAction('saga');
    setError('');
    setPdfResult(null);
    setGenResult(null);
    try {
      const r = await Svc.Generate(keys(), rules?.genereaza ?? false);
      setGenResult(r);
      setSagaPath(r.caleSaga);
    } catch (e) {
      setError(message(e));
    } finally {
      setAction(null);
    }
  };
  const generatePdf = async (mode: 'separate' | 'combined') => {
    setAction(mode);
    setError('');
    setSagaPath('');
    setGenResult(null);
    setPdfResult(null);
    setPdfProgress(mode === 'combined' ? { done: 0, total: 1 } : { done: 0, total: selected.size });
    try {
      setPdfResult(await Svc.GeneratePDF(keys(), mode === 'combined'));
    } catch (e) {
      setError(message(e));
    } finally {
      setAction(null);
      setPdfProgress(null);
    }
  };
  const reveal = (path: string) => Svc.RevealFile(path).catch((e) => setError(message(e)));
  const clearOutputs = () => {
    setSagaPath('');
    setPdfResult(null);
    setGenResult(null);
  };
  const toggleReceipts = async (on: boolean) => {
    setSavingFlag(true);
    try {
      await Svc.SetGenereazaIncasari(on);
      setRules(await Svc.IncasariSettings());
    } catch (e) {
      setError(message(e));
    } finally {
      setSavingFlag(false);
    }
  };
  const saveRules = async (config: IncasariConfig) => {
    await Svc.SaveIncasariSettings(config);
    setRules(config);
    try {
      const invoices = await Svc.RefreshSummaries();
      setScan((s) => (s ? { ...s, invoices: invoices ?? [] } : s));
    } catch (e) {
      setError(message(e));
    }
  };

  const invoices = useMemo(() => scan?.invoices ?? [], [scan]);
  const listed = useMemo(() => invoices.filter((i) => matchesInvoice(i, deferredSearch)), [invoices, deferredSearch]);

  if (action === 'scan')
    return (
      <div className="flex h-full items-center justify-center gap-2 text-sm text-foreground/75" role="status">
        <Spinner /> {scanningText(scanProgress)}
      </div>
    );

  if (!scan)
    return (
      <div className="flex h-full flex-col items-center justify-center gap-4 p-8 text-center">
        {error && (
          <Band tone="error" className="max-w-lg">
            {error}
          </Band>
        )}
        <FolderIcon size={44} className="text-foreground/45" />
        <h1 className="text-lg font-semibold">Conversie e-Factura</h1>
        <p className="max-w-lg text-sm text-foreground/70">
          Alege un folder cu e-Facturi descărcate din SPV. Fișierele XML și arhivele ZIP sunt citite, duplicatele sunt eliminate, iar rezultatul —
          import Saga sau PDF — este salvat lângă folder.
        </p>
        <Button variant="primary" onClick={() => void pick()}>
          Alege folder
        </Button>
        {pathPrompt}
      </div>
    );

  const isFile = scan.isFile;
  const preferPdf = isFile || requested === 'pdf';
  const running = action !== null;
  const none = selected.size === 0;
  const w = scan.warnings ?? { skippedFiles: [], duplicatesRemoved: 0, filesRead: 0 };
  const skipped = w.skippedFiles ?? [];
  const label = (a: Exclude<Action, null | 'scan'>, text: string) => (action === a ? 'Se generează...' : text);

  return (
    <div className="flex h-full flex-col gap-3 px-6 pb-4">
      <header className="flex items-start gap-4">
        <div className="min-w-0 flex-1">
          <h1 className="truncate text-lg font-semibold" title={scan.folder} data-testid="scanned-path">
            {scan.folder}
          </h1>
          <p className="text-sm text-foreground/70">
            {selected.size} din {invoices.length} facturi selectate · {w.filesRead} fișiere citite
          </p>
        </div>
        <Button disabled={running} onClick={() => void pick()}>
          Alt folder
        </Button>
      </header>

      <div className="flex flex-wrap items-center gap-2">
        {!isFile && (
          <Button variant={preferPdf ? 'secondary' : 'primary'} disabled={running || none} busy={action === 'saga'} onClick={() => void generateSaga()}>
            {label('saga', 'Import Saga')}
          </Button>
        )}
        <Button
          variant={preferPdf ? 'primary' : 'secondary'}
          title="Câte un PDF pentru fiecare factură, într-un folder nou"
          disabled={running || none}
          busy={action === 'separate'}
          onClick={() => void generatePdf('separate')}
        >
          {label('separate', 'PDF separate')}
        </Button>
        <Button
          title="Toate facturile selectate într-un singur document PDF"
          disabled={running || none}
          busy={action === 'combined'}
          onClick={() => void generatePdf('combined')}
        >
          {label('combined', 'PDF într-un fișier')}
        </Button>
        {!isFile && (
          <>
            <label className="ml-2 flex items-center gap-2 text-sm">
              <Checkbox
                checked={rules?.genereaza ?? false}
                disabled={running || savingFlag || !rules}
                onCheckedChange={(v) => void toggleReceipts(v)}
                label="Și fișier de încasări"
              />
              Și fișier de încasări
              {(savingFlag || !rules) && <Spinner size={12} />}
            </label>
            <Button size="sm" variant="ghost" disabled={running} onClick={() => setAccountsOpen(true)}>
              Conturi
            </Button>
          </>
        )}
        {none && <span className="text-sm text-warning-text">Selectează cel puțin o factură.</span>}
      </div>

      {(action === 'separate' || action === 'combined') && pdfProgress && (
        <Band tone="info">
          <span className="flex items-center gap-2">
            <Spinner size={14} /> {pdfProgressText(action, pdfProgress)}
          </span>
        </Band>
      )}
      {error && <Band tone="error">{error}</Band>}
      {sagaPath && genResult && (
        <Band tone="success">
          <div className="flex items-center gap-2">
            <span className="min-w-0 flex-1 break-all">Fișier generat: {sagaPath}</span>
            <Button size="sm" onClick={() => void reveal(sagaPath)}>
              Arată fișierul
            </Button>
            <Button size="sm" variant="ghost" onClick={clearOutputs}>
              Închide
            </Button>
          </div>
          {genResult.caleIncasari && (
            <div className="mt-1 flex items-center gap-2">
              <span className="min-w-0 flex-1 break-all">
                Încasări ({genResult.nrIncasari}): {genResult.caleIncasari}
              </span>
              <Button size="sm" onClick={() => void reveal(genResult.caleIncasari)}>
                Arată fișierul
              </Button>
            </div>
          )}
          {sagaNotes(genResult).map((n, i) => (
            <p key={i} className={`mt-1 ${n.tone === 'amber' ? 'text-warning-text' : 'text-foreground/75'}`}>
              {n.text}
            </p>
          ))}
        </Band>
      )}
      {pdfResult && (
        <Band tone="success">
          <div className="flex items-center gap-2">
            <span className="min-w-0 flex-1 break-all">{pdfResultText(pdfResult)}</span>
            <Button size="sm" onClick={() => void reveal(pdfResult.outputPath)}>
              Arată fișierul
            </Button>
            <Button size="sm" variant="ghost" onClick={clearOutputs}>
              Închide
            </Button>
          </div>
        </Band>
      )}
      {(w.duplicatesRemoved > 0 || skipped.length > 0) && (
        <Band tone="warning">
          <p>
            {[w.duplicatesRemoved > 0 && `${w.duplicatesRemoved} duplicate eliminate`, skipped.length > 0 && `${skipped.length} fișiere ignorate`]
              .filter(Boolean)
              .join(' · ')}
          </p>
          {skipped.length > 0 && (
            <ul className="mt-1 max-h-32 overflow-y-auto font-mono text-xs" tabIndex={0} aria-label="Fișiere ignorate">
              {skipped.map((f, i) => (
                <li key={i}>{f}</li>
              ))}
            </ul>
          )}
        </Band>
      )}

      {invoices.length === 0 ? (
        <p className="py-10 text-center text-sm text-foreground/70">Nu a fost găsită nicio e-Factură.</p>
      ) : (
        <>
          <div className="flex items-center gap-3">
            <TextInput
              type="search"
              aria-label="Caută facturi"
              placeholder="Caută după furnizor, CIF, număr sau client..."
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              className="max-w-md"
            />
            {search.trim() && (
              <span className="text-sm text-foreground/70">
                {listed.length} din {invoices.length}
              </span>
            )}
          </div>
          <InvoiceTable
            invoices={listed}
            selected={selected}
            searching={deferredSearch.trim() !== ''}
            onToggle={(k) =>
              setSelected((s) => {
                const n = new Set(s);
                if (n.has(k)) n.delete(k);
                else n.add(k);
                return n;
              })
            }
            onToggleListed={() => setSelected((s) => toggleListed(s, listed))}
          />
        </>
      )}
      {pathPrompt}
      <AccountsDialog open={accountsOpen} onOpenChange={setAccountsOpen} rules={rules} invoices={invoices} onSave={saveRules} />
    </div>
  );
}
