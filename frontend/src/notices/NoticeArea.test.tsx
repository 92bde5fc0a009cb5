import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetSubscriptions, setTransport } from '../native/bridge';
import { FakeTransport } from '../test/fakeTransport';
import { NoticeArea } from './NoticeArea';
import { AUTO_HIDE_MS, FADE_MS } from './store';

let t: FakeTransport;
const emit = (name: string, payload: unknown) => act(() => t.emit(name, payload));
const cards = () => Array.from(document.querySelectorAll<HTMLElement>('[data-notice-id]'));

describe('notice area', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: 50_000 });
    t = new FakeTransport();
    setTransport(t);
  });
  afterEach(() => {
    cleanup();
    setTransport(null);
    resetSubscriptions();
    vi.useRealTimers();
  });

  it('shows notices oldest first with title, message, spinner and close button', () => {
    render(<NoticeArea />);
    emit('toast', { id: 'a', message: 'Se descarcă mesajele', loading: true, persistent: false, deadline: 0 });
    emit('toast', { id: 'b', message: 'PIN greșit', loading: false, persistent: true, deadline: 0 });
    expect(cards().map((c) => c.dataset.noticeId)).toEqual(['a', 'b']);
    const [a, b] = cards();
    expect(a.textContent).toContain('Norvane');
    expect(a.textContent).toContain('Se descarcă mesajele');
    expect(a.querySelector('[aria-label="Se încarcă"]')).not.toBeNull();
    expect(a.querySelector('button')).toBeNull();
    expect(b.querySelector('[aria-label="Se încarcă"]')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Închide' }));
    expect(cards().find((c) => c.dataset.noticeId === 'b')?.dataset.visible).toBe('false');
    act(() => vi.advanceTimersByTime(FADE_MS));
    expect(cards().map((c) => c.dataset.noticeId)).toEqual(['a']);
  });

  it('replaces a notice with the same id instead of adding one', () => {
    render(<NoticeArea />);
    emit('toast', { id: 'sync', message: 'Prima', loading: true });
    emit('toast', { id: 'sync', message: 'A doua' });
    expect(cards()).toHaveLength(1);
    expect(cards()[0].textContent).toContain('A doua');
    act(() => vi.advanceTimersByTime(AUTO_HIDE_MS + FADE_MS));
    expect(cards()).toHaveLength(0);
  });

  it('hides on "toast-dismiss" and ignores a dismissal of an unknown id', () => {
    render(<NoticeArea />);
    emit('toast', { id: 'x', message: 'm', persistent: true });
    emit('toast-dismiss', { id: 'other' });
    emit('toast-dismiss', null);
    expect(cards()[0].dataset.visible).toBe('true');
    emit('toast-dismiss', { id: 'x' });
    act(() => vi.advanceTimersByTime(FADE_MS));
    expect(cards()).toHaveLength(0);
  });

  it('draws the countdown bar and runs it down to empty without hiding the notice', () => {
    render(<NoticeArea />);
    emit('toast', { id: 'd', message: 'Introduceți PIN-ul', loading: true, deadline: 50_000 + 10_000 });
    const bar = () => screen.getByTestId('notice-countdown').style.width;
    expect(bar()).toBe('100%');
    act(() => vi.advanceTimersByTime(2500));
    expect(parseFloat(bar())).toBeCloseTo(75, 0);
    act(() => vi.advanceTimersByTime(20_000));
    expect(bar()).toBe('0%');
    expect(cards()[0].dataset.visible).toBe('true');
  });

  it('draws no bar without a deadline and a full bar for a deadline already past at arrival', () => {
    render(<NoticeArea />);
    emit('toast', { id: 'n', message: 'fără termen', persistent: true });
    expect(screen.queryByTestId('notice-countdown')).toBeNull();
    emit('toast', { id: 'n', message: 'termen trecut', persistent: true, deadline: 10 });
    expect(screen.getByTestId('notice-countdown').style.width).toBe('100%');
  });

  it('stops listening and cancels its timers when removed', () => {
    const { unmount } = render(<NoticeArea />);
    emit('toast', { id: 'a', message: 'm' });
    unmount();
    expect(vi.getTimerCount()).toBe(0);
    t.emit('toast', { id: 'b', message: 'after' }); // nobody listens; nothing throws
  });
});
