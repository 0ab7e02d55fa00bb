// What names a computer on the page. Anyone on the network can announce another computer's
// device id, its addresses and any name under a discovery id of their own, so one rule decides:
// a known computer is named only by its trusted record, which the core keeps at the newest name
// the device proved in a session, and a connected one is marked only by the system its session
// proved; the discovery id a session was dialed at never names or marks it. An announcement
// names and marks only a computer that is not trusted, and no announcement can redirect a
// session's dial.
import type { TransportSession } from '../core/commands';
import type { ScanDevice } from '../core/scan';
import { splitHostPort } from '../policies/policies';
import { readKey, writeKey } from '../policies/runtime';
import { scanPlatform, type SlotDevice, type SlotPlatform } from './slots';

const PINNED_KEY = 'danvelo.pinnedDials';
const MAX_PINNED = 16;

function loadPinned(): Set<string> {
  try {
    const v: unknown = JSON.parse(readKey(PINNED_KEY) ?? '[]');
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string').slice(-MAX_PINNED) : []);
  } catch {
    return new Set();
  }
}

// Discovery ids dialed for one proven address alone (see controllerDial): the entry there only
// carried the dial, so it never names the session that answered, nor later ones dialed there.
export const pinnedDials: Set<string> = loadPinned();

export function pinDial(discoveryId: string): void {
  pinnedDials.delete(discoveryId);
  pinnedDials.add(discoveryId);
  while (pinnedDials.size > MAX_PINNED) pinnedDials.delete(pinnedDials.values().next().value as string);
  writeKey(PINNED_KEY, JSON.stringify([...pinnedDials]));
}

const hostOf = (address: string) => splitHostPort(address).host.replace(/%.*$/, '').toLowerCase();

// The entry under `discoveryId`, unless it carries another device id than `deviceId`.
function entryUnder(devices: readonly ScanDevice[], discoveryId: string | null | undefined, deviceId: string | null | undefined) {
  const d = discoveryId && !pinnedDials.has(discoveryId) ? devices.find((x) => x.id === discoveryId) : undefined;
  return d && (!deviceId || !d.deviceId || d.deviceId === deviceId) ? d : undefined;
}

// A session's own announcement: the entry at the discovery id the session dialed, when it
// announces the device the session authenticated. A session that was dialed (incoming) has none,
// nor has one dialed for an address alone.
export const sessionAnnouncement = (devices: readonly ScanDevice[], s: TransportSession): ScanDevice | undefined =>
  entryUnder(devices, s.discoveryId, s.remoteDeviceId);

// A placed computer's own announcement: its session's while one lives, else the entry under the
// discovery id it was placed with.
export function slotAnnouncement(devices: readonly ScanDevice[], slot: SlotDevice, session?: TransportSession): ScanDevice | undefined {
  if (session) return entryUnder(devices, session.discoveryId, session.remoteDeviceId || slot.deviceId);
  return entryUnder(devices, slot.discoveryId, slot.deviceId);
}

export type TrustedNames = readonly { deviceId: string; displayName: string }[];

// A trusted device's name: its record's.
export const trustedName = (trusted: TrustedNames | undefined, deviceId: string | null | undefined): string =>
  (deviceId && trusted?.find((d) => d.deviceId === deviceId)?.displayName) || '';

// A session's peer: its trusted record's name, else the name it authenticated with.
export const sessionName = (s: TransportSession, trusted?: TrustedNames): string => trustedName(trusted, s.remoteDeviceId) || s.remoteName || '';

// A session's mark: the system the session proved, else what the computer last announced
// (`kept`, the mark its card holds). The runtime summary names the input semantics a peer
// speaks, not the system it runs on, so it never sets the mark.
export function sessionPlatform(s: TransportSession, kept: SlotPlatform = 'unknown'): SlotPlatform {
  const proved = scanPlatform(typeof s.remotePlatform === 'string' ? s.remotePlatform : null);
  return proved !== 'unknown' ? proved : kept;
}

// Where "Take Control from Here" dials its former controller: the discovery id the session
// dialed, when it dialed one. Else the address the session proved itself from, alone
// (`address`), through an entry that lists it and carries the device id the session proved, so
// the dial can neither go elsewhere nor end at another device; the entry's name is not shown and
// the caller pins that discovery id (pinDial). Without either there is nothing to dial.
export function controllerDial(devices: readonly ScanDevice[], s: TransportSession, trusted?: TrustedNames): { discoveryId?: string; address?: string; name: string } {
  const name = sessionName(s, trusted);
  if (s.discoveryId && !pinnedDials.has(s.discoveryId)) return { discoveryId: s.discoveryId, name };
  const proved = s.state === 'authenticated' && typeof s.remoteAddress === 'string' ? s.remoteAddress : null;
  if (!proved || !s.remoteDeviceId) return { name };
  const host = hostOf(proved);
  const via = devices.find((d) => d.deviceId === s.remoteDeviceId && [d.address, ...(d.addresses ?? [])].some((a) => !!a && hostOf(a) === host));
  return via ? { discoveryId: via.id, address: host, name } : { name };
}

// A peer that said it cannot be controlled (its runtime summary: no input injection, as in a
// Wayland session) shares files and the clipboard, never the pointer: its edge stays off and
// Direct Control is not offered on it.
export function inputless(s: TransportSession | undefined): boolean {
  const r = s?.remoteRuntime as { injectionReady?: unknown } | null | undefined;
  return s?.state === 'authenticated' && !!r && typeof r === 'object' && r.injectionReady === false;
}
