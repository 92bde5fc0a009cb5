import { useState } from 'react';
import appIcon from '../assets/icon.svg';
import { useConvertRequests } from '../convert/hooks';
import type { ConvertRequest } from '../native/types';

function Heading({ children }: { children: React.ReactNode }) {
  return <h1 className="text-2xl font-semibold tracking-tight">{children}</h1>;
}

function Screen({ children }: { children: React.ReactNode }) {
  return <div className="p-6">{children}</div>;
}

export function MessagesScreen() {
  return (
    <Screen>
      <Heading>Panou principal</Heading>
    </Screen>
  );
}

export function ExportScreen() {
  // The request handed over from the file manager; the screen's own work
  // (scan, selection, export) builds on it.
  const [request, setRequest] = useState<ConvertRequest | null>(null);
  useConvertRequests(setRequest);
  return (
    <Screen>
      <Heading>Conversie e-Factura</Heading>
      {request && (
        <p className="mt-3 text-sm">
          <span className="text-foreground/60">{request.action === 'pdf' ? 'Generează PDF: ' : 'Conversie SAGA: '}</span>
          <span data-testid="convert-target" className="font-mono break-all">
            {request.target}
          </span>
        </p>
      )}
    </Screen>
  );
}

export function SettingsScreen() {
  return (
    <Screen>
      <Heading>Setări</Heading>
    </Screen>
  );
}

export function DevicesScreen() {
  return (
    <Screen>
      <Heading>Dispozitive</Heading>
    </Screen>
  );
}

export function ZarnScreen() {
  return (
    <Screen>
      <Heading>Integrare ZARN</Heading>
    </Screen>
  );
}

export function LoginScreen() {
  return (
    <div className="flex h-full flex-col">
      <div className="h-[52px] shrink-0" data-drag-region />
      <div className="flex flex-1 items-center justify-center p-6">
        <div className="w-full max-w-[28rem] rounded-ui border border-border bg-white p-8 text-center shadow-sm">
          <img src={appIcon} alt="" width={80} height={80} className="mx-auto rounded-2xl" />
          <h1 className="mt-4 text-2xl font-semibold">Norvane</h1>
          <p className="mt-1 text-sm text-foreground/60">Autentifică-te pentru a continua</p>
        </div>
      </div>
    </div>
  );
}
