import { displayName, formatDateTime } from '../lib/format';
import { SpvService } from '../native/services';
import type { MessageInfo } from '../native/types';
import { Button } from '../components/ui';
import { DocumentViewer } from './DocumentViewer';
import { isSynced } from './filters';

export function DetailPane({ message, label }: { message: MessageInfo | null; label: string }) {
  if (!message)
    return (
      <div className="flex h-full items-center justify-center p-8 text-sm text-foreground/70">Selectați un mesaj pentru a vedea detaliile</div>
    );
  const m = message;
  const company = label ? `${displayName(label, m.cif)} (${m.cif})` : m.cif;
  return (
    <article className="flex h-full min-w-0 flex-col" aria-label="Detalii mesaj">
      <header className="border-b border-border px-5 pt-1 pb-3">
        <div className="flex items-start gap-3">
          <div className="min-w-0 flex-1">
            <h2 className="text-base font-semibold">{m.type || 'Document'}</h2>
            <p className="mt-0.5 text-sm break-words text-foreground/75">{m.details}</p>
          </div>
          {m.download_path && (
            <div className="flex shrink-0 gap-2">
              <Button size="sm" onClick={() => SpvService.SaveFileAs(m.download_path).catch((e) => console.error('SaveFileAs failed', e))}>
                Salvează ca
              </Button>
              <Button size="sm" onClick={() => SpvService.OpenFile(m.download_path).catch((e) => console.error('OpenFile failed', e))}>
                Deschide fișier
              </Button>
            </div>
          )}
        </div>
        <p className="mt-2 flex flex-wrap gap-x-4 gap-y-1 text-xs text-foreground/70">
          <span>{company}</span>
          <span>Dispozitiv: {m.device_name}</span>
          <span>Data: {formatDateTime(m.created_at_iso)}</span>
          {isSynced(m) && <span className="font-medium text-success-text">Încărcat</span>}
        </p>
      </header>
      {/* Focusable so that the document scrolls from the keyboard even when it holds no control. */}
      <div className="min-h-0 flex-1 overflow-y-auto bg-foreground/[0.03] p-4" role="region" aria-label="Document" tabIndex={0}>
        {m.download_path ? (
          <DocumentViewer key={`${m.device_id}:${m.id}:${m.download_path}`} deviceId={m.device_id} messageId={m.id} path={m.download_path} />
        ) : (
          <p className="py-16 text-center text-sm text-foreground/70">PDF-ul nu a fost încă descărcat</p>
        )}
      </div>
    </article>
  );
}
