// Conversion requests from the file manager ("efactura:convert"). A request
// with a target goes to the export screen: straight to it while it is open,
// otherwise into a one-request slot that the screen empties when it opens,
// and the router is asked to show "/efactura".
//
// The hub listens from the moment the bridge starts, so a request delivered
// right after the page loaded is kept even before any screen is drawn. The
// export screen registers with `attachExportScreen` and must not subscribe to
// the event itself (it would handle each request twice).
import { onEvent } from '../native/bridge';
import type { ConvertRequest } from '../native/types';

export const EXPORT_PATH = '/efactura';

type ScreenHandler = (req: ConvertRequest) => void;

let pending: ConvertRequest | null = null;
let screen: ScreenHandler | null = null;
/** Bumped for every request that should bring the export screen up. */
let generation = 0;
const listeners = new Set<() => void>();
let unsubscribe: (() => void) | null = null;

function normalise(p: unknown): ConvertRequest | null {
  if (!p || typeof p !== 'object') return null;
  const { target, action } = p as Record<string, unknown>;
  if (typeof target !== 'string' || target === '') return null;
  return { target, action: typeof action === 'string' ? action : '' };
}

/** Hands a request over: to the open export screen, or into the slot. */
export function handOff(payload: unknown): void {
  const req = normalise(payload);
  if (!req) return;
  if (screen) {
    screen(req);
    return;
  }
  pending = req;
  generation++;
  for (const l of [...listeners]) l();
}

/** Takes the held request out, emptying the slot. */
export function takeConvertRequest(): ConvertRequest | null {
  const r = pending;
  pending = null;
  return r;
}

export function peekConvertRequest(): ConvertRequest | null {
  return pending;
}

/** Counter of requests waiting for navigation (for useSyncExternalStore). */
export function getNavigationGeneration(): number {
  return generation;
}

export function subscribeNavigation(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/**
 * The export screen, while open, receives every request directly; attaching
 * hands it the request waiting in the slot, if any.
 */
export function attachExportScreen(handler: ScreenHandler): () => void {
  screen = handler;
  const held = takeConvertRequest();
  if (held) handler(held);
  return () => {
    if (screen === handler) screen = null;
  };
}

/** Starts listening to "efactura:convert" (once per page). */
export function startConvertRequests(): void {
  if (!unsubscribe) unsubscribe = onEvent('efactura:convert', handOff);
}

/** Back to the initial state (tests). */
export function resetConvertRequests(): void {
  unsubscribe?.();
  unsubscribe = null;
  pending = null;
  screen = null;
  generation = 0;
  listeners.clear();
}
