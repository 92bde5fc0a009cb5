// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AUTO_HIDE_MS, countdownFraction, FADE_MS, NoticeStore } from './store';

const ids = (s: NoticeStore) => s.getSnapshot().map((n) => n.id);
const visible = (s: NoticeStore) => s.getSnapshot().filter((n) => n.visible).map((n) => n.id);

describe('notice stack', () => {
  let store: NoticeStore;
  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    store = new NoticeStore();
  });
  afterEach(() => {
    store.dispose();
    vi.useRealTimers();
  });

  it('hides a plain notice after 3 s, then removes it after the fade', () => {
    store.show({ id: 'a', message: 'Salut' });
    expect(store.getSnapshot()[0]).toMatchObject({
      id: 'a',
      message: 'Salut',
      loading: false,
      persistent: false,
      deadline: 0,
      visible: true,
      startTime: 1_000_000,
    });
    vi.advanceTimersByTime(AUTO_HIDE_MS - 1);
    expect(visible(store)).toEqual(['a']);
    vi.advanceTimersByTime(1);
    expect(ids(store)).toEqual(['a']);
    expect(visible(store)).toEqual([]);
    vi.advanceTimersByTime(FADE_MS);
    expect(ids(store)).toEqual([]);
  });

  it('keeps loading and persistent notices until dismissed', () => {
    store.show({ id: 'l', message: 'Se descarcă', loading: true });
    store.show({ id: 'p', message: 'Atenție', persistent: true });
    vi.advanceTimersByTime(60_000);
    expect(visible(store)).toEqual(['l', 'p']);
    store.dismiss('p');
    vi.advanceTimersByTime(FADE_MS);
    expect(ids(store)).toEqual(['l']);
  });

  it('replaces a notice with the same id in its place and restarts its timer and start time', () => {
    store.show({ id: 'a', message: 'unu' });
    store.show({ id: 'b', message: 'doi' });
    vi.advanceTimersByTime(2000);
    store.show({ id: 'a', message: 'unu bis', deadline: 5 });
    expect(store.getSnapshot().map((n) => [n.id, n.message])).toEqual([
      ['a', 'unu bis'],
      ['b', 'doi'],
    ]);
    expect(store.getSnapshot()[0]).toMatchObject({ startTime: 1_002_000, deadline: 5 });
    vi.advanceTimersByTime(1000); // b's 3 s are up, a's restarted timer is not
    expect(visible(store)).toEqual(['a']);
    vi.advanceTimersByTime(2000);
    expect(visible(store)).toEqual([]);
  });

  it('a loading notice replaced by a plain one disappears 3 s later', () => {
    store.show({ id: 'sync', message: 'Se sincronizează', loading: true });
    vi.advanceTimersByTime(10_000);
    store.show({ id: 'sync', message: 'Gata' });
    vi.advanceTimersByTime(AUTO_HIDE_MS + FADE_MS);
    expect(ids(store)).toEqual([]);
  });

  it('a plain notice replaced by a loading one no longer times out', () => {
    store.show({ id: 'x', message: 'a' });
    vi.advanceTimersByTime(1000);
    store.show({ id: 'x', message: 'b', loading: true });
    vi.advanceTimersByTime(30_000);
    expect(visible(store)).toEqual(['x']);
  });

  it('brings back a fading notice when its id arrives again', () => {
    store.show({ id: 'a', message: 'unu' });
    vi.advanceTimersByTime(AUTO_HIDE_MS + FADE_MS / 2);
    expect(visible(store)).toEqual([]);
    store.show({ id: 'a', message: 'din nou', persistent: true });
    vi.advanceTimersByTime(FADE_MS * 10);
    expect(store.getSnapshot().map((n) => [n.id, n.message, n.visible])).toEqual([['a', 'din nou', true]]);
  });

  it('a dismissal for an id not shown changes nothing', () => {
    store.show({ id: 'a', message: 'unu', persistent: true });
    const before = store.getSnapshot();
    const listener = vi.fn();
    store.subscribe(listener);
    store.dismiss('nu-exista');
    expect(store.getSnapshot()).toBe(before);
    expect(listener).not.toHaveBeenCalled();
  });

  it('ignores payloads without a text id and tolerates missing fields', () => {
    store.show(null);
    store.show({ message: 'fără id' } as never);
    store.show({ id: 7, message: 'x' } as never);
    store.show({ id: 'ok' } as never);
    expect(store.getSnapshot().map((n) => [n.id, n.message, n.deadline])).toEqual([['ok', '', 0]]);
  });

  it('cancels every timer on dispose', () => {
    store.show({ id: 'a', message: 'unu' });
    store.show({ id: 'b', message: 'doi', persistent: true });
    store.dismiss('b');
    store.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('notifies subscribers with a new snapshot on every change', () => {
    const snaps: unknown[] = [];
    store.subscribe(() => snaps.push(store.getSnapshot()));
    store.show({ id: 'a', message: 'unu' });
    store.dismiss('a');
    vi.advanceTimersByTime(FADE_MS);
    expect(snaps).toHaveLength(3);
    expect(new Set(snaps).size).toBe(3);
  });
});

describe('countdown bar', () => {
  it.each([
    ['no deadline', 0, 1000, 1500, null],
    ['just arrived', 11_000, 1000, 1000, 1],
    ['half way', 11_000, 1000, 6000, 0.5],
    ['at the deadline', 11_000, 1000, 11_000, 0],
    ['past the deadline', 11_000, 1000, 20_000, 0],
    ['deadline before the start', 500, 1000, 1200, 1],
    ['deadline equal to the start', 1000, 1000, 1200, 1],
  ])('%s', (_name, deadline, startTime, now, want) => {
    expect(countdownFraction({ deadline, startTime }, now)).toBe(want);
  });
});
