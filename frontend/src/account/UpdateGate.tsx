// Runs before the application is shown: installs an offered update and
// restarts. Any failure lets the application through without a word.
import { useEffect, useState, type ReactNode } from 'react';
import { Spinner } from '../components/Spinner';
import { DownloadIcon } from '../components/icons';
import { UpdateService } from '../native/services';

type GateState = { step: 'checking' } | { step: 'downloading'; version: string } | { step: 'restarting' } | { step: 'none' };

export function UpdateGate({ children }: { children: ReactNode }) {
  const [state, setState] = useState<GateState>({ step: 'checking' });
  useEffect(() => {
    let live = true;
    const set = (s: GateState) => live && setState(s);
    (async () => {
      try {
        if (!(await UpdateService.CheckForUpdates())) return set({ step: 'none' });
        const info = await UpdateService.GetUpdateInfo();
        // A packaged install is updated by the package manager; the settings say so.
        if (info?.package_managed) return set({ step: 'none' });
        set({ step: 'downloading', version: info?.latest_version ?? '' });
        await UpdateService.ApplyUpdate();
        set({ step: 'restarting' });
        await UpdateService.RestartApp();
      } catch (e) {
        console.warn('update gate', e);
        set({ step: 'none' });
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  if (state.step === 'none') return <>{children}</>;
  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 text-sm text-foreground/80" data-update-gate={state.step}>
      {state.step === 'checking' && (
        <>
          <Spinner size={24} />
          <p>Se verifică actualizările...</p>
        </>
      )}
      {state.step === 'downloading' && (
        <>
          <DownloadIcon size={28} className="animate-pulse" />
          <p className="font-medium">Se instalează v{state.version}</p>
          <p className="text-foreground/70">Aplicația se va reporni automat.</p>
        </>
      )}
      {state.step === 'restarting' && (
        <>
          <Spinner size={24} />
          <p>Se repornește...</p>
        </>
      )}
    </main>
  );
}
