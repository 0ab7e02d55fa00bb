import { describe, expect, it } from 'vitest';
import type { SharingStatus, TransportSession } from '../core/commands';
import { en } from '../i18n/en';
import { buildPlacements, LayoutQueue, layoutErrorView, type Placement } from './layout';
import { cardAnnouncement, currentSlots, emptySlots, formatManualCode, isSameDevice, loadSlots, placeSlot, type SlotDevice } from './slots';

const slot = (id: string, over: Partial<SlotDevice> = {}): SlotDevice => ({ id, name: id, platform: 'linux', isConnected: false, direction: 'left', ...over });
const status = (layoutRevision: number): SharingStatus => ({ phase: 'local', revision: 0, active: false, edgeArmed: false, lastError: null, layoutRevision });

describe('stored slots', () => {
  it('keeps four per side and asks for the shortened object to be written back', () => {
    const six = Array.from({ length: 6 }, (_, i) => ({ id: `s${i}`, name: `n${i}` }));
    const r = loadSlots(JSON.stringify({ left: six, top: 'x' }));
    expect(r.slots.left.map((s) => s.id)).toEqual(['s0', 's1', 's2', 's3']);
    expect(r.slots.top).toEqual([]);
    expect(r.rewrite).toBe(true);
    expect(loadSlots(JSON.stringify({ left: six.slice(0, 2) })).rewrite).toBe(false);
  });
  it('gives four empty sides for a value that does not parse', () => {
    expect(loadSlots('{nope').slots).toEqual(emptySlots());
    expect(loadSlots('[1]').slots).toEqual(emptySlots());
  });
  it('refuses a fifth slot on a side and moves a device instead of copying it', () => {
    let s = emptySlots();
    for (let i = 0; i < 4; i++) s = placeSlot(s, slot(`s${i}`), 'left');
    expect(placeSlot(s, slot('s9'), 'left')).toBe(s);
    const moved = placeSlot(s, slot('s0'), 'top');
    expect(moved.left.map((x) => x.id)).toEqual(['s1', 's2', 's3']);
    expect(moved.top.map((x) => [x.id, x.direction])).toEqual([['s0', 'top']]);
  });
});

describe('isSameDevice', () => {
  it.each([
    [{ deviceId: 'kv-1' }, { deviceId: 'kv-1' }, true],
    [{ sessionId: 't1' }, { sessionId: 't1' }, true],
    [{ discoveryId: 'd1' }, { discoveryId: 'd1' }, true],
    [{ id: 'x' }, { id: 'x' }, true],
    [{ deviceId: '' }, { deviceId: '' }, false],
    [{ deviceId: 'kv-1', id: 'a' }, { deviceId: 'kv-2', id: 'b' }, false],
    [{ id: 'a', name: 'Same' } as never, { id: 'b', name: 'Same' } as never, false],
  ])('%j and %j: %s', (a, b, want) => {
    expect(isSameDevice(a, b)).toBe(want);
  });
});

describe('displayed slots', () => {
  it('joins a slot with its live session, and shows the others unconnected', () => {
    const custom = { ...emptySlots(), left: [slot('a', { discoveryId: 'd1', sessionId: 'stale', isConnected: true }), slot('b', { deviceId: 'kv-2' })] };
    const sessions: TransportSession[] = [
      { sessionId: 't1', state: 'authenticated', direction: 'outgoing', discoveryId: 'd1', remoteDeviceId: 'kv-1', remoteRuntime: { platform: 'windows' } },
    ];
    // The runtime summary names input semantics, not the system: the slot keeps its mark.
    const [a, b] = currentSlots(custom, sessions).left;
    expect([a.sessionId, a.deviceId, a.isConnected, a.platform]).toEqual(['t1', 'kv-1', true, custom.left[0].platform]);
    expect([b.sessionId, b.isConnected]).toEqual([undefined, false]);
  });
});

describe('placements', () => {
  it('count only trusted slots, sides in the order left, right, top, bottom', () => {
    const s = {
      ...emptySlots(),
      top: [slot('t', { deviceId: 'kv-3' })],
      left: [slot('u', { deviceId: 'kv-x' }), slot('a', { deviceId: 'kv-1' }), slot('b', { deviceId: 'kv-2' })],
    };
    expect(buildPlacements(s, new Set(['kv-1', 'kv-2', 'kv-3']))).toEqual([
      { deviceId: 'kv-1', direction: 'left', order: 0 },
      { deviceId: 'kv-2', direction: 'left', order: 1 },
      { deviceId: 'kv-3', direction: 'top', order: 0 },
    ]);
  });
});

