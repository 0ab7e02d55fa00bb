// Page-lifetime state of the connection policies, shared by the home view and the close flow.
import type { SharingStatus } from '../core/commands';
import { LayoutQueue } from '../home/layout';
import { idKey, loadSlots, SIDES, SLOTS_KEY } from '../home/slots';
import { initialAutoConnect, loadBlocked, USER_DISCONNECTED_KEY, type AutoConnectState } from './policies';
import { policyApi } from './commands';
import { saveDisconnected } from '../home/placements';

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
export function readKey(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
export function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    /* the value then lives in memory only */
  }
}

type Listener = () => void;

export const policy = {
  blocked: loadBlocked(readKey(USER_DISCONNECTED_KEY)),
  autoConnect: initialAutoConnect() as AutoConnectState,
  confirmed: new Set<string>(),
  // Discovery id -> the code the user typed or the picked device announced.
  expectedCodes: new Map<string, string>(),
  // Pairing sessions this user rejected, and trusted devices this page deleted: their ends are
  // not reported as the peer's doing.
  rejectedByUser: new Set<string>(),
  locallyDeleted: new Set<string>(),
  layoutError: null as string | null,
  listeners: new Set<Listener>(),
  // Where the status a layout submission returns is stored (the home view sets it).
  statusSink: null as ((s: SharingStatus) => void) | null,
  layout: new LayoutQueue(
    (l) => policyApi.configureLayout(l),
    (e) => {
      policy.layoutError = e;
      policy.listeners.forEach((fn) => fn());
    },
    (s) => policy.statusSink?.(s),
  ),
};

export function block(keys: string[]): void {
  let changed = false;
  for (const k of keys) {
    const key = idKey(k);
    if (key && !policy.blocked.has(key)) {
      policy.blocked.add(key);
      changed = true;
    }
  }
  if (changed) writeKey(USER_DISCONNECTED_KEY, JSON.stringify([...policy.blocked]));
  if (changed) saveDisconnected(keys, true);
}
export function unblock(keys: string[]): void {
  let changed = false;
  for (const k of keys) changed = policy.blocked.delete(idKey(k)) || changed;
  if (changed) writeKey(USER_DISCONNECTED_KEY, JSON.stringify([...policy.blocked]));
  if (changed) saveDisconnected(keys, false);
}

// The core's deliberate disconnects replace the page's: the core's record decides. True when the
// set changed.
export function adoptBlocked(ids: string[]): boolean {
  const next = new Set(ids.map(idKey).filter((k) => k !== ''));
  if (next.size === policy.blocked.size && [...next].every((k) => policy.blocked.has(k))) return false;
  policy.blocked = next;
  writeKey(USER_DISCONNECTED_KEY, JSON.stringify([...next]));
  return true;
}

// Keys of every stored slot: device id, discovery id and name.
export function storedSlotKeys(): string[] {
  const { slots } = loadSlots(readKey(SLOTS_KEY));
  return SIDES.flatMap((s) => slots[s]).flatMap((x) => [x.deviceId, x.discoveryId, x.name]).filter((k): k is string => !!k && !!k.trim()).map(idKey);
}

// What terminate-all needs of the policies.
export const terminateHooks = {
  nextLayoutRevision: () => policy.layout.nextRevision(),
};
