import { describe, expect, it } from 'vitest';
import type { TransportSession } from '../core/commands';
import type { ScanDevice } from '../core/scan';
import { controllerDial, pinDial, pinnedDials, sessionName, sessionPlatform, slotAnnouncement, trustedName } from './peers';

const KV_B = 'kv-b';
const announce = (id: string, name: string, address: string, deviceId: string | null = KV_B): ScanDevice => ({
  id,
  name,
  address,
  addresses: [address],
  deviceId,
});
// The spoofer's id sorts first, as the report lists devices by id.
const spoofer = announce('disc-0000', 'Spoofed PC', '10.0.0.66:24816');
const own = announce('disc-ffff', 'Bravo', '10.0.0.12:24816');
const session = (over: Partial<TransportSession>): TransportSession => ({
  sessionId: 't1',
  state: 'authenticated',
  direction: 'incoming',
  discoveryId: null,
  remoteDeviceId: KV_B,
  remoteName: 'Bravo (hello)',
  remoteAddress: '10.0.0.12:24816',
  ...over,
});

// One rule for every row: a session's name and mark come from what it proved, never from an
// announcement, not even the one at the discovery id it dialed; the dial from what it proved.
const mallory = { ...spoofer, name: 'Mallory (fake)', platform: 'windows' };
const listing = (d: ScanDevice, ...addresses: string[]): ScanDevice => ({ ...d, addresses: [...(d.addresses ?? []), ...addresses] });

describe('a session and the announcements', () => {
  type Row = [string, Partial<TransportSession>, ScanDevice[], string, { discoveryId?: string; address?: string }];
  const bravoLinux = { ...own, platform: 'linux' };
  it.each<Row>([
    // B dialed in from an address: no announcement names its session.
    ['from an address no announcement names', { remoteAddress: '10.0.0.77:40000' }, [mallory, bravoLinux], 'Bravo (hello)', {}],
    ['from an address only the spoofer lists', { remoteAddress: '10.0.0.77:40000' }, [listing(mallory, '10.0.0.77:24816'), bravoLinux], 'Bravo (hello)', { discoveryId: 'disc-0000', address: '10.0.0.77' }],
    ['from an address a merged entry lists beside the spoofer', { remoteAddress: '10.0.0.12:40000' }, [{ ...mallory, addresses: ['10.0.0.66:24816', '10.0.0.12:24816'] }], 'Bravo (hello)', { discoveryId: 'disc-0000', address: '10.0.0.12' }],
    ['from an address both list', {}, [listing(mallory, '10.0.0.12:24816'), bravoLinux], 'Bravo (hello)', { discoveryId: 'disc-0000', address: '10.0.0.12' }],
    ['from its own announced address', {}, [mallory, bravoLinux], 'Bravo (hello)', { discoveryId: 'disc-ffff', address: '10.0.0.12' }],
    ['from an address an entry of another device lists', {}, [{ ...bravoLinux, deviceId: 'kv-x' }], 'Bravo (hello)', {}],
    ['still authenticating', { state: 'authenticating', remoteDeviceId: null }, [bravoLinux], 'Bravo (hello)', {}],
    // A's dial: the announcement at the id it dialed names it, another never does.
    ['dialed at its own announcement', { direction: 'outgoing', discoveryId: 'disc-ffff' }, [listing(mallory, '10.0.0.12:24816'), bravoLinux], 'Bravo (hello)', { discoveryId: 'disc-ffff' }],
    // The copy relays to the real peer: the session proves B through the copy's entry.
    ['dialed at the copy', { direction: 'outgoing', discoveryId: 'disc-0000', remoteAddress: '10.0.0.66:24816' }, [mallory, bravoLinux], 'Bravo (hello)', { discoveryId: 'disc-0000' }],
    ['dialed at an id whose announcement is gone', { direction: 'outgoing', discoveryId: 'disc-ffff' }, [listing(mallory, '10.0.0.12:24816')], 'Bravo (hello)', { discoveryId: 'disc-ffff' }],
    ['dialed at an id now announcing another device', { direction: 'outgoing', discoveryId: 'disc-ffff' }, [{ ...bravoLinux, deviceId: 'kv-x', name: 'Other' }], 'Bravo (hello)', { discoveryId: 'disc-ffff' }],
  ])('%s', (_, over, devices, name, dial) => {
    const s = session(over);
    expect(sessionName(s)).toBe(name);
    expect(controllerDial(devices, s)).toEqual({ ...dial, name });
    // The mark: the system the session proved, else the one kept; never an announcement's,
    // never the runtime summary's.
    const withRuntime = { ...s, remoteRuntime: { platform: 'windows' } };
    expect(sessionPlatform(withRuntime, 'macos')).toBe('macos');
    expect(sessionPlatform(withRuntime)).toBe('unknown');
    expect(sessionPlatform({ ...withRuntime, remotePlatform: 'linux' }, 'macos')).toBe('linux');
  });

  it('an id dialed for an address alone never names the session that answers there', () => {
    const devices = [listing(mallory, '10.0.0.77:24816'), own];
    const incoming = session({ remoteAddress: '10.0.0.77:40000' });
    const dial = controllerDial(devices, incoming);
    expect(dial).toEqual({ discoveryId: 'disc-0000', address: '10.0.0.77', name: 'Bravo (hello)' });
    pinDial(dial.discoveryId!);
    try {
      const answered = session({ direction: 'outgoing', discoveryId: 'disc-0000', remoteAddress: '10.0.0.77:24816' });
      expect(sessionName(answered)).toBe('Bravo (hello)');
      expect(sessionPlatform(answered, 'linux')).toBe('linux');
      expect(controllerDial(devices, answered)).toEqual(dial);
    } finally {
      pinnedDials.clear();
    }
  });
});

