import appIcon from '../assets/icon.svg';
import { Button } from '../components/ui';
import { useAccount } from './AccountContext';

/** The only screen before sign-in; the outcome arrives as "auth:…" events. */
export function LoginScreen() {
  const { login } = useAccount();
  return (
    <div className="flex h-full flex-col">
      <div className="h-[52px] shrink-0" data-drag-region />
      <main className="flex flex-1 items-center justify-center p-6">
        <div className="w-full max-w-[28rem] rounded-ui border border-border bg-surface p-8 text-center shadow-sm">
          <img src={appIcon} alt="" width={80} height={80} className="mx-auto rounded-2xl" />
          <h1 className="mt-4 text-2xl font-semibold">Norvane</h1>
          <p className="mt-1 text-sm text-foreground/70">Autentifică-te pentru a continua</p>
          <Button variant="primary" size="lg" className="mt-6 w-full" onClick={login}>
            Autentificare cu ZARN
          </Button>
        </div>
      </main>
    </div>
  );
}