describe('layout queue', () => {
  const p = (id: string): Placement[] => [{ deviceId: id, direction: 'left', order: 0 }];
  function queue(answer: (rev: number) => Promise<SharingStatus>) {
    const sent: number[] = [];
    const errors: (string | null)[] = [];
    const q = new LayoutQueue(
      (l) => {
        sent.push(l.revision);
        return answer(l.revision);
      },
      (e) => errors.push(e),
    );
    return { q, sent, errors };
  }
  it('runs one job at a time; a superseded job sends nothing', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { q, sent } = queue(async (rev) => {
      if (rev === 1) await gate;
      return status(rev);
    });
    q.sync('a', p('a'));
    await new Promise((r) => setTimeout(r, 0)); // 'a' has started
    q.sync('b', p('b'));
    const last = q.sync('c', p('c'));
    release();
    await last;
    expect(sent).toEqual([1, 2]); // 'b' was superseded by 'c' before it started
    expect(q.sync('c', p('c'))).toBeNull();
  });
  it('raises its revision to the reported one and sends above it', async () => {
    const { q, sent } = queue(async () => status(40));
    q.observe(status(7));
    await q.sync('a', p('a'));
    expect(sent).toEqual([8]);
    await q.sync('b', p('b'));
    expect(sent).toEqual([8, 41]);
  });
  it('sends the layout again after the core reports revision 0', async () => {
    const { q, sent } = queue(async (rev) => status(rev));
    await q.sync('a', p('a'));
    expect(q.observe(status(1))).toBe(false);
    expect(q.observe(status(0))).toBe(true);
    await q.sync('a', p('a'));
    expect(sent).toEqual([1, 2]);
  });
  it('forgets a failed key, hides permission failures and checks the limits first', async () => {
    const { q, sent, errors } = queue(async () => {
      throw 'ERR_PERMISSION_INPUT_MONITORING';
    });
    await q.sync('a', p('a'));
    expect(errors).toEqual([]);
    expect(q.submitted).toBeNull();
    const five: Placement[] = Array.from({ length: 5 }, (_, i) => ({ deviceId: `k${i}`, direction: 'top', order: i }));
    await q.sync('five', five);
    expect(errors).toEqual(['ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED']);
    expect(sent).toEqual([1]);
    expect(q.nextRevision()).toBe(2);
  });
  it('turns layout errors into messages and kinds', () => {
    expect(layoutErrorView('ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED', en)).toEqual({ message: en.matrix.layoutSideLimitError.replace('{max}', '4'), kind: 'sideLimit' });
    expect(layoutErrorView('ERR_LAYOUT_MAX_DEVICES_EXCEEDED', en).kind).toBe('capacity');
    expect(layoutErrorView('ERR_LAYOUT_UNTRUSTED_DEVICE: kv-1', en).kind).toBe('info');
    expect(layoutErrorView('ERR_LAYOUT_REVISION_OUTDATED', en)).toEqual({ message: en.matrix.layoutRevisionOutdated, kind: 'retryable' });
    expect(layoutErrorView('  odd failure ', en)).toEqual({ message: 'odd failure', kind: 'retryable' });
  });
});

describe('manual code', () => {
  it.each([
    ['123456789', '123-456-789'],
    ['12a3-45 6', '123-456'],
    ['1234567890123', '123-456-789'],
    ['', ''],
  ])('%s shows as %s', (input, shown) => {
    expect(formatManualCode(input)).toBe(shown);
  });
});

describe('where a card connects', () => {
  const ann = (id: string, deviceId: string | null, name: string) => ({ id, deviceId, name, address: '10.0.0.1:24816', addresses: [] });
  const placed = slot('s', { name: 'Bravo', deviceId: 'kv-b', discoveryId: 'old' });
  it.each([
    ['the announcement it was saved with', [ann('x', 'kv-x', 'Other'), ann('old', 'kv-b', 'Bravo')], placed, 'old'],
    // The computer restarted: a new discovery id carries its device id.
    ['its device id under a new discovery id', [ann('new', 'kv-b', 'Bravo')], placed, 'new'],
    ['its own name first among entries claiming the id', [ann('a-spoof', 'kv-b', 'Spoofed PC'), ann('new', 'kv-b', 'bravo')], placed, 'new'],
    ['a saved id now announced by another device', [ann('old', 'kv-x', 'Bravo'), ann('new', 'kv-b', 'Bravo')], placed, 'new'],
    ['nothing for an unknown device whose saved id is gone', [ann('new', 'kv-b', 'Bravo')], slot('s', { name: 'Bravo', discoveryId: 'old' }), undefined],
  ])('%s', (_, devices, card, id) => {
    expect(cardAnnouncement(devices, card)?.id).toBe(id);
  });
});
