import { describe, expect, it } from 'vitest';
import type { PairingSession, PairingStatus, TransportSession, TransportStatus } from '../core/commands';
import type { ScanReport } from '../core/scan';
import { en } from '../i18n/en';
import { zh } from '../i18n/zh';
import {
  autoConfirmStep,
  autoConnectDone,
  autoConnectStep,
  disconnectKeys,
  getPairingErrorMessage,
  initialAutoConnect,
  loadBlocked,
  manualConnectKeys,
  pairingOutcomes,
  pairingTargetStep,
  shouldPollScan,
  splitHostPort,
  type AutoConnectState,
} from './policies';

const ps = (sessions: Partial<PairingSession>[], trusted: PairingStatus['trustedDevices'] = []): PairingStatus => ({
  listenerReady: true,
  listenerError: null,
  sessions: sessions.map((s, i) => ({ sessionId: `p${i}`, direction: 'outgoing', state: 'paired', ...s })),
  trustedDevices: trusted,
});
const ts = (sessions: Partial<TransportSession>[]): TransportStatus => ({
  endpointReady: true,
  endpointError: null,
  udpPort: 24816,
  sessions: sessions.map((s, i) => ({ sessionId: `t${i}`, direction: 'outgoing', state: 'connecting', ...s })),
});
const trusted = (deviceId: string, displayName: string) => ({ deviceId, displayName, fingerprint: 'f', pairedAtMillis: 1 });
const scan = (devices: Partial<ScanReport['devices'][number]>[]): ScanReport => ({
  devices: devices.map((d, i) => ({ id: `d${i}`, name: `n${i}`, address: `10.0.0.${i + 1}`, addresses: [], pairingReady: true, paired: true, ...d })),
  scannedAtMillis: 1,
  discoveryReady: true,
  lastError: null,
  ignoredAnnouncements: 0,
});
const none = new Set<string>();

describe('automatic confirmation', () => {
  const waiting = (code: string | null, extra: Partial<PairingSession> = {}) =>
    ps([{ sessionId: 's1', state: 'awaiting_confirmation', discoveryId: 'd1', remoteDeviceCode: code, ...extra }]);
  it.each([
    ['the typed or announced code', '123456789', new Map([['d1', '123456789']]), ['s1']],
    ['another code', '987654321', new Map([['d1', '123456789']]), []],
    ['no code from the session', null, new Map([['d1', '123456789']]), []],
    ['no expected code', '123456789', new Map<string, string>(), []],
  ])('confirms an outgoing pairing only with %s', (_n, code, expected, want) => {
    expect(autoConfirmStep(new Set(), waiting(code), expected).confirm).toEqual(want);
  });
  it('confirms once, and never an incoming one', () => {
    const exp = new Map([['d1', '123456789']]);
    const first = autoConfirmStep(new Set(), waiting('123456789'), exp);
    expect(autoConfirmStep(first.confirmed, waiting('123456789'), exp).confirm).toEqual([]);
    expect(autoConfirmStep(new Set(), waiting('123456789', { direction: 'incoming' }), exp).confirm).toEqual([]);
  });
});

