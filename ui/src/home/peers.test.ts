import { describe, expect, it } from 'vitest';
import type { TransportSession } from '../core/commands';
import type { ScanDevice } from '../core/scan';
import { controllerDial, sessionName, sessionPlatform, slotAnnouncement } from './peers';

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

describe('own announcement of a session', () => {
  it.each<[string, Partial<TransportSession>, ScanDevice[], string | undefined]>([
    ['same discovery id: taken', { direction: 'outgoing', discoveryId: 'disc-ffff', remoteAddress: '10.0.0.99:24816' }, [spoofer, own], 'Bravo'],
    ['address the session proved itself from: taken', {}, [spoofer, own], 'Bravo'],
    ['the address with another port, or as IPv6 with a scope', { remoteAddress: '[fe80::12%eth0]:40000' }, [spoofer, { ...own, addresses: ['10.0.0.12:24816', '[fe80::12]:24816'] }], 'Bravo'],
    ['other discovery id with the same device id: ignored', { remoteAddress: '10.0.0.99:24816' }, [spoofer, own], undefined],
    ['the session discovery id, but another device id announced under it: ignored', { direction: 'outgoing', discoveryId: 'disc-0000', remoteAddress: '10.0.0.99:24816' }, [{ ...spoofer, deviceId: 'kv-x' }], undefined],
    ['the proved address, but another device id: ignored', {}, [{ ...own, deviceId: 'kv-x' }], undefined],
    ['an address not proved yet (still authenticating): ignored', { state: 'authenticating', remoteDeviceId: null }, [own], undefined],
    // Another entry lists the proved address beside the device id: neither is the peer's own.
    ['two entries naming the proved address: both ignored', {}, [{ ...spoofer, addresses: ['10.0.0.12:24816'] }, own], undefined],
    ['the same, with the address as a bare host among others', {}, [own, { ...spoofer, address: '10.0.0.66', addresses: ['10.0.0.66', '10.0.0.12'] }], undefined],
    ['the same, one of them under the session discovery id: still neither', { direction: 'outgoing', discoveryId: 'disc-ffff' }, [{ ...spoofer, addresses: ['10.0.0.12:24816'] }, own], undefined],
  ])('%s', (_, over, devices, want) => {
    // Without its own announcement the name the session authenticated with stands.
    expect(sessionName(devices, session(over))).toBe(want ?? 'Bravo (hello)');
  });
});

describe('own announcement of a slot', () => {
  const slot = { id: 's', name: 'Bravo', platform: 'linux' as const, deviceId: KV_B, discoveryId: 'disc-ffff', isConnected: false, direction: 'right' as const };
  it('is the one under its own discovery id without a session, and its session decides while one lives', () => {
    const renamed = { ...own, name: 'Bravo Two' };
    expect(slotAnnouncement([spoofer, renamed], slot)?.name).toBe('Bravo Two');
    expect(slotAnnouncement([spoofer], slot)).toBeUndefined();
    // B restarted under a new id and dialed in: its session's address names its announcement.
    const restarted = announce('disc-eeee', 'Bravo Two', '10.0.0.12:24816');
    expect(slotAnnouncement([spoofer, restarted], slot, session({}))?.id).toBe('disc-eeee');
    expect(slotAnnouncement([spoofer, restarted], slot, session({ remoteAddress: '10.0.0.99:1' }))).toBeUndefined();
  });
});

describe('take control', () => {
  it.each<[string, Partial<TransportSession>, ScanDevice[], string | undefined, string, string?]>([
    ['dials the announcement the session came from, not an earlier entry claiming its device id', {}, [spoofer, own], 'disc-ffff', 'Bravo'],
    ['dials the session own discovery id', { direction: 'outgoing', discoveryId: 'disc-ffff' }, [spoofer, own], 'disc-ffff', 'Bravo'],
    ['dials the session discovery id when its announcement is gone', { direction: 'outgoing', discoveryId: 'disc-ffff', remoteAddress: '10.0.0.99:1' }, [spoofer], 'disc-ffff', 'Bravo (hello)'],
    ['dials nothing when only another entry claims the device id', {}, [spoofer], undefined, 'Bravo (hello)'],
    // Neither is its own: one of them is dialed, at the proved address alone.
    ['dials the proved address alone when two entries name it', {}, [{ ...spoofer, name: 'Mallory (fake)', addresses: ['10.0.0.12:24816'] }, own], 'disc-0000', 'Bravo (hello)', '10.0.0.12'],
    ['dials the session own discovery id, under its own name, when two entries name the proved address', { direction: 'outgoing', discoveryId: 'disc-0000' }, [{ ...spoofer, name: 'Mallory (fake)', addresses: ['10.0.0.12:24816'] }, own], 'disc-0000', 'Bravo (hello)'],
  ])('%s', (_, over, devices, discoveryId, name, address) => {
    expect(controllerDial(devices, session(over))).toEqual({ discoveryId, name, ...(address ? { address } : {}) });
  });
});

describe('platform of a session', () => {
  // The runtime summary names the input semantics a peer speaks; its own announcement names the
  // platform it runs on.
  const win = { remoteRuntime: { platform: 'windows' } } as Partial<TransportSession>;
  it.each<[string, ScanDevice[], string]>([
    ['its own announcement names it', [{ ...own, platform: 'linux' }], 'linux'],
    ['a spoofer naming another platform is not its own', [{ ...spoofer, platform: 'macos' }], 'windows'],
    ['its own announcement names none: the runtime summary', [own], 'windows'],
  ])('%s', (_name, devices, expected) => {
    expect(sessionPlatform(devices, session(win))).toBe(expected);
  });
});
