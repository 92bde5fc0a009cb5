// The notice stack: shown in arrival order, replaced in place by id, hidden
// after 3 s unless loading or persistent, removed after a 300 ms fade.
import type { ToastPayload } from '../native/types';

export const AUTO_HIDE_MS = 3000;
export const FADE_MS = 300;

export interface Notice {
  id: string;
  message: string;
  loading: boolean;
  persistent: boolean;
  /** Unix time in milliseconds; 0 = none. */
  deadline: number;
  visible: boolean;
  /** Local time in milliseconds of this notice's (latest) arrival. */
  startTime: number;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

function finiteNumber(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export class NoticeStore {
  private notices: Notice[] = [];
  private readonly hideTimers = new Map<string, unknown>();
  private readonly removeTimers = new Map<string, unknown>();
  private readonly listeners = new Set<() => void>();

  constructor(private readonly clock: Clock = systemClock) {}

  /** The current stack, oldest first; a new array after every change. */
  getSnapshot = (): readonly Notice[] => this.notices;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** A "toast" payload: shows a notice or replaces the one with its id. */
  show(payload: ToastPayload | null | undefined): void {
    if (!payload || typeof payload !== 'object' || typeof payload.id !== 'string') return;
    const id = payload.id;
    this.cancel(this.hideTimers, id);
    this.cancel(this.removeTimers, id); // a fading notice comes back
    const notice: Notice = {
      id,
      message: typeof payload.message === 'string' ? payload.message : String(payload.message ?? ''),
      loading: payload.loading === true,
      persistent: payload.persistent === true,
      deadline: finiteNumber(payload.deadline),
      visible: true,
      startTime: this.clock.now(),
    };
    const at = this.notices.findIndex((n) => n.id === id);
    this.notices = at < 0 ? [...this.notices, notice] : this.notices.map((n, i) => (i === at ? notice : n));
    if (!notice.loading && !notice.persistent) {
      this.hideTimers.set(
        id,
        this.clock.setTimeout(() => {
          this.hideTimers.delete(id);
          this.hide(id);
        }, AUTO_HIDE_MS),
      );
    }
    this.changed();
  }

  /** A "toast-dismiss" payload, or the close button. */
  dismiss(id: string): void {
    this.cancel(this.hideTimers, id);
    this.hide(id);
  }

  /** Cancels every timer; the store is not used afterwards. */
  dispose(): void {
    for (const h of this.hideTimers.values()) this.clock.clearTimeout(h);
    for (const h of this.removeTimers.values()) this.clock.clearTimeout(h);
    this.hideTimers.clear();
    this.removeTimers.clear();
  }

  private hide(id: string): void {
    const n = this.notices.find((x) => x.id === id);
    if (!n || !n.visible) return;
    this.notices = this.notices.map((x) => (x.id === id ? { ...x, visible: false } : x));
    this.removeTimers.set(
      id,
      this.clock.setTimeout(() => {
        this.removeTimers.delete(id);
        this.notices = this.notices.filter((x) => x.id !== id);
        this.changed();
      }, FADE_MS),
    );
    this.changed();
  }

  private cancel(timers: Map<string, unknown>, id: string): void {
    const h = timers.get(id);
    if (h !== undefined) {
      this.clock.clearTimeout(h);
      timers.delete(id);
    }
  }

  private changed(): void {
    for (const l of [...this.listeners]) l();
  }
}

/**
 * Width of the countdown bar as a fraction 0..1, or null when the notice has
 * no deadline. A deadline not later than the start leaves the bar full.
 */
export function countdownFraction(n: Pick<Notice, 'deadline' | 'startTime'>, now: number): number | null {
  if (!(n.deadline > 0)) return null;
  const span = n.deadline - n.startTime;
  if (span <= 0) return 1;
  return Math.min(1, Math.max(0, (n.deadline - now) / span));
}
