import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { onEvent, resetSubscriptions, setTransport } from './bridge';
import { detectTransport, NativeError, WindowTransport } from './transport';

interface Posted {
  id: number;
  object: string;
  method: string;
  args: unknown[];
}

function installHandler() {
  const posted: Posted[] = [];
  const postMessage = vi.fn((m: Posted) => posted.push(m));
  window.webkit = { messageHandlers: { norvane: { postMessage } } };
  return { posted, postMessage };
}

/** What index.html's inline script sets up before the modules load. */
function installStub() {
  const stub = {
    q: [] as unknown[][],
    answer(a: { id: number; ok: boolean; value?: unknown }) {
      this.q.push(['resolve', a.id, a.ok, a.value]);
    },
    emit(name: string, payload: unknown) {
      this.q.push(['emit', name, payload]);
    },
  };
  window.__norvane = stub;
  return stub;
}

describe('window transport', () => {
  beforeEach(() => {
    delete window.__norvane;
    delete window.webkit;
  });
  afterEach(() => {
    setTransport(null);
    resetSubscriptions();
    delete window.__norvane;
    delete window.webkit;
  });

  it('is chosen when the message handler exists', () => {
    installHandler();
    expect(detectTransport().kind).toBe('window');
  });

  it('posts {id, object, method, args} and settles each call by its id', async () => {
    const { posted } = installHandler();
    const t = new WindowTransport(window.webkit!.messageHandlers!.norvane!);
    const a = t.call('SpvService', 'SearchMessages', ['q', 'RO1', '', '', '']);
    const b = t.call('Service', 'ScanPath', ['/tmp/a b']);
    expect(posted).toEqual([
      { id: 1, object: 'SpvService', method: 'SearchMessages', args: ['q', 'RO1', '', '', ''] },
      { id: 2, object: 'Service', method: 'ScanPath', args: ['/tmp/a b'] },
    ]);
    // answers in the other order, in the form the native side sends
    window.__norvane!.answer({ id: 2, ok: false, value: 'calea nu poate fi accesată: no such file' });
    window.__norvane!.answer({ id: 1, ok: true, value: [{ id: 'm1' }] });
    await expect(a).resolves.toEqual([{ id: 'm1' }]);
    const err = (await b.catch((e: Error) => e)) as Error;
    expect(err).toBeInstanceOf(NativeError);
    expect(err.message).toBe('calea nu poate fi accesată: no such file');
  });

  it('ignores an answer nobody waits for and a second answer to the same id', async () => {
    installHandler();
    const t = new WindowTransport(window.webkit!.messageHandlers!.norvane!);
    window.__norvane!.answer({ id: 99, ok: true, value: 'stray' });
    const p = t.call('AuthService', 'IsLoggedIn', []);
    window.__norvane!.answer({ id: 1, ok: true, value: true });
    window.__norvane!.answer({ id: 1, ok: false, value: 'late' });
    await expect(p).resolves.toBe(true);
  });

  it('resolves a result-less answer to null', async () => {
    installHandler();
    const t = new WindowTransport(window.webkit!.messageHandlers!.norvane!);
    const p = t.call('SpvService', 'SyncAll', []);
    window.__norvane!.answer({ id: 1, ok: true });
    await expect(p).resolves.toBeNull();
  });

  it('rejects at once when posting throws', async () => {
    window.webkit = {
      messageHandlers: {
        norvane: {
          postMessage: () => {
            throw new Error('DataCloneError');
          },
        },
      },
    };
    const t = new WindowTransport(window.webkit.messageHandlers!.norvane!);
    await expect(t.call('SpvService', 'OpenFile', ['x'])).rejects.toThrow('DataCloneError');
  });

  it('replays, in order, what arrived before the code loaded', async () => {
    installHandler();
    const stub = installStub();
    stub.emit('toast', { id: 'a', message: 'one' });
    stub.emit('efactura:convert', { target: '/x y', action: 'pdf' });
    const seen: unknown[] = [];
    onEvent('toast', (p) => seen.push(['toast', p]));
    onEvent('efactura:convert', (p) => seen.push(['convert', p]));
    setTransport(new WindowTransport(window.webkit!.messageHandlers!.norvane!));
    window.__norvane!.emit('toast', { id: 'b', message: 'two' });
    expect(seen).toEqual([
      ['toast', { id: 'a', message: 'one' }],
      ['convert', { target: '/x y', action: 'pdf' }],
      ['toast', { id: 'b', message: 'two' }],
    ]);
  });

  it('works with the queue that index.html sets up before the modules load', async () => {
    const html = readFileSync(join(import.meta.dirname, '../../index.html'), 'utf8');
    const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    expect(inline).toHaveLength(1);
    new Function(inline[0])();
    installHandler();
    window.__norvane!.emit('efactura:convert', { target: '/a b', action: 'saga' });
    window.__norvane!.answer({ id: 1, ok: true, value: 'too early' }); // no call of this page has id 1 yet
    const seen: unknown[] = [];
    onEvent('efactura:convert', (p) => seen.push(p));
    setTransport(new WindowTransport(window.webkit!.messageHandlers!.norvane!));
    expect(seen).toEqual([{ target: '/a b', action: 'saga' }]);
    const p = (await import('./bridge')).call('SpvService', 'IsPollRunning');
    window.__norvane!.answer({ id: 1, ok: true, value: false });
    await expect(p).resolves.toBe(false);

  });

  it('delivers events through the hub to every subscriber until unsubscribed', () => {
    installHandler();
    setTransport(new WindowTransport(window.webkit!.messageHandlers!.norvane!));
    const a = vi.fn();
    const b = vi.fn();
    const offA = onEvent('poll-running', a);
    onEvent('poll-running', b);
    window.__norvane!.emit('poll-running', { running: true });
    offA();
    window.__norvane!.emit('poll-running', { running: false });
    window.__norvane!.emit('history-updated', null);
    expect(a.mock.calls).toEqual([[{ running: true }]]);
    expect(b.mock.calls).toEqual([[{ running: true }], [{ running: false }]]);
  });

  it('keeps delivering to the others when one handler throws', () => {
    installHandler();
    setTransport(new WindowTransport(window.webkit!.messageHandlers!.norvane!));
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    onEvent('toast', () => {
      throw new Error('boom');
    });
    onEvent('toast', after);
    window.__norvane!.emit('toast', { id: 'x', message: 'm' });
    expect(after).toHaveBeenCalledOnce();
    expect(err).toHaveBeenCalled();
  });
});
