import { QueryClientProvider, useQuery } from '@tanstack/react-query';
import { act, cleanup, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetSubscriptions, setTransport } from '../native/bridge';
import { FakeTransport } from '../test/fakeTransport';
import { keys } from './keys';
import { createQueryClient } from './queryClient';
import { useEventInvalidation } from './useEventInvalidation';

let t: FakeTransport;
const counts = new Map<string, number>();

function Reader({ k }: { k: readonly unknown[] }) {
  useQuery({
    queryKey: k,
    queryFn: () => {
      const name = String(k[0]);
      counts.set(name, (counts.get(name) ?? 0) + 1);
      return counts.get(name);
    },
  });
  return null;
}

function Harness() {
  useEventInvalidation();
  return (
    <>
      <Reader k={keys.messages('', '', '', '', '')} />
      <Reader k={keys.cifsWithLabels} />
      <Reader k={keys.devices} />
      <Reader k={keys.lastPollTime} />
      <Reader k={keys.debugLogging} />
    </>
  );
}

describe('cache invalidation by native events', () => {
  beforeEach(() => {
    counts.clear();
    t = new FakeTransport();
    setTransport(t);
  });
  afterEach(() => {
    cleanup();
    setTransport(null);
    resetSubscriptions();
  });

  it.each([
    ['history-updated', ['messages', 'cifs-with-labels']],
    ['device-event', ['messages', 'devices']],
    ['cif-labels-updated', ['cifs-with-labels']],
    ['spv-next-poll', ['last-poll-time']],
    ['toast', []],
  ])('%s re-reads %j', async (event, reread) => {
    render(
      <QueryClientProvider client={createQueryClient()}>
        <Harness />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(counts.size).toBe(5));
    act(() => t.emit(event, null));
    const all = ['messages', 'cifs-with-labels', 'devices', 'last-poll-time', 'debug-logging'];
    await waitFor(() => {
      for (const k of all) expect([k, counts.get(k)]).toEqual([k, reread.includes(k) ? 2 : 1]);
    });
  });
});