describe('connect after pairing', () => {
  const paired = ps([{ sessionId: 'p1', discoveryId: 'd1', remoteDeviceId: 'kv-1', remoteName: 'Laptop' }]);
  // Runs the step at each time; a connect fails at once (the retry tick re-runs the step).
  function run(times: number[], transport: TransportStatus = ts([]), blocked = none, pairing = paired) {
    let st: AutoConnectState = initialAutoConnect();
    const connects: number[] = [];
    for (const now of times) {
      const r = autoConnectStep(st, pairing, transport, blocked, now);
      st = r.state;
      if (r.connect) {
        connects.push(now);
        st = autoConnectDone(st, r.connect.pairingSessionId, null);
        st = autoConnectStep(st, pairing, transport, blocked, now).state; // retry tick
      }
    }
    return { connects, st };
  }
  it('connects after delays of 0, 1000 and 3000 ms when each connect fails, and no fourth time', () => {
    const times = [0, 500, 999, 1000, 2000, 3000, 3999, 4000, 5000, 10000, 60000];
    expect(run(times).connects).toEqual([0, 1000, 4000]);
  });
  it('keeps a pending attempt while the statuses only repeat every second', () => {
    const r = run([0, 1000, 2000, 3000, 4000]);
    expect(r.connects).toEqual([0, 1000, 4000]);
  });
  it.each([
    ['this computer is controlled', ts([{ direction: 'incoming', state: 'authenticated' }]), none],
    ['the device was disconnected by the user', ts([]), new Set(['laptop'])],
    ['a session already has the device', ts([{ state: 'authenticated', remoteDeviceId: 'kv-1' }]), none],
  ])('does nothing while %s', (_n, transport, blocked) => {
    expect(run([0, 1000, 5000], transport, blocked).connects).toEqual([]);
  });
  it('waits while the produced session is live and tries again once it is gone', () => {
    let st = autoConnectStep(initialAutoConnect(), paired, ts([]), none, 0).state;
    st = autoConnectDone(st, 'p1', 't0');
    const live = ts([{ sessionId: 't0', state: 'authenticating' }]);
    expect(autoConnectStep(st, paired, live, none, 10000).connect).toBeNull();
    const gone = ts([{ sessionId: 't0', state: 'failed' }]);
    const r1 = autoConnectStep(st, paired, gone, none, 10000);
    expect(r1.connect).toBeNull(); // attempt 2 waits 1000 ms
    expect(autoConnectStep(r1.state, paired, gone, none, 11000).connect).toEqual({ pairingSessionId: 'p1', discoveryId: 'd1' });
  });
  // The other side's Disconnect arriving before the core's record of it must not be answered by
  // a dial: a session that ended on purpose on either side ends the attempts.
  it.each([
    ['the other side disconnected', 'remote_user_disconnect', false],
    ['this side disconnected', 'user_disconnect', false],
    ['the link broke', 'transport_error', true],
  ])('after the produced session ended because %s, dials again: %s', (_n, closeReason, again) => {
    let st = autoConnectStep(initialAutoConnect(), paired, ts([]), none, 0).state;
    st = autoConnectDone(st, 'p1', 't0');
    const ended = ts([{ sessionId: 't0', state: 'closed', closeReason }]);
    let dialled = false;
    for (const now of [10000, 11000, 20000]) {
      const r = autoConnectStep(st, paired, ended, none, now);
      st = r.state;
      dialled ||= r.connect !== null;
    }
    expect(dialled).toBe(again);
  });
  it('does not start another attempt while one runs', () => {
    const r = autoConnectStep(initialAutoConnect(), paired, ts([]), none, 0);
    expect(r.connect).not.toBeNull();
    expect(autoConnectStep(r.state, paired, ts([]), none, 99999).connect).toBeNull();
  });
});

describe('placement after pairing', () => {
  const target = { discoveryId: 'd1', name: 'Laptop', platform: 'linux', direction: 'left' as const, createdAt: 1000 };
  it.each([
    ['no session yet, inside the grace', ps([]), 3000, 'wait'],
    ['no session after the grace', ps([]), 20000, 'wait'],
    ['no session past 45 s', ps([]), 46001, 'drop'],
    ['still confirming past 45 s', ps([{ discoveryId: 'd1', state: 'awaiting_confirmation' }]), 46001, 'drop'],
    ['paired', ps([{ discoveryId: 'd1', state: 'paired', remoteDeviceId: 'kv-1' }]), 2000, 'place'],
    ['trusted while still confirming', ps([{ discoveryId: 'd1', state: 'local_confirmed', remoteDeviceId: 'kv-1' }], [trusted('kv-1', 'L')]), 2000, 'place'],
    ['rejected', ps([{ discoveryId: 'd1', state: 'rejected' }]), 2000, 'fail'],
    ['expired', ps([{ discoveryId: 'd1', state: 'expired' }]), 2000, 'fail'],
  ])('%s gives %s', (_n, pairing, now, kind) => {
    expect(pairingTargetStep(target, pairing, now).kind).toBe(kind);
  });
  it('places under the session id with the trusted device id', () => {
    const r = pairingTargetStep(target, ps([{ sessionId: 'p9', discoveryId: 'd1', state: 'paired', remoteDeviceId: 'kv-1' }]), 2000);
    expect(r).toEqual({ kind: 'place', slotId: 'p9', deviceId: 'kv-1' });
  });
  it('names the failure by code, else by the text', () => {
    const s = (errorCode: string | null, error: string | null) => ({ sessionId: 'x', direction: 'outgoing', state: 'failed', errorCode, error });
    expect(getPairingErrorMessage(s('peer_rejected', null), en)).toBe(en.pairingErrors.peer_rejected);
    expect(getPairingErrorMessage(s(null, '配对码错误'), en)).toBe(en.pairingErrors.device_code_mismatch);
    expect(getPairingErrorMessage(s(null, '等待超时'), en)).toBe(en.pairingErrors.timeout);
    expect(getPairingErrorMessage(s(null, '连接已关闭'), en)).toBe(en.pairingErrors.connection_closed);
    expect(getPairingErrorMessage(s(null, 'boom'), en)).toBe(en.pairingErrors.unknown);
    expect(getPairingErrorMessage(null, en)).toBe(en.pairingErrors.unknown);
    const ro = 'Read-only file system (os error 30)';
    expect(getPairingErrorMessage(s('trust_not_saved', ro), en)).toBe(`Not paired: could not save the pairing on this computer: ${ro}`);
    expect(getPairingErrorMessage(s('peer_trust_not_saved', ro), zh)).toBe(`未配对：对方电脑无法保存配对：${ro}`);
  });
});

