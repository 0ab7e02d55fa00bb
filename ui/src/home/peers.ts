// Which announcement of the scan report is a known peer's own. Anyone on the network can
// announce another computer's public device id under a discovery id of its own, so a device id
// alone never ties an announcement to a session or a slot: the announcement must carry the
// discovery id the peer is known by, or be the only entry claiming the device that names an
// address its session proved itself from.
import type { TransportSession } from '../core/commands';
import type { ScanDevice } from '../core/scan';
import { splitHostPort } from '../policies/policies';
import { runtimePlatform, scanPlatform, type SlotDevice, type SlotPlatform } from './slots';

export interface PeerProof {
  // The authenticated device id, when known; an announcement of another device id never counts.
  deviceId?: string | null;
  // Discovery ids the peer is known by, most trusted first.
  discoveryIds: (string | null | undefined)[];
  // Addresses ("host:port") the peer's session proved itself from.
  addresses: (string | null | undefined)[];
}

const hostOf = (address: string) => splitHostPort(address).host.replace(/%.*$/, '').toLowerCase();

export function ownAnnouncement(devices: readonly ScanDevice[], proof: PeerProof): ScanDevice | undefined {
  // Anyone can list the peer's address beside its device id: when two entries claiming the device
  // name an address it proved itself from, neither is its own, whatever discovery id it is known by.
  const hosts = new Set(proof.addresses.filter((a): a is string => !!a).map(hostOf));
  const named = proof.deviceId && hosts.size > 0
    ? devices.filter((d) => d.deviceId === proof.deviceId && [d.address, ...(d.addresses ?? [])].some((a) => !!a && hosts.has(hostOf(a))))
    : [];
  if (named.length > 1) return undefined;
  const fits = (d: ScanDevice) => !proof.deviceId || !d.deviceId || d.deviceId === proof.deviceId;
  for (const id of proof.discoveryIds) {
    const d = id ? devices.find((x) => x.id === id) : undefined;
    if (d && fits(d)) return d;
  }
  return named[0];
}

// A session is known by the discovery id it dialed; once authenticated, also by the address it
// proved itself from.
export const sessionProof = (s: TransportSession): PeerProof => ({
  deviceId: s.remoteDeviceId,
  discoveryIds: [s.discoveryId],
  addresses: [s.state === 'authenticated' && typeof s.remoteAddress === 'string' ? s.remoteAddress : null],
});

// A placed computer's own announcement: through its live session when it has one, else under the
// discovery id it was placed with.
export function slotAnnouncement(devices: readonly ScanDevice[], slot: SlotDevice, session?: TransportSession): ScanDevice | undefined {
  if (session) return ownAnnouncement(devices, { ...sessionProof(session), deviceId: session.remoteDeviceId || slot.deviceId });
  return ownAnnouncement(devices, { deviceId: slot.deviceId, discoveryIds: [slot.discoveryId], addresses: [] });
}

// A session's peer by the name its own announcement carries now (a rename reaches the scan
// first), else by the name it authenticated with.
export const sessionName = (devices: readonly ScanDevice[], s: TransportSession): string =>
  ownAnnouncement(devices, sessionProof(s))?.name || s.remoteName || '';

// Where "Take Control from Here" dials its former controller: the discovery id of the session's
// own announcement, else the session's own discovery id; never another entry claiming its id.
// Without either, when entries claiming the device name the address it proved itself from, it
// dials that address alone (`address`) through one of them; the entry's name is not shown.
export function controllerDial(devices: readonly ScanDevice[], s: TransportSession): { discoveryId?: string; address?: string; name: string } {
  const own = ownAnnouncement(devices, sessionProof(s));
  const name = own?.name || s.remoteName || '';
  const discoveryId = own?.id ?? s.discoveryId ?? undefined;
  if (discoveryId) return { discoveryId, name };
  const proved = sessionProof(s).addresses[0];
  if (!proved || !s.remoteDeviceId) return { name };
  const host = hostOf(proved);
  const via = devices.find((d) => d.deviceId === s.remoteDeviceId && [d.address, ...(d.addresses ?? [])].some((a) => !!a && hostOf(a) === host));
  return via ? { discoveryId: via.id, address: host, name } : { name };
}

// A session's platform as its own announcement names it, else as its runtime summary does.
export function sessionPlatform(devices: readonly ScanDevice[], s: TransportSession): SlotPlatform {
  const announced = scanPlatform(ownAnnouncement(devices, sessionProof(s))?.platform);
  return announced !== 'unknown' ? announced : runtimePlatform(s);
}
