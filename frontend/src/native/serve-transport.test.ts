// @vitest-environment node
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { NativeError, ServeTransport } from './transport';

interface Seen {
  method?: string;
  url?: string;
  auth?: string;
  type?: string;
  body: string;
}

// A stand-in for the serve endpoint: answers by the method named in the body.
let server: Server;
let base = '';
const seen: Seen[] = [];

function reply(res: ServerResponse, status: number, body: string, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type });
  res.end(body);
}

beforeAll(async () => {
  server = createServer((req: IncomingMessage, res: ServerResponse) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, type: req.headers['content-type'], body });
      if (req.headers.authorization !== 'Bearer tok-123') return reply(res, 401, JSON.stringify({ ok: false, error: 'unauthorized' }));
      const { method } = JSON.parse(body || '{}');
      switch (method) {
        case 'Ok':
          return reply(res, 200, JSON.stringify({ ok: true, result: { n: 1, s: 'ă' } }));
        case 'Void':
          return reply(res, 200, JSON.stringify({ ok: true }));
        case 'Fails':
          return reply(res, 200, JSON.stringify({ ok: false, error: 'device manager not available' }));
        case 'Missing':
          return reply(res, 404, JSON.stringify({ ok: false, error: 'unknown method' }));
        default:
          return reply(res, 500, 'internal', 'text/plain');
      }
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((r) => server.close(() => r())));

describe('serve transport calls', () => {
  it('posts the call with the bearer token and JSON body', async () => {
    seen.length = 0;
    const t = new ServeTransport({ token: 'tok-123', baseUrl: base });
    await expect(t.call('SpvService', 'Ok', ['a b', 2, true, null])).resolves.toEqual({ n: 1, s: 'ă' });
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ method: 'POST', url: '/api/call', auth: 'Bearer tok-123', type: 'application/json' });
    expect(JSON.parse(seen[0].body)).toEqual({ object: 'SpvService', method: 'Ok', args: ['a b', 2, true, null] });
  });

  it.each([
    ['Void', 'resolves', null],
    ['Fails', 'rejects', 'device manager not available'],
    ['Missing', 'rejects', 'unknown method'],
    ['Other', 'rejects', 'http 500'],
  ])('%s %s with %j', async (method, how, value) => {
    const t = new ServeTransport({ token: 'tok-123', baseUrl: base });
    const p = t.call('SpvService', method, []);
    if (how === 'resolves') {
      await expect(p).resolves.toBe(value);
    } else {
      const e = (await p.catch((x: Error) => x)) as Error;
      expect(e).toBeInstanceOf(NativeError);
      expect(e.message).toBe(value);
    }
  });

  it('reports a wrong token with the server text', async () => {
    const t = new ServeTransport({ token: 'wrong', baseUrl: base });
    await expect(t.call('SpvService', 'Ok', [])).rejects.toThrow('unauthorized');
  });

  it('reports a refused connection as a rejected call', async () => {
    const closed = createServer();
    await new Promise<void>((r) => closed.listen(0, '127.0.0.1', r));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((r) => closed.close(() => r()));
    const t = new ServeTransport({ token: 'tok-123', baseUrl: `http://127.0.0.1:${port}` });
    const e = (await t.call('SpvService', 'Ok', []).catch((x: Error) => x)) as Error;
    expect(e).toBeInstanceOf(NativeError);
    expect(e.message).toMatch(/^network error: /);
  });
});

/** Records what the transport asks of EventSource and lets the test fire events. */
class FakeEventSource {
  static last: FakeEventSource | null = null;
  listeners = new Map<string, ((ev: { data: string }) => void)[]>();
  closed = false;
  constructor(readonly url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, fn: (ev: { data: string }) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  close() {
    this.closed = true;
  }
  fire(name: string, data: string) {
    for (const fn of this.listeners.get(name) ?? []) fn({ data });
  }
}

describe('serve transport events', () => {
  it('opens the stream with the token and parses each named event', () => {
    const got: [string, unknown][] = [];
    const t = new ServeTransport({
      token: 'a+b/c',
      baseUrl: base,
      EventSource: FakeEventSource as unknown as typeof EventSource,
    });
    t.connect((n, p) => got.push([n, p]), ['toast', 'history-updated', 'auth:login-error']);
    const es = FakeEventSource.last!;
    expect(es.url).toBe(`${base}/api/events?token=a%2Bb%2Fc`);
    es.fire('toast', '{"id":"x","message":"Salut"}');
    es.fire('history-updated', 'null');
    es.fire('auth:login-error', '"state mismatch"');
    es.fire('not-listened', '1');
    expect(got).toEqual([
      ['toast', { id: 'x', message: 'Salut' }],
      ['history-updated', null],
      ['auth:login-error', 'state mismatch'],
    ]);
  });

  it('listens to names added later, once each, and passes text that is not JSON as is', () => {
    const got: [string, unknown][] = [];
    const t = new ServeTransport({ token: 't', baseUrl: base, EventSource: FakeEventSource as unknown as typeof EventSource });
    t.listen('early');
    t.connect((n, p) => got.push([n, p]), ['toast']);
    t.listen('late');
    t.listen('late');
    const es = FakeEventSource.last!;
    es.fire('early', '');
    es.fire('late', 'plain text');
    expect(got).toEqual([
      ['early', null],
      ['late', 'plain text'],
    ]);
    t.close();
    expect(es.closed).toBe(true);
  });
});
