// The two ways the page reaches the native side, behind one small interface.

export type ObjectName = 'AuthService' | 'ApiService' | 'UpdateService' | 'SpvService' | 'Service';

/** A rejected native call; `message` is the native error text as sent. */
export class NativeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'NativeError';
  }
}

export type EventSink = (name: string, payload: unknown) => void;

export interface Transport {
  readonly kind: 'window' | 'serve' | 'none';
  call(object: ObjectName, method: string, args: unknown[]): Promise<unknown>;
  /** Starts delivering events to `sink`; `names` are the events known so far. */
  connect(sink: EventSink, names: readonly string[]): void;
  /** An event name subscribed to after connect (the event stream needs it). */
  listen(name: string): void;
  close(): void;
}

function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

// ---------------------------------------------------------------- window

interface MessageHandler {
  postMessage(message: unknown): void;
}

/** What the inline script of index.html leaves before the code has loaded. */
interface BootstrapStub {
  q?: unknown[][];
}

export interface WindowGlobal {
  /** An answer to the call `id`, as one JSON value. */
  answer(a: { id: number; ok: boolean; value?: unknown }): void;
  emit(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    __norvane?: WindowGlobal & BootstrapStub;
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

export function windowHandler(): MessageHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.norvane;
}

export class WindowTransport implements Transport {
  readonly kind = 'window' as const;
  private nextId = 1;
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  private sink: EventSink | null = null;
  private early: unknown[][] = [];

  constructor(private readonly handler: MessageHandler) {
    // Take over the page-global functions now so that no answer is lost;
    // events wait in `early` until connect.
    const stub = window.__norvane;
    const queued = Array.isArray(stub?.q) ? stub.q : [];
    window.__norvane = {
      answer: (a) => this.resolve(a.id, a.ok, a.value),
      emit: (name, payload) => {
        if (this.sink) this.sink(name, payload);
        else this.early.push(['emit', name, payload]);
      },
    };
    for (const item of queued) {
      if (item[0] === 'resolve') this.resolve(item[1] as number, item[2] as boolean, item[3]);
      else if (item[0] === 'emit') this.early.push(item);
    }
  }

  call(object: ObjectName, method: string, args: unknown[]): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const id = this.nextId++;
      this.pending.set(id, { resolve, reject });
      try {
        this.handler.postMessage({ id, object, method, args });
      } catch (e) {
        this.pending.delete(id);
        reject(new NativeError(errorText(e)));
      }
    });
  }

  private resolve(id: number, ok: boolean, value: unknown): void {
    const p = this.pending.get(id);
    if (!p) return; // an answer nobody waits for (a reload, a stray id)
    this.pending.delete(id);
    if (ok) p.resolve(value === undefined ? null : value);
    else p.reject(new NativeError(errorText(value)));
  }

  connect(sink: EventSink): void {
    this.sink = sink;
    const early = this.early;
    this.early = [];
    for (const [, name, payload] of early) sink(name as string, payload);
  }

  listen(): void {}

  close(): void {
    this.sink = null;
  }
}

// ---------------------------------------------------------------- serve

export interface ServeOptions {
  token: string;
  /** Origin of the serving process; the page's own origin by default. */
  baseUrl?: string;
  fetch?: typeof fetch;
  EventSource?: typeof EventSource;
}

export class ServeTransport implements Transport {
  readonly kind = 'serve' as const;
  private readonly base: string;
  private readonly fetchImpl: typeof fetch;
  private readonly EventSourceImpl: typeof EventSource | undefined;
  private source: EventSource | null = null;
  private sink: EventSink | null = null;
  private readonly listened = new Set<string>();

  constructor(private readonly opts: ServeOptions) {
    this.base = (opts.baseUrl ?? window.location.origin).replace(/\/$/, '');
    this.fetchImpl = opts.fetch ?? ((...a) => fetch(...a));
    this.EventSourceImpl = opts.EventSource ?? (typeof EventSource === 'undefined' ? undefined : EventSource);
  }

  async call(object: ObjectName, method: string, args: unknown[]): Promise<unknown> {
    let res: Response;
    try {
      res = await this.fetchImpl(`${this.base}/api/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${this.opts.token}` },
        body: JSON.stringify({ object, method, args }),
      });
    } catch (e) {
      throw new NativeError(`network error: ${errorText(e)}`);
    }
    let body: unknown = undefined;
    try {
      body = await res.json();
    } catch {
      // not JSON: reported by status below
    }
    const rec = body !== null && typeof body === 'object' ? (body as Record<string, unknown>) : undefined;
    if (res.ok && rec?.ok === true) return rec.result === undefined ? null : rec.result;
    if (rec && typeof rec.error === 'string') throw new NativeError(rec.error);
    throw new NativeError(`http ${res.status}`);
  }

  connect(sink: EventSink, names: readonly string[]): void {
    this.sink = sink;
    if (!this.EventSourceImpl) return;
    const source = new this.EventSourceImpl(`${this.base}/api/events?token=${encodeURIComponent(this.opts.token)}`);
    this.source = source;
    // The stream's state, visible on the page's root element for diagnostics.
    const mark = (state: string) => {
      if (typeof document !== 'undefined') document.documentElement.dataset.nativeEvents = state;
    };
    source.onopen = () => mark('open');
    source.onerror = () => mark(source.readyState === 2 ? 'closed' : 'reconnecting');
    const all = [...this.listened, ...names];
    this.listened.clear();
    for (const n of all) this.listen(n);
  }

  listen(name: string): void {
    if (this.listened.has(name)) return;
    this.listened.add(name);
    this.source?.addEventListener(name, (ev) => {
      const data = (ev as MessageEvent).data;
      let payload: unknown = null;
      if (typeof data === 'string' && data !== '') {
        try {
          payload = JSON.parse(data);
        } catch {
          payload = data;
        }
      }
      this.sink?.(name, payload);
    });
  }

  close(): void {
    this.source?.close();
    this.source = null;
    this.sink = null;
  }
}

// ---------------------------------------------------------------- none

/** No native side (a page opened on its own): calls fail, no events. */
export class NoTransport implements Transport {
  readonly kind = 'none' as const;
  call(): Promise<unknown> {
    return Promise.reject(new NativeError('native bridge not available'));
  }
  connect(): void {}
  listen(): void {}
  close(): void {}
}

// ---------------------------------------------------------------- token

const TOKEN_KEY = 'norvane-token';

/**
 * The serve token: from `?token=` (then kept for reloads and removed from the
 * address bar), else the meta tag, else what an earlier load kept.
 */
export function takeServeToken(): string | null {
  if (typeof window === 'undefined') return null;
  const url = new URL(window.location.href);
  const fromUrl = url.searchParams.get('token');
  if (fromUrl) {
    try {
      window.sessionStorage.setItem(TOKEN_KEY, fromUrl);
    } catch {
      // storage refused: the token still works for this load
    }
    url.searchParams.delete('token');
    window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
    return fromUrl;
  }
  const meta = document.querySelector<HTMLMetaElement>('meta[name="norvane-token"]')?.content;
  if (meta) return meta;
  try {
    return window.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

/** Picks the transport for this page. */
export function detectTransport(): Transport {
  const handler = windowHandler();
  if (handler) return new WindowTransport(handler);
  const token = takeServeToken();
  if (token) return new ServeTransport({ token });
  return new NoTransport();
}
