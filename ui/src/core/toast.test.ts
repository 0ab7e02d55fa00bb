import { describe, expect, it, vi } from 'vitest';
import { ToastManager } from './toast';

function manager() {
  let now = 1000;
  const m = new ToastManager(() => now, () => 0.5);
  return { m, tick: (ms: number) => (now += ms) };
}

describe('ToastManager', () => {
  it('keeps one toast; a repeat restarts it instead of replacing it', () => {
    const { m, tick } = manager();
    const close = vi.fn();
    const id = m.show({ message: 'x', type: 'error', duration: 5000, onClose: close });
    expect(id).toMatch(/^toast_1000_[0-9a-z]{5}$/);
    tick(700);
    expect(m.show({ message: 'x', type: 'error', duration: 4000 })).toBe(id);
    expect(m.list()).toHaveLength(1);
    expect(m.list()[0]).toMatchObject({ id, duration: 4000, createdAt: 1700 });
    expect(close).not.toHaveBeenCalled();
  });

  it('runs the close callback of a replaced toast', () => {
    const { m } = manager();
    const first = vi.fn();
    m.error('one', 5000, first);
    m.warning('two');
    expect(first).toHaveBeenCalledTimes(1);
    expect(m.list().map((t) => t.message)).toEqual(['two']);
    // Same text, other type: a replacement too.
    const second = vi.fn();
    m.show({ message: 'two', type: 'error', onClose: second });
    expect(m.list()[0].type).toBe('error');
  });

  it('applies the defaults of each kind', () => {
    const { m } = manager();
    m.show('plain');
    expect(m.list()[0]).toMatchObject({ type: 'warning', duration: 3000, closable: true });
    m.loading('wait');
    expect(m.list()[0]).toMatchObject({ type: 'loading', duration: 0, closable: false });
    m.success('ok', 1000, false);
    expect(m.list()[0]).toMatchObject({ type: 'success', duration: 1000, closable: false });
  });

  it('dismisses, clears and clears loading toasts with their callbacks; a failing callback is contained', () => {
    const { m } = manager();
    const seen: string[] = [];
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const id = m.info('a', 3000, () => {
      throw new Error('boom');
    });
    m.dismiss(id);
    expect(m.list()).toEqual([]);
    expect(spy).toHaveBeenCalled();
    spy.mockRestore();
    m.info('b', 3000, () => seen.push('b'));
    m.clearLoading();
    expect(seen).toEqual([]);
    m.clear();
    expect(seen).toEqual(['b']);
    m.loading('c', 0, () => seen.push('c'));
    m.clearLoading();
    expect(seen).toEqual(['b', 'c']);
    m.dismiss('nope');
  });

  it('notifies subscribers with the current list', () => {
    const { m } = manager();
    const lists: number[] = [];
    const off = m.subscribe((l) => lists.push(l.length));
    m.info('a');
    m.clear();
    off();
    m.info('b');
    expect(lists).toEqual([0, 1, 0]);
  });
});
