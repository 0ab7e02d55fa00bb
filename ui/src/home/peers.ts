// What names a computer on the page. Anyone on the network can announce another computer's
// device id, its addresses and any name under a discovery id of their own, so one rule decides:
// a connected computer's name, mark and dial come only from what its session proved (the
// identity it authenticated with, the address it proved itself from, the discovery id it was
// dialed at); an announcement names only a computer without a session, or the session that
// dialed that very discovery id. No announcement can rename a session or redirect its dial.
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

// A session's peer by the name its own announcement carries now (a rename reaches the scan
// first), else by the name it authenticated with.
export const sessionName = (devices: readonly ScanDevice[], s: TransportSession): string =>
  sessionAnnouncement(devices, s)?.name || s.remoteName || '';

// A session's mark: what its own announcement names, else what the computer last announced
// (`kept`, the mark its card holds). The runtime summary names the input semantics a peer
// speaks, not the system it runs on, so it never sets the mark.
export function sessionPlatform(devices: readonly ScanDevice[], s: TransportSession, kept: SlotPlatform = 'unknown'): SlotPlatform {
  const announced = scanPlatform(sessionAnnouncement(devices, s)?.platform);
  return announced !== 'unknown' ? announced : kept;
}

// Where "Take Control from Here" dials its former controller: the discovery id the session
// dialed, when it dialed one. Else the address the session proved itself from, alone
// (`address`), through an entry that lists it and carries the device id the session proved, so
// the dial can neither go elsewhere nor end at another device; the entry's name is not shown and
// the caller pins that discovery id (pinDial). Without either there is nothing to dial.
export function controllerDial(devices: readonly ScanDevice[], s: TransportSession): { discoveryId?: string; address?: string; name: string } {
  const name = sessionName(devices, s);
  if (s.discoveryId && !pinnedDials.has(s.discoveryId)) return { discoveryId: s.discoveryId, name };
  const proved = s.state === 'authenticated' && typeof s.remoteAddress === 'string' ? s.remoteAddress : null;
  if (!proved || !s.remoteDeviceId) return { name };
  const host = hostOf(proved);
  const via = devices.find((d) => d.deviceId === s.remoteDeviceId && [d.address, ...(d.addresses ?? [])].some((a) => !!a && hostOf(a) === host));
  return via ? { discoveryId: via.id, address: host, name } : { name };
}