describe('pairing outcomes on both sides', () => {
  it('reports the end of a pairing seen under way, and a trust that went without a local delete', () => {
    const seen = new Map([['p0', 'awaiting_confirmation'], ['p1', 'local_confirmed'], ['p2', 'connecting']]);
    const r = pairingOutcomes(seen, [trusted('kv-a', 'A'), trusted('kv-b', 'B'), trusted('kv-c', 'C')], ps([{ state: 'paired' }, { state: 'expired' }, { state: 'connecting' }, { state: 'paired' }], [trusted('kv-a', 'A')]), new Set(['kv-c']));
    expect(r.paired.map((s) => s.sessionId)).toEqual(['p0']); // p3 was never seen pairing
    expect(r.failed.map((s) => s.sessionId)).toEqual(['p1']);
    expect(r.revoked.map((d) => d.deviceId)).toEqual(['kv-b']); // kv-c was deleted here
    expect(r.states.get('p3')).toBe('paired');
    // The first status of a page reports nothing.
    expect(pairingOutcomes(new Map(), null, ps([{ state: 'paired' }]), none)).toMatchObject({ paired: [], failed: [], revoked: [] });
  });
});

describe('addresses and keys', () => {
  it.each([
    ['192.168.1.5:24816', '192.168.1.5', '24816'],
    ['[fe80::1]:24816', 'fe80::1', '24816'],
    ['[fe80::1]', 'fe80::1', null],
    ['fe80::1', 'fe80::1', null],
    ['host', 'host', null],
  ])('splits %s', (addr, host, port) => {
    expect(splitHostPort(addr)).toEqual({ host, port });
  });
  it('builds the keys of a manual connect and a disconnect', () => {
    const s = scan([{ id: 'd1', name: 'Laptop', deviceId: null }]);
    expect(manualConnectKeys('d1', s, [trusted('kv-1', 'laptop')])).toEqual(['d1', 'laptop', 'kv-1']);
    const t = ts([{ sessionId: 'x', discoveryId: 'd1', remoteDeviceId: 'kv-1', remoteName: 'Laptop' }]);
    expect(disconnectKeys('x', t, s)).toEqual(['x', 'kv-1', 'd1', 'laptop', 'laptop']);
  });
  it('reads the stored block list, empty when unreadable', () => {
    expect([...loadBlocked('["a","b",3]')]).toEqual(['a', 'b']);
    expect(loadBlocked('{').size).toBe(0);
    expect(loadBlocked(null).size).toBe(0);
  });
  it('polls the scan only while no device is listed', () => {
    expect(shouldPollScan(null)).toBe(true);
    expect(shouldPollScan(scan([]))).toBe(true);
    expect(shouldPollScan(scan([{}]))).toBe(false);
  });
});
