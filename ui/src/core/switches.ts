// The on/off settings the core holds and the Settings page changes (clipboard sync, no flash
// connect).
//
// The calls for one setting go out one after another, so the core applies the writes in the
// order of the clicks, and a read waits for the writes made before it: a Settings page reopened
// while a write is still under way shows that write, not the value before it. In one open page a
// read answered after a click is dropped, so a late answer never turns the switch back.

export interface SwitchSetting {
  read(): Promise<boolean>;
  write(value: boolean): Promise<void>;
}

export function serialSwitch(read: () => Promise<boolean>, write: (value: boolean) => Promise<void>): SwitchSetting {
  let last: Promise<unknown> = Promise.resolve();
  const queue = <T>(call: () => Promise<T>): Promise<T> => {
    const run = last.then(call, call);
    last = run.catch(() => undefined);
    return run;
  };
  return { read: () => queue(read), write: (value) => queue(() => write(value)) };
}

export interface SwitchView {
  // Shows `value` at once and writes it.
  change(value: boolean): void;
  // A read still under way is no longer shown.
  close(): void;
}

// Reads the setting once and shows the answer, unless a change was made before it came. A write
// the core refuses (the setting could not be saved) puts the switch back where it was, unless a
// later click has moved it since, and hands the refusal to `report`; a write that lands clears it.
export function openSwitch(setting: SwitchSetting, show: (value: boolean) => void, report: (error: string | null) => void = () => {}): SwitchView {
  let changed = false;
  let open = true;
  let shown: boolean | null = null;
  let clicks = 0;
  const display = (value: boolean) => {
    shown = value;
    show(value);
  };
  setting.read().then(
    (value) => {
      if (open && !changed) display(value);
    },
    () => undefined,
  );
  return {
    change(value) {
      changed = true;
      const before = shown ?? !value;
      const click = ++clicks;
      display(value);
      setting.write(value).then(
        () => {
          if (open && click === clicks) report(null);
        },
        (e) => {
          if (!open) return;
          if (click === clicks) display(before);
          report(String(e ?? ''));
        },
      );
    },
    close() {
      open = false;
    },
  };
}
