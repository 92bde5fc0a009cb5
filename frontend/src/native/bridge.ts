// One transport per page, one hub that fans events out to subscribers.
import { EVENT_NAMES, type EventMap, type EventName } from './events';
import { detectTransport, type ObjectName, type Transport } from './transport';

type Handler = (payload: unknown) => void;

let transport: Transport | null = null;
const handlers = new Map<string, Set<Handler>>();

function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  // A copy: a handler may unsubscribe itself or others while we loop.
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`handler of "${name}" failed`, e);
    }
  }
}

function connect(t: Transport): Transport {
  transport = t;
  t.connect(dispatch, [...new Set([...EVENT_NAMES, ...handlers.keys()])]);
  return t;
}

/** The page's transport, chosen on first use. */
export function getTransport(): Transport {
  return transport ?? connect(detectTransport());
}

/** Calls a bound method; rejects with a NativeError carrying the native text. */
export function call<T>(object: ObjectName, method: string, args: unknown[] = []): Promise<T> {
  return getTransport().call(object, method, args) as Promise<T>;
}

/** Subscribes to a native event; returns the unsubscribe function. */
export function onEvent<K extends EventName>(name: K, handler: (payload: EventMap[K]) => void): () => void;
export function onEvent(name: string, handler: (payload: unknown) => void): () => void;
export function onEvent(name: string, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
    transport?.listen(name);
  }
  // Wrap so that subscribing the same function twice gives two subscriptions.
  const h: Handler = (p) => handler(p);
  set.add(h);
  return () => {
    set.delete(h);
  };
}

/** Replaces the transport (tests, or a page that wants to choose itself). */
export function setTransport(t: Transport | null): void {
  transport?.close();
  transport = null;
  if (t) connect(t);
}

/** Drops every subscription (tests). */
export function resetSubscriptions(): void {
  handlers.clear();
}
