import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createMemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { createQueryClient } from '../cache/queryClient';
import { resetSubscriptions, setTransport } from '../native/bridge';
import { NativeError } from '../native/transport';
import { routes } from '../routes';
import { appAnswers, FakeTransport } from '../test/fakeTransport';

let t: FakeTransport;

function start(answers: Parameters<typeof appAnswers>[0] = {}, path = '/settings') {
  t = new FakeTransport(appAnswers(answers));
  setTransport(t);
  render(<App client={createQueryClient()} router={createMemoryRouter(routes, { initialEntries: [path] })} />);
}

const unbound = (name: string) => () => {
  throw new NativeError(`unknown method "${name}"`);
};

afterEach(() => {
  cleanup();
  setTransport(null);
  resetSubscriptions();
});

describe('sign-in gate', () => {
  it('shows the application when the account is signed in, with the profile in the user menu', async () => {
    start();
    expect(await screen.findByRole('heading', { level: 1, name: 'Setări' })).toBeTruthy();
    expect(await screen.findByText('Ana Pop')).toBeTruthy();
    expect(screen.getByText('AP')).toBeTruthy();
  });

  it.each([
    ['answers false', () => false],
    ['fails (as while the account service is not there)', unbound('IsLoggedIn')],
  ])('shows the sign-in screen when IsLoggedIn %s, and the application after "auth:login-success"', async (_n, isLoggedIn) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    start({ 'AuthService.IsLoggedIn': isLoggedIn });
    const button = await screen.findByRole('button', { name: 'Autentificare cu ZARN' });
    expect(screen.queryByRole('heading', { name: 'Setări' })).toBeNull();
    fireEvent.click(button);
    expect(t.calls.some((c) => c.method === 'Login')).toBe(true);
    act(() => t.emit('auth:login-success', null));
    expect(await screen.findByRole('heading', { level: 1, name: 'Setări' })).toBeTruthy();
    expect(t.calls.some((c) => c.method === 'GetMe')).toBe(true);
  });

  it('returns to the sign-in screen on "auth:logout" and after Deconectare even when Logout fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    start({ 'AuthService.Logout': unbound('Logout') });
    await screen.findByRole('heading', { level: 1, name: 'Setări' });
    act(() => t.emit('auth:logout', null));
    await screen.findByRole('button', { name: 'Autentificare cu ZARN' });
    act(() => t.emit('auth:login-success', null));
    await screen.findByRole('heading', { level: 1, name: 'Setări' });
    const menu = await screen.findByRole('button', { name: /Ana Pop/ });
    fireEvent.pointerDown(menu, { button: 0, ctrlKey: false });
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Deconectare' }));
    await screen.findByRole('button', { name: 'Autentificare cu ZARN' });
  });
});

describe('update gate', () => {
  it('installs an offered update and restarts, with its texts', async () => {
    let finishApply!: () => void;
    start({
      'UpdateService.CheckForUpdates': () => true,
      'UpdateService.GetUpdateInfo': () => ({ available: true, current_version: '1.0.0', latest_version: '1.1.0' }),
      'UpdateService.ApplyUpdate': () => new Promise<null>((r) => (finishApply = () => r(null))),
      'UpdateService.RestartApp': () => new Promise(() => {}),
    });
    expect(await screen.findByText('Se instalează v1.1.0')).toBeTruthy();
    expect(screen.getByText('Aplicația se va reporni automat.')).toBeTruthy();
    act(() => finishApply());
    expect(await screen.findByText('Se repornește...')).toBeTruthy();
    expect(t.calls.some((c) => c.method === 'RestartApp')).toBe(true);
    expect(screen.queryByRole('heading', { name: 'Setări' })).toBeNull();
  });

  it('never installs in a packaged install: the application shows and nothing is applied', async () => {
    start({
      'UpdateService.CheckForUpdates': () => true,
      'UpdateService.GetUpdateInfo': () => ({ available: true, current_version: '1.0.0', latest_version: '1.1.0', package_managed: true }),
    });
    expect(await screen.findByRole('heading', { level: 1, name: 'Setări' })).toBeTruthy();
    expect(t.calls.some((c) => c.method === 'ApplyUpdate' || c.method === 'RestartApp')).toBe(false);
  });

  it('lets the application through silently when the check fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    start({ 'UpdateService.CheckForUpdates': unbound('CheckForUpdates') });
    expect(await screen.findByRole('heading', { level: 1, name: 'Setări' })).toBeTruthy();
  });
});

describe('PIN prompt', () => {
  const missing = (name = 'Token Ana') =>
    act(() => t.emit('device-event', { type: 'PasswordMissing', device_id: 'ab'.repeat(20), device_name: name }));

  it('opens on PasswordMissing, refuses a PIN of spaces, stores the trimmed PIN and closes', async () => {
    start({}, '/settings');
    await screen.findByRole('heading', { level: 1, name: 'Setări' });
    missing();
    expect(await screen.findByRole('dialog', { name: 'Introduceți PIN-ul pentru Token Ana' })).toBeTruthy();
    const field = screen.getByPlaceholderText('PIN token');
    const save = screen.getByRole('button', { name: 'Salvează PIN' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '   ' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: ' 1234 ' } });
    fireEvent.click(save);
    await vi.waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(t.calls.find((c) => c.method === 'StorePassword')?.args).toEqual(['ab'.repeat(20), '1234']);
  });

  it('names the device by its id without a name, follows a later event and stays open when storing fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    start({ 'SpvService.StorePassword': () => Promise.reject(new NativeError('pkcs11 pin incorrect')) });
    await screen.findByRole('heading', { level: 1, name: 'Setări' });
    missing('');
    expect(await screen.findByRole('dialog', { name: `Introduceți PIN-ul pentru ${'ab'.repeat(20)}` })).toBeTruthy();
    missing('Al doilea');
    expect(await screen.findByRole('dialog', { name: 'Introduceți PIN-ul pentru Al doilea' })).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('PIN token'), { target: { value: '0000' } });
    fireEvent.click(screen.getByRole('button', { name: 'Salvează PIN' }));
    await vi.waitFor(() => expect(console.error).toHaveBeenCalled());
    expect(screen.getByRole('dialog')).toBeTruthy();
  });
});

describe('log panel', () => {
  it('exists only with debug logging on, counts entries, filters and drops the oldest beyond 500', async () => {
    start({ 'SpvService.GetDebugLogging': () => true });
    const open = await screen.findByRole('button', { name: /Deschide jurnalul/ });
    act(() => {
      for (let i = 0; i < 501; i++) t.emit('log:entry', { time: '10:00:00.000', level: i % 2 ? 'warn' : 'info', tag: 'Poller', message: `linia ${i}` });
    });
    expect(open.textContent).toContain('99+');
    fireEvent.click(open);
    expect(screen.queryByText('linia 0')).toBeNull();
    expect(screen.getByText('linia 1')).toBeTruthy();
    expect(screen.getByText('linia 500')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Filtrare...'), { target: { value: 'nimic așa' } });
    expect(await screen.findByText('Nicio intrare nu corespunde filtrului.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Șterge' }));
    expect(await screen.findByText('Se așteaptă intrări în jurnal...')).toBeTruthy();
  });

  it('is absent with debug logging off', async () => {
    start();
    await screen.findByRole('heading', { level: 1, name: 'Setări' });
    expect(screen.queryByRole('button', { name: /Deschide jurnalul/ })).toBeNull();
  });
});
