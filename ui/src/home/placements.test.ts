import { afterEach, describe, expect, it } from 'vitest';
import { setTransportForTest, type EventHandler } from '../bridge';
import { en } from '../i18n/en';
import { zh } from '../i18n/zh';
import {
  disconnectAnswerNotice,
  HANDED_OVER_KEY,
  placementNoticeText,
  saveDisconnected,
  savePlacements,
  startPlacementSync,
  type CorePlacements,
  type PlacementNotice,
} from './placements';
import { PREFERRED_KEY, SLOTS_KEY, type Slots } from './slots';

// A core that keeps placements as the real one does: an import is taken only once. A frozen one
// (its folder takes nothing) refuses layouts and holds disconnects for the run only.
const NOT_SAVED = 'ERR_PLACEMENTS_NOT_SAVED: Read-only file system';
function fakeCore(initial: CorePlacements, { frozen = false } = {}) {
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
        if (frozen) throw new Error(NOT_SAVED);
        state.placements = { ...state.placements, ...(args.placements as CorePlacements) };
        state.afterSave?.();
        return state.placements;
      }
      if (name === 'set_placement_disconnected') {
        const ids = (args.ids as string[]).map((x) => x.toLowerCase());
        const was = state.placements.disconnected;
        const disconnected = args.disconnected ? [...new Set([...was, ...ids])] : was.filter((x) => !ids.includes(x));
        state.placements = { ...state.placements, disconnected, ...(frozen ? { notKept: NOT_SAVED } : {}) };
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

describe('the order of the core\'s reports', () => {
  afterEach(() => setTransportForTest(null));

  // A Disconnect's answer may be made before a newer change of the core's and arrive after that
  // change's event: the page keeps the newer report.
  it('takes no report older than the one it took', async () => {
    const table: [string, number | undefined, string[]][] = [
      ['an answer older than the event', 2, ['dev-b', 'disc-b']],
      ['an answer as new as the event', 3, []],
      ['an answer of a core that numbers none', undefined, []],
    ];
    for (const [name, answerRevision, want] of table) {
      const handlers = new Map<string, EventHandler>();
      let answer: (p: CorePlacements) => void = () => undefined;
      setTransportForTest({
        async invoke(cmd) {
          if (cmd === 'set_placement_disconnected') return new Promise((r) => (answer = r));
          return { slots: {}, preferred: {}, disconnected: [], imported: true, statusRevision: 1 };
        },
        on(event, handler) {
          handlers.set(event, handler);
          return () => handlers.delete(event);
        },
      });
      const disconnected: string[][] = [];
      const off = startPlacementSync({
        read: (k) => (k === HANDED_OVER_KEY ? 'true' : null),
        write: () => undefined,
        blocked: () => [],
        adopt: () => undefined,
        adoptDisconnected: (ids) => disconnected.push(ids),
      });
      for (let i = 0; i < 4; i++) await flush();
      saveDisconnected(['dev-b'], true);
      handlers.get('placements-changed')?.({ slots: {}, preferred: {}, disconnected: ['dev-b', 'disc-b'], statusRevision: 3 });
      answer({ slots: {}, preferred: {}, disconnected: [], ...(answerRevision === undefined ? {} : { statusRevision: answerRevision }) });
      for (let i = 0; i < 4; i++) await flush();
      expect(disconnected.at(-1), name).toEqual(want);
      off();
    }
  });
});

describe('what a card says', () => {
  it('says connecting only while an attempt is under way, disconnected by the core\'s record only while announced', async () => {
    const { slotLink } = await import('./slots');
    const base = { id: 's1', name: 'Bravo', platform: 'linux' as const, deviceId: 'dev-b', discoveryId: 'disc-b', direction: 'left' as const };
    const table: [string, Partial<typeof base> & { isConnected: boolean; sessionId?: string }, string[], boolean, string][] = [
      ['authenticated', { isConnected: true, sessionId: 't1' }, [], true, 'connected'],
      ['a session connecting', { isConnected: false, sessionId: 't1' }, [], true, 'connecting'],
      ['no attempt under way', { isConnected: false }, [], true, 'offline'],
      ['disconnected on purpose', { isConnected: false }, ['dev-b'], true, 'disconnected'],
      ['disconnected by its discovery id', { isConnected: false }, ['disc-b'], true, 'disconnected'],
      ['disconnected on purpose, not announced', { isConnected: false }, ['dev-b'], false, 'offline'],
    ];
    for (const [name, slot, blocked, announced, want] of table) expect(slotLink({ ...base, ...slot }, new Set(blocked), announced), name).toBe(want);
    expect(slotLink({ ...base, isConnected: true, sessionId: 't1' }, new Set(), true, ['t1']), 'a handoff left unanswered').toBe('unreachable');
  });
});

describe('what the core could not store', () => {
  afterEach(() => setTransportForTest(null));

  function frozenPage(storage: Map<string, string>) {
    const adopted: Slots[] = [];
    const disconnected: string[][] = [];
    const notices: PlacementNotice[] = [];
    const off = startPlacementSync({
      read: (k) => storage.get(k) ?? null,
      write: (k, v) => storage.set(k, v),
      blocked: () => [],
      adopt: (slots) => adopted.push(slots),
      adoptDisconnected: (ids) => disconnected.push(ids),
      notice: (n) => notices.push(n),
    });
    return { adopted, disconnected, notices, off };
  }
  const settle = async () => {
    for (let i = 0; i < 6; i++) await flush();
  };

  it('shows a refused layout as refused and the cards as the core keeps them', async () => {
    fakeCore({ slots: { left: [bravo] }, preferred: {}, disconnected: [], imported: true }, { frozen: true });
    const p = frozenPage(new Map([[HANDED_OVER_KEY, 'true']]));
    await settle();
    const card = { ...bravo, platform: 'linux' as const, isConnected: false };
    savePlacements({ left: [], top: [], bottom: [], right: [{ ...card, direction: 'right' }] }, {});
    await settle();
    expect(p.notices).toEqual([{ kind: 'notSaved', reason: 'Read-only file system' }]);
    const last = p.adopted.at(-1)!;
    expect([last.left.map((s) => s.deviceId), last.right.length]).toEqual([['dev-b'], 0]);
    expect(placementNoticeText(p.notices[0], zh)).toBe('布局未能保存（Read-only file system）。卡片显示的是已保存的布局。');
    p.off();
  });

  it('says a Disconnect holds only for the run, and takes the core\'s disconnects', async () => {
    fakeCore({ slots: { left: [bravo] }, preferred: {}, disconnected: [], imported: true }, { frozen: true });
    const p = frozenPage(new Map([[HANDED_OVER_KEY, 'true']]));
    await settle();
    saveDisconnected(['dev-b', 'Disc-B'], true);
    await settle();
    expect(p.notices).toEqual([{ kind: 'disconnectNotKept', reason: 'Read-only file system' }]);
    expect(p.disconnected.at(-1)).toEqual(['dev-b', 'disc-b']);
    expect(placementNoticeText(p.notices[0], en)).toBe('Disconnected until the program ends: it could not be kept across a restart (Read-only file system).');
    expect(disconnectAnswerNotice({ sessions: [], placementsNotKept: 'ERR_PLACEMENTS_NOT_SAVED: No space left on device' })).toEqual({
      kind: 'disconnectNotKept',
      reason: 'No space left on device',
    });
    expect(disconnectAnswerNotice({ sessions: [] })).toBeNull();
    p.off();
  });

  it('says once per start of the core that its file could not be read', async () => {
    const problem = { kind: 'unreadable', detail: 'a folder is in the way', at: 5 };
    const core = fakeCore({ slots: {}, preferred: {}, disconnected: [], imported: true, problem }, { frozen: true });
    const storage = new Map([[HANDED_OVER_KEY, 'true']]);
    const first = frozenPage(storage);
    await settle();
    expect(first.notices).toEqual([{ kind: 'unreadable', reason: 'a folder is in the way', keptAs: undefined }]);
    first.off();
    const again = frozenPage(storage); // the page made again in the same run
    await settle();
    expect(again.notices).toEqual([]);
    again.off();
    core.placements = { ...core.placements, problem: { ...problem, kind: 'damaged', detail: 'slots.rig t: not a side', keptAs: 'placements.json.damaged-9', at: 9 } };
    const restarted = frozenPage(storage);
    await settle();
    expect(restarted.notices.map((n) => placementNoticeText(n, en))).toEqual([
      'Some placed computers could not be read and were left out (slots.rig t: not a side). The file was kept as placements.json.damaged-9.',
    ]);
    restarted.off();
  });
});
