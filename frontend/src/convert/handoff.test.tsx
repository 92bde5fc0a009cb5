import { act, cleanup, render, screen } from '@testing-library/react';
import { createMemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { createQueryClient } from '../cache/queryClient';
import { resetSubscriptions, setTransport } from '../native/bridge';
import { routes } from '../routes';
import { appAnswers, FakeTransport } from '../test/fakeTransport';
import { attachExportScreen, peekConvertRequest, resetConvertRequests, startConvertRequests, takeConvertRequest } from './holder';

let t: FakeTransport;

function start(path = '/') {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(<App client={createQueryClient()} router={router} />);
  return router;
}

const convert = (payload: unknown) => act(() => t.emit('efactura:convert', payload));

describe('conversion request hand-off', () => {
  beforeEach(() => {
    resetConvertRequests();
    startConvertRequests();
    t = new FakeTransport(appAnswers());
    setTransport(t);
  });
  afterEach(() => {
    cleanup();
    setTransport(null);
    resetSubscriptions();
    resetConvertRequests();
  });

  it('goes to the export screen with the request, which empties the holder', async () => {
    const router = start('/settings/devices');
    convert({ target: '/home/ana/Facturi SPV/martie 2024', action: 'pdf' });
    expect(router.state.location.pathname).toBe('/efactura');
    expect((await screen.findByTestId('scanned-path')).textContent).toBe('/home/ana/Facturi SPV/martie 2024');
    expect(peekConvertRequest()).toBeNull();
  });

  it.each([
    ['an empty target', { target: '', action: 'saga' }],
    ['no target', { action: 'pdf' }],
    ['a target that is not text', { target: 5, action: 'pdf' }],
    ['no payload', null],
  ])('ignores %s', (_name, payload) => {
    const router = start('/settings');
    convert(payload);
    expect(router.state.location.pathname).toBe('/settings');
    expect(peekConvertRequest()).toBeNull();
  });

  it('lets the open export screen handle a request itself', async () => {
    const router = start('/efactura');
    convert({ target: '/a/first.xml', action: 'pdf' });
    expect((await screen.findByTestId('scanned-path')).textContent).toBe('/a/first.xml');
    convert({ target: '/b/second.zip', action: 'saga' });
    await vi.waitFor(() => expect(screen.getByTestId('scanned-path').textContent).toBe('/b/second.zip'));
    expect(router.state.location.pathname).toBe('/efactura');
    expect(peekConvertRequest()).toBeNull();
  });

  it('keeps a request that arrives before anything is drawn', async () => {
    convert({ target: '/tmp/cu spații', action: 'saga' });
    expect(peekConvertRequest()).toEqual({ target: '/tmp/cu spații', action: 'saga' });
    const router = start('/');
    expect((await screen.findByTestId('scanned-path')).textContent).toBe('/tmp/cu spații');
    expect(router.state.location.pathname).toBe('/efactura');
  });

  it('holds only the latest request', () => {
    convert({ target: '/one', action: 'saga' });
    convert({ target: '/two', action: 'pdf' });
    expect(takeConvertRequest()).toEqual({ target: '/two', action: 'pdf' });
    expect(takeConvertRequest()).toBeNull();
  });

  it('hands the held request to a screen when it attaches, and later ones directly', () => {
    convert({ target: '/held', action: 'pdf' });
    const got: string[] = [];
    const detach = attachExportScreen((r) => got.push(r.target));
    convert({ target: '/live', action: 'pdf' });
    detach();
    convert({ target: '/after', action: 'pdf' });
    expect(got).toEqual(['/held', '/live']);
    expect(peekConvertRequest()?.target).toBe('/after');
  });
});

describe('shell routes', () => {
  beforeEach(() => setTransport(new FakeTransport(appAnswers())));
  afterEach(() => {
    cleanup();
    setTransport(null);
    resetSubscriptions();
  });

  it.each([
    ['/', 'Configurați autentificarea'],
    ['/efactura', 'Conversie e-Factura'],
    ['/settings', 'Setări'],
    ['/settings/devices', 'Dispozitive'],
    ['/settings/zarn', 'Integrare ZARN'],
    ['/login', 'Norvane'],
  ])('%s shows %s', async (path, heading) => {
    start(path);
    expect(await screen.findByRole('heading', { level: 1, name: heading })).toBeTruthy();
  });

  it('marks the document once the first screen is in it', async () => {
    delete document.documentElement.dataset.appReady;
    start('/');
    await screen.findByRole('heading', { level: 1, name: 'Configurați autentificarea' });
    expect(document.documentElement.dataset.appReady).toBe('1');
  });

  it('sends an unknown path to "/"', async () => {
    const router = start('/nowhere');
    await screen.findByRole('heading', { level: 1, name: 'Configurați autentificarea' });
    expect(router.state.location.pathname).toBe('/');
  });

  it.each([
    ['/', 'Setări', ['Panou principal']],
    ['/?cif=RO123', 'Setări', []],
    ['/efactura', 'Setări', ['Conversie e-Factura']],
    ['/settings', 'Înapoi', ['General']],
    ['/settings/devices', 'Înapoi', ['Dispozitive']],
    ['/settings/zarn', 'Înapoi', ['ZARN']],
  ])('sidebar on %s: toolbar %s, highlighted %j', async (path, toolbar, current) => {
    start(path);
    expect(await screen.findByRole('link', { name: toolbar })).toBeTruthy();
    const highlighted = Array.from(document.querySelectorAll('aside nav [aria-current="page"]')).map((a) => a.textContent);
    expect(highlighted).toEqual(current);
  });
});
