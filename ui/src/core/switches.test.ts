import { afterEach, describe, expect, it } from 'vitest';
import { setTransportForTest, type Transport } from '../bridge';
import { api } from './commands';
import { openSwitch, serialSwitch } from './switches';

// A core whose answers the test gives one at a time; it applies a write when it receives it.
function slowCore(initial: boolean) {
  const core = {
    value: initial,
    received: [] as string[],
    pending: [] as { name: string; answer: () => void }[],
    // Answers the oldest call still waiting.
    async answerNext() {
      await settle();
      const next = core.pending.shift();
      if (!next) throw new Error('no call is waiting');
      next.answer();
      await settle();
    },
  };
  const transport: Transport = {
    invoke: (name, args) => {
      core.received.push(name === 'set_disallow_flash' ? `${name} ${String(args.enabled)}` : name);
      if (name === 'set_disallow_flash') core.value = args.enabled as boolean;
      const value = core.value;
      return new Promise((resolve) => core.pending.push({ name, answer: () => resolve(name === 'set_disallow_flash' ? null : value) }));
    },
    on: () => () => {},
  };
  setTransportForTest(transport);
  return core;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => setTransportForTest(null));

describe('settings switches', () => {
  it('keeps a click made before the state has loaded', async () => {
    const core = slowCore(false);
    const setting = serialSwitch(api.disallowFlash, api.setDisallowFlash);
    const shown: boolean[] = [];
    const view = openSwitch(setting, (v) => shown.push(v));
    await settle();
    view.change(true);
    expect(shown).toEqual([true]);
    await core.answerNext(); // the read, answered with the value from before the click
    expect(shown).toEqual([true]);
    await core.answerNext();
    expect(core.received).toEqual(['get_disallow_flash', 'set_disallow_flash true']);
    expect(core.value).toBe(true);
  });

  it('applies quick clicks in order and lets a reopened page read only after them', async () => {
    const core = slowCore(false);
    const setting = serialSwitch(api.disallowFlash, api.setDisallowFlash);
    const first = openSwitch(setting, () => {});
    await core.answerNext();
    first.change(true);
    first.change(false);
    first.change(true);
    first.close();
    const shown: boolean[] = [];
    openSwitch(setting, (v) => shown.push(v));
    await settle();
    // One call at a time: the second click waits for the first one's answer.
    expect(core.pending.map((c) => c.name)).toEqual(['set_disallow_flash']);
    for (let i = 0; i < 3; i++) await core.answerNext();
    expect(shown).toEqual([]);
    await core.answerNext();
    expect(core.received).toEqual([
      'get_disallow_flash',
      'set_disallow_flash true',
      'set_disallow_flash false',
      'set_disallow_flash true',
      'get_disallow_flash',
    ]);
    expect(shown).toEqual([true]);
  });

  it('shows the loaded state when nothing was clicked, and nothing once closed', async () => {
    const core = slowCore(true);
    const setting = serialSwitch(api.disallowFlash, api.setDisallowFlash);
    const shown: boolean[] = [];
    openSwitch(setting, (v) => shown.push(v));
    const closed: boolean[] = [];
    openSwitch(setting, (v) => closed.push(v)).close();
    await core.answerNext();
    await core.answerNext();
    expect(shown).toEqual([true]);
    expect(closed).toEqual([]);
  });

  it('puts the switch back and reports when the core could not save, unless a later click moved it', async () => {
    const refusal = 'ERR_SETTING_UNTIL_RESTART: could not write disallow_flash.json: No space left on device (os error 28); the setting holds until the program restarts';
    // Whether each write in turn is refused.
    const refusals = [true, true, false];
    const pending: { refused: boolean; answer: (refused: boolean) => void }[] = [];
    setTransportForTest({
      invoke: (name) =>
        name === 'get_disallow_flash'
          ? Promise.resolve(false)
          : new Promise((resolve, reject) => {
              const refused = refusals.shift()!;
              pending.push({ refused, answer: (r) => (r ? reject(refusal) : resolve(null)) });
            }),
      on: () => () => {},
    });
    const answerNext = async () => {
      await settle();
      const next = pending.shift()!;
      next.answer(next.refused);
      await settle();
    };
    const setting = serialSwitch(api.disallowFlash, api.setDisallowFlash);
    const shown: boolean[] = [];
    const reports: (string | null)[] = [];
    const view = openSwitch(setting, (v) => shown.push(v), (e) => reports.push(e));
    await settle();
    expect(shown).toEqual([false]);
    view.change(true);
    await answerNext();
    // Back to how it is stored, with the core's reason.
    expect(shown).toEqual([false, true, false]);
    expect(reports).toEqual([refusal]);

    // Two clicks; the first is refused, the second lands: the switch stays at the second.
    view.change(true);
    view.change(false);
    await answerNext();
    await answerNext();
    expect(shown).toEqual([false, true, false, true, false]);
    expect(reports).toEqual([refusal, refusal, null]);
  });
});