describe('own announcement of a slot', () => {
  const slot = { id: 's', name: 'Bravo', platform: 'linux' as const, deviceId: KV_B, discoveryId: 'disc-ffff', isConnected: false, direction: 'right' as const };
  it('is the one under its own discovery id without a session, and only the dialed one while a session lives', () => {
    const renamed = { ...own, name: 'Bravo Two' };
    expect(slotAnnouncement([spoofer, renamed], slot)?.name).toBe('Bravo Two');
    expect(slotAnnouncement([spoofer], slot)).toBeUndefined();
    expect(slotAnnouncement([{ ...renamed, deviceId: 'kv-x' }], slot)).toBeUndefined();
    // B restarted under a new id and dialed in: no announcement names its session, not even one
    // listing the address it came from.
    const restarted = announce('disc-eeee', 'Bravo Two', '10.0.0.12:24816');
    expect(slotAnnouncement([spoofer, restarted], slot, session({}))).toBeUndefined();
    expect(slotAnnouncement([spoofer, restarted], slot, session({ direction: 'outgoing', discoveryId: 'disc-eeee' }))?.id).toBe('disc-eeee');
  });
});

// One name per device: the trusted record's (the core keeps it at the newest name the device
// proved), else the name the session proved.
describe('the name of a known device', () => {
  const renamed = [{ deviceId: KV_B, displayName: 'Bravo Two' }];
  it.each<[string, Partial<TransportSession>, { deviceId: string; displayName: string }[], string]>([
    ['renamed since the session began', {}, renamed, 'Bravo Two'],
    ['no trusted record', {}, [], 'Bravo (hello)'],
    ['a record of another device', {}, [{ deviceId: 'kv-x', displayName: 'Other' }], 'Bravo (hello)'],
    ['dialed at the copy', { direction: 'outgoing', discoveryId: 'disc-0000' }, renamed, 'Bravo Two'],
    ['still authenticating', { state: 'authenticating', remoteDeviceId: null, remoteName: null }, renamed, ''],
  ])('%s', (_, over, trusted, name) => {
    expect(sessionName(session(over), trusted)).toBe(name);
  });
  it('a card without a session takes its record', () => {
    expect(trustedName(renamed, KV_B)).toBe('Bravo Two');
    expect(trustedName(renamed, null)).toBe('');
    expect(trustedName(undefined, KV_B)).toBe('');
  });
});
