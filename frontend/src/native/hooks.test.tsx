import { act, cleanup, render } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { FakeTransport } from '../test/fakeTransport';
import { resetSubscriptions, setTransport } from './bridge';
import { useNativeEvent } from './hooks';

let t: FakeTransport;
beforeEach(() => {
  handled = 0;
  t = new FakeTransport();
  setTransport(t);
});
afterEach(() => {
  cleanup();
  setTransport(null);
  resetSubscriptions();
});

let handled = 0;

function Running() {
  const [running, setRunning] = useState(false);
  const [count, setCount] = useState(0);
  // The handler closes over the latest state; it must not be a stale copy.
  useNativeEvent('poll-running', (p) => {
    handled += 1;
    setRunning(p.running);
    setCount(count + 1);
  });
  return <div data-testid="state">{`${running} ${count}`}</div>;
}

it('follows the payloads while mounted, with the latest handler, and stops when unmounted', () => {
  const { getByTestId, unmount } = render(<Running />);
  act(() => t.emit('poll-running', { running: true }));
  act(() => t.emit('poll-running', { running: false }));
  act(() => t.emit('poll-running', { running: true }));
  expect(getByTestId('state').textContent).toBe('true 3');
  expect(handled).toBe(3);
  unmount();
  t.emit('poll-running', { running: false }); // no subscriber left, no warning
  expect(handled).toBe(3);
});
