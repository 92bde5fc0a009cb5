import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createMemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { createQueryClient } from '../cache/queryClient';
import { resetSubscriptions, setTransport } from '../native/bridge';
import { routes } from '../routes';
import { appAnswers, FakeTransport } from '../test/fakeTransport';
import { parseNumberField } from './GeneralSettings';
import { buildZarnRows } from './zarnRows';

let t: FakeTransport;
function start(path: string, answers: Parameters<typeof appAnswers>[0] = {}) {
  t = new FakeTransport(appAnswers(answers));
  setTransport(t);
  render(<App client={createQueryClient()} router={createMemoryRouter(routes, { initialEntries: [path] })} />);
}
afterEach(() => {
  vi.useRealTimers();
  cleanup();
  setTransport(null);
  resetSubscriptions();
});
const calls = (m: string) => t.calls.filter((c) => c.method === m);

describe('general settings', () => {
  it('saves the personal code once, 800 ms after the last keystroke', async () => {
    start('/settings');
    const field = await screen.findByLabelText('CNP Personal');
    vi.useFakeTimers();
    for (const v of ['1', '18', '185']) {
      fireEvent.change(field, { target: { value: v } });
      act(() => vi.advanceTimersByTime(500));
    }
    expect(calls('SavePersonalCNP')).toEqual([]);
    await act(async () => vi.advanceTimersByTime(300));
    expect(calls('SavePersonalCNP').map((c) => c.args)).toEqual([['185']]);
  });

  it('hides the PKCS#11 form with debug logging off, and saves the whole form with defaults for bad numbers', async () => {
    start('/settings');
    await screen.findByRole('heading', { name: 'Jurnal depanare' });
    expect(screen.queryByRole('heading', { name: 'Configurare PKCS#11' })).toBeNull();
    cleanup();
    start('/settings', { 'SpvService.GetDebugLogging': () => true });
    await screen.findByRole('heading', { name: 'Configurare PKCS#11' });
    fireEvent.change(screen.getByLabelText('Zile interogare'), { target: { value: '' } });
    fireEvent.change(screen.getByLabelText('Slot'), { target: { value: '2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Salvează configurarea PKCS#11' }));
    await vi.waitFor(() => expect(calls('SavePKCS11Settings')).toHaveLength(1));
    expect(calls('SavePKCS11Settings')[0].args).toEqual([
      { module_path: '', config_path: '', slot: 2, poll_days: 50, poll_interval_minutes: 60, personal_cnp: '' },
    ]);
  });

  it('moves the downloads only after a typed path is confirmed, and shows the outcome', async () => {
    start('/settings', {
      'SpvService.ChangeDownloadsDir': ([p]) => {
        if (p === '/plin') throw new Error('folderul ales nu este gol');
        return null;
      },
    });
    const change = async (path: string, confirm: boolean) => {
      fireEvent.click(await screen.findByRole('button', { name: 'Schimbă folderul...' }));
      fireEvent.change(await screen.findByLabelText('Calea folderului'), { target: { value: path } });
      fireEvent.click(screen.getByRole('button', { name: 'Continuă' }));
      const dialog = await screen.findByRole('dialog', { name: 'Schimbă folderul' });
      expect(dialog.textContent).toContain(`Vei muta toate fișierele existente în:\n\n${path}\n\nContinui?`);
      fireEvent.click(screen.getByRole('button', { name: confirm ? 'Mută fișierele' : 'Anulează' }));
    };
    await change('/nou', false);
    expect(calls('ChangeDownloadsDir')).toEqual([]);
    await change('/plin', true);
    expect((await screen.findByRole('alert')).textContent).toBe('folderul ales nu este gol');
    await change('/nou', true);
    expect(await screen.findByText('Fișierele au fost mutate cu succes.')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows the progress of a move from the service while the files move, and drops it when done', async () => {
    let finish: (v: null) => void = () => {};
    start('/settings', { 'SpvService.ChangeDownloadsDir': () => new Promise<null>((r) => (finish = r)) });
    fireEvent.click(await screen.findByRole('button', { name: 'Schimbă folderul...' }));
    fireEvent.change(await screen.findByLabelText('Calea folderului'), { target: { value: '/nou' } });
    fireEvent.click(screen.getByRole('button', { name: 'Continuă' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Mută fișierele' }));
    await screen.findByText('Se mută fișierele...');
    act(() => t.emit('downloads-move-progress', { done: 3, total: 10 }));
    expect(screen.getByText('Se mută fișierele: 3 din 10')).toBeTruthy();
    expect((screen.getByLabelText('Fișiere mutate') as HTMLProgressElement).value).toBe(3);
    act(() => t.emit('downloads-move-progress', { done: 10, total: 10 }));
    expect(screen.getByText('Se mută fișierele: 10 din 10')).toBeTruthy();
    await act(async () => finish(null));
    expect(await screen.findByText('Fișierele au fost mutate cu succes.')).toBeTruthy();
    expect(screen.queryByTestId('move-progress')).toBeNull();
  });

  it('says when the version is the latest, and in red when the check fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = false;
    start('/settings', {
      'UpdateService.CheckForUpdates': () => {
        if (fail) throw new Error('update host unreachable');
        return false;
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Verifică actualizări' }));
    expect(await screen.findByText('Aveți ultima versiune.')).toBeTruthy();
    expect(screen.getByText('Norvane v1.2.3')).toBeTruthy();
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: 'Verifică actualizări' }));
    expect((await screen.findByText('Verificarea actualizărilor a eșuat.')).className).toContain('text-danger-text');
  });

  it('says that a packaged install is updated by the package manager, with the newer version', async () => {
    start('/settings', {
      'UpdateService.CheckForUpdates': () => true,
      'UpdateService.GetUpdateInfo': () => ({ available: true, current_version: '1.2.3', latest_version: '1.3.0', package_managed: true }),
    });
    expect(await screen.findByText('Actualizările vin prin managerul de pachete al sistemului (de exemplu apt).')).toBeTruthy();
    fireEvent.click(await screen.findByRole('button', { name: 'Verifică actualizări' }));
    expect(await screen.findByText('Versiunea 1.3.0 este disponibilă prin managerul de pachete al sistemului.')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['', null, null],
    ['', 50, 50],
    ['abc', 60, 60],
    ['7.9', 50, 7],
    ['3', null, 3],
  ])('number field %j (fallback %j) gives %j', (text, fallback, want) => expect(parseNumberField(text, fallback)).toBe(want));
});

describe('devices', () => {
  it('opens the PIN prompt for a device without a PIN and renames a device', async () => {
    start('/settings/devices', {
      'SpvService.ListDevices': () => [{ id: 'd1', friendly_name: '', hardware_name: 'eToken 5110', has_password: false, last_seen: '' }],
    });
    expect(await screen.findByText('PIN lipsă')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Descarcă tot' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Setează PIN' }));
    expect(await screen.findByRole('dialog', { name: 'Introduceți PIN-ul pentru eToken 5110' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Anulează' }));
    fireEvent.click(screen.getByRole('button', { name: 'Redenumește eToken 5110' }));
    const field = await screen.findByPlaceholderText('Numele dispozitivului');
    expect((field as HTMLInputElement).value).toBe('eToken 5110');
    fireEvent.change(field, { target: { value: '  Tokenul Anei ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Salvează' }));
    await vi.waitFor(() => expect(calls('SetFriendlyName').map((c) => c.args)).toEqual([['d1', 'Tokenul Anei']]));
  });

  it('tells the user to connect a token when there is none, and a certificate without a key cannot be tested or enabled', async () => {
    start('/settings/devices', {
      'SpvService.ListStoreCerts': () => [
        { thumbprint: 'f'.repeat(40), subject: '', common_name: '', serial_number: '', issuer: 'CA', not_before: '', not_after: '2000-01-01T00:00:00Z', has_private_key: false },
      ],
    });
    expect(await screen.findByText('Nu s-au detectat token-uri USB. Conectați un dispozitiv token.')).toBeTruthy();
    expect(await screen.findByText('ffffffffffff')).toBeTruthy();
    expect(screen.getByText('Expirat')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Test' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('switch') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('ZARN rows', () => {
  it('lists tenants first, skips one without a code, and puts archive-only companies after them', () => {
    const rows = buildZarnRows(
      [{ vatid: 123, name: '' }, { vatid: '', name: 'Fără' }, { vatid: 'RO9', name: 'Noua' }],
      [
        { cif: '123', label: 'Alfa SRL', message_count: 1, last_sync: 's', last_upload: 'u' },
        { cif: '555', label: '', message_count: 1, last_sync: '', last_upload: '' },
      ],
      { '123': true },
    );
    expect(rows).toEqual([
      { cif: '123', name: 'Alfa SRL', inLocal: true, inZarn: true, uploadEnabled: true, lastSync: 's', lastUpload: 'u' },
      { cif: 'RO9', name: 'Noua', inLocal: false, inZarn: true, uploadEnabled: false, lastSync: '', lastUpload: '' },
      { cif: '555', name: '555', inLocal: true, inZarn: false, uploadEnabled: false, lastSync: '', lastUpload: '' },
    ]);
  });

  it('shows the tenant error and hides "Sincronizează tot" with debug logging off', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    start('/settings/zarn', {
      'ApiService.GetApp': () => {
        throw new Error('session expired');
      },
    });
    expect(await screen.findByText('Nu s-a putut conecta la ZARN. Verificati conexiunea si autentificarea.', {}, { timeout: 10_000 })).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Sincronizează tot/ })).toBeNull();
    expect(screen.getByText('Niciuna')).toBeTruthy();
  });
});
