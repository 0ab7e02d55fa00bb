import { afterEach, describe, expect, it } from 'vitest';
import { setTransportForTest, type EventHandler } from '../bridge';
import { HANDED_OVER_KEY, savePlacements, startPlacementSync, type CorePlacements } from './placements';
import { PREFERRED_KEY, SLOTS_KEY, type Slots } from './slots';

// A core that keeps placements as the real one does: an import is taken only once.
function fakeCore(initial: CorePlacements) {
  const state = {
    placements: initial,
    calls: [] as [string, Record<string, unknown>][],
    handlers: new Map<string, EventHandler>(),
    afterSave: null as (() => void) | null,
  };
  setTransportForTest({
    async invoke(name, args) {
      state.calls.push([name, args]);
      if (name === 'import_page_placements') {
        const taken = !state.placements.imported;
        if (taken) state.placements = { ...(args.placements as CorePlacements), imported: true };
        return { ...state.placements, taken };
      }
      if (name === 'placements_status') return state.placements;
      if (name === 'save_placements') {
        state.placements = { ...state.placements, ...(args.placements as CorePlacements) };
        state.afterSave?.();
        return state.placements;
      }
      throw new Error(`unknown ${name}`);
    },
    on(name, handler) {
      state.handlers.set(name, handler);
      return () => state.handlers.delete(name);
    },
  });
  return state;
}

const bravo = { id: 's1', name: 'Bravo', platform: 'linux', deviceId: 'dev-b', discoveryId: 'disc-b' };
const flush = () => new Promise((r) => setTimeout(r, 0));

function page(storage: Map<string, string>) {
  const adopted: Slots[] = [];
  const off = startPlacementSync({
    read: (k) => storage.get(k) ?? null,
    write: (k, v) => storage.set(k, v),
    blocked: () => ['dev-c'],
    adopt: (slots) => adopted.push(slots),
  });
  return { adopted, off };
}

describe('placements kept by the core', () => {
  afterEach(() => setTransportForTest(null));

  it('hands the stored layout over once and then follows the core', async () => {
    const core = fakeCore({ slots: {}, preferred: {}, disconnected: [] });
    const storage = new Map([
      [SLOTS_KEY, JSON.stringify({ left: [{ ...bravo, isConnected: true }], top: [], bottom: [], right: [] })],
      [PREFERRED_KEY, JSON.stringify({ 'dev-b': 'left' })],
    ]);
    const first = page(storage);
    await flush();
    await flush();
    const imports = core.calls.filter(([n]) => n === 'import_page_placements');
    expect(imports).toHaveLength(1);
    expect(imports[0][1].placements).toEqual({
      slots: { top: [], bottom: [], left: [bravo], right: [] },
      preferred: { 'dev-b': 'left' },
      disconnected: ['dev-c'],
    });
    expect(storage.get(HANDED_OVER_KEY)).toBe('true');
    expect(first.adopted.at(-1)?.left.map((s) => s.deviceId)).toEqual(['dev-b']);
    first.off();

    // A later start hands nothing over; the core's change (the controller moved) reaches the page.
    const second = page(storage);
    await flush();
    await flush();
    expect(core.calls.filter(([n]) => n === 'import_page_placements')).toHaveLength(1);
    core.handlers.get('placements-changed')?.({ slots: { right: [bravo] }, preferred: { 'dev-b': 'right' }, disconnected: [] });
    expect(second.adopted.at(-1)?.right.map((s) => s.deviceId)).toEqual(['dev-b']);
    expect(JSON.parse(storage.get(SLOTS_KEY)!).right[0].deviceId).toBe('dev-b');
    second.off();
  });

  it('sends nothing older than the core holds', async () => {
    // The core moved Bravo to the right while the window was closed; the page's storage still has
    // it on the left.
    const core = fakeCore({ slots: { right: [bravo] }, preferred: { 'dev-b': 'right' }, disconnected: [], imported: true });
    const card = { ...bravo, platform: 'linux' as const, isConnected: false };
    const stale: Slots = { left: [{ ...card, direction: 'left' }], top: [], bottom: [], right: [] };
    const storage = new Map([
      [SLOTS_KEY, JSON.stringify(stale)],
      [HANDED_OVER_KEY, 'true'],
    ]);
    const saves = () => core.calls.filter(([n]) => n === 'save_placements').length;
    const p = page(storage);
    savePlacements(stale, { 'dev-b': 'left' }); // an automatic edit before the core's answer
    await flush();
    await flush();
    expect(saves()).toBe(0);
    expect(p.adopted.at(-1)?.right.map((s) => s.deviceId)).toEqual(['dev-b']);

    // A change of the core's that comes while a save is under way is asked for again after it.
    const moved: Slots = { left: [], top: [{ ...card, direction: 'top' }], bottom: [], right: [] };
    core.afterSave = () => {
      core.afterSave = null;
      core.placements = { ...core.placements, slots: { bottom: [bravo] } };
      core.handlers.get('placements-changed')?.(core.placements);
    };
    savePlacements(moved, { 'dev-b': 'top' });
    const asked = core.calls.filter(([n]) => n === 'placements_status').length;
    for (let i = 0; i < 5; i++) await flush();
    expect(saves()).toBe(1);
    expect(core.calls.filter(([n]) => n === 'placements_status').length).toBe(asked + 1);
    expect(p.adopted.at(-1)?.bottom.map((s) => s.deviceId)).toEqual(['dev-b']);
    p.off();
  });
});

describe('what a card says', () => {
  it('says connecting only while an attempt is under way', async () => {
    const { slotLink } = await import('./slots');
    const base = { id: 's1', name: 'Bravo', platform: 'linux' as const, deviceId: 'dev-b', discoveryId: 'disc-b', direction: 'left' as const };
    const table: [string, Partial<typeof base> & { isConnected: boolean; sessionId?: string }, string[], string][] = [
      ['authenticated', { isConnected: true, sessionId: 't1' }, [], 'connected'],
      ['a session connecting', { isConnected: false, sessionId: 't1' }, [], 'connecting'],
      ['no attempt under way', { isConnected: false }, [], 'offline'],
      ['disconnected on purpose', { isConnected: false }, ['dev-b'], 'disconnected'],
      ['disconnected by its discovery id', { isConnected: false }, ['disc-b'], 'disconnected'],
    ];
    for (const [name, slot, blocked, want] of table) expect(slotLink({ ...base, ...slot }, new Set(blocked)), name).toBe(want);
    expect(slotLink({ ...base, isConnected: true, sessionId: 't1' }, new Set(), ['t1']), 'a handoff left unanswered').toBe('unreachable');
  });
});
