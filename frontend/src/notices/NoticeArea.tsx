import { useEffect, useState, useSyncExternalStore } from 'react';
import appIcon from '../assets/icon.svg';
import { Spinner } from '../components/Spinner';
import { onEvent } from '../native/bridge';
import { countdownFraction, FADE_MS, NoticeStore, type Clock, type Notice } from './store';

const TICK_MS = 100;

function CountdownBar({ notice, clock }: { notice: Notice; clock?: Clock }) {
  const now = () => (clock ? clock.now() : Date.now());
  const [fraction, setFraction] = useState(() => countdownFraction(notice, now()) ?? 0);
  useEffect(() => {
    const update = () => {
      const f = countdownFraction(notice, now()) ?? 0;
      setFraction(f);
      return f;
    };
    if (update() <= 0) return;
    const t = setInterval(() => {
      if (update() <= 0) clearInterval(t);
    }, TICK_MS);
    return () => clearInterval(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [notice.deadline, notice.startTime]);
  return (
    <div className="mt-2 h-1 w-full overflow-hidden rounded-full bg-border">
      <div
        data-testid="notice-countdown"
        className="h-full bg-foreground/60"
        style={{ width: `${fraction * 100}%` }}
      />
    </div>
  );
}

function NoticeCard({ notice, onClose, clock }: { notice: Notice; onClose: () => void; clock?: Clock }) {
  return (
    <div
      role="status"
      aria-live="polite"
      data-notice-id={notice.id}
      data-visible={notice.visible}
      className="pointer-events-auto w-[380px] max-w-[calc(100vw-2rem)] rounded-ui border border-border bg-white p-3 shadow-lg transition-all ease-out"
      style={{
        transitionDuration: `${FADE_MS}ms`,
        opacity: notice.visible ? 1 : 0,
        transform: notice.visible ? 'translateY(0)' : 'translateY(8px)',
      }}
    >
      <div className="flex items-start gap-3">
        <img src={appIcon} alt="" width={28} height={28} className="mt-0.5 shrink-0 rounded-md" />
        <div className="min-w-0 flex-1">
          <div className="text-sm font-semibold">Norvane</div>
          <div className="text-sm break-words whitespace-pre-wrap">{notice.message}</div>
        </div>
        {notice.loading && <Spinner size={16} className="mt-1 shrink-0 text-foreground/70" />}
        {notice.persistent && (
          <button
            type="button"
            aria-label="Închide"
            title="Închide"
            onClick={onClose}
            className="-mt-1 -mr-1 shrink-0 rounded-ui p-1 text-foreground/70 hover:bg-black/5 hover:text-foreground"
          >
            <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
              <path d="M3 3l8 8M11 3l-8 8" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
            </svg>
          </button>
        )}
      </div>
      {notice.deadline > 0 && <CountdownBar notice={notice} clock={clock} />}
    </div>
  );
}

/** The notice stack at the bottom centre; listens to "toast" and "toast-dismiss". */
export function NoticeArea({ clock }: { clock?: Clock }) {
  const [store] = useState(() => new NoticeStore(clock));
  const notices = useSyncExternalStore(store.subscribe, store.getSnapshot);

  useEffect(() => {
    const offShow = onEvent('toast', (p) => store.show(p));
    const offDismiss = onEvent('toast-dismiss', (p) => {
      if (p && typeof p.id === 'string') store.dismiss(p.id);
    });
    return () => {
      offShow();
      offDismiss();
      store.dispose();
    };
  }, [store]);

  return (
    <section
      aria-label="Notificări"
      className="pointer-events-none fixed inset-x-0 bottom-4 z-50 flex flex-col items-center gap-2"
    >
      {notices.map((n) => (
        <NoticeCard key={n.id} notice={n} clock={clock} onClose={() => store.dismiss(n.id)} />
      ))}
    </section>
  );
}
