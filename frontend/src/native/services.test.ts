// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';
import { FakeTransport } from '../test/fakeTransport';
import { onEvent, resetSubscriptions, setTransport } from './bridge';
import { EVENT_NAMES } from './events';
import { SagaExportService, SpvService } from './services';

afterEach(() => {
  setTransport(null);
  resetSubscriptions();
});

describe('typed services', () => {
  it('send the bound object, the method name and the arguments in order', async () => {
    const t = new FakeTransport(({ method }) => (method === 'IgnoredCompanies' ? ['RO1'] : null));
    setTransport(t);
    await expect(SpvService.IgnoredCompanies()).resolves.toEqual(['RO1']);
    await SpvService.SearchMessages('text', 'RO1', 'FACTURA', '2024-01-01', '2024-01-31');
    await SpvService.SearchMessagesPage('text', '', '', '', '', 'c1', 100);
    await SpvService.StorePassword('ab'.repeat(20), '1234');
    await SagaExportService.Generate(['k1', 'k2'], true);
    await SagaExportService.SaveIncasariSettings({ genereaza: true, firme: [] });
    expect(t.calls).toEqual([
      { object: 'SpvService', method: 'IgnoredCompanies', args: [] },
      { object: 'SpvService', method: 'SearchMessages', args: ['text', 'RO1', 'FACTURA', '2024-01-01', '2024-01-31'] },
      { object: 'SpvService', method: 'SearchMessagesPage', args: ['text', '', '', '', '', 'c1', 100] },
      { object: 'SpvService', method: 'StorePassword', args: ['ab'.repeat(20), '1234'] },
      { object: 'Service', method: 'Generate', args: [['k1', 'k2'], true] },
      { object: 'Service', method: 'SaveIncasariSettings', args: [{ genereaza: true, firme: [] }] },
    ]);
  });

  it('pass a native error through as the rejection', async () => {
    setTransport(
      new FakeTransport(() => {
        throw new Error('PDF not available');
      }),
    );
    await expect(SpvService.GetMessagePDF('d', 'm')).rejects.toThrow('PDF not available');
  });
});

describe('event subscription', () => {
  it('asks the transport for every known event at connect and for new names later', () => {
    const t = new FakeTransport();
    onEvent('custom:before', () => {});
    setTransport(t);
    expect(t.connectedNames).toEqual(expect.arrayContaining([...EVENT_NAMES, 'custom:before']));
    onEvent('custom:after', () => {});
    onEvent('custom:after', () => {});
    expect(t.listened).toEqual(['custom:after']);
  });

  it('gives two subscriptions to the same function subscribed twice', () => {
    const t = new FakeTransport();
    setTransport(t);
    const seen: unknown[] = [];
    const h = (p: unknown) => seen.push(p);
    const off1 = onEvent('toast', h);
    onEvent('toast', h);
    off1();
    t.emit('toast', { id: 'a', message: '' });
    expect(seen).toHaveLength(1);
  });
});
