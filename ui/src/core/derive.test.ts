import { describe, expect, it } from 'vitest';
import { busyOperating, localDeviceName, newerStatus, pairingPortNotice, platformOf, portInUseNotice, stageScale } from './derive';
import { en } from '../i18n/en';
import { zh } from '../i18n/zh';
import { placeholderPairing, placeholderSharing, placeholderTransport, PLACEHOLDER_RUNTIME, type PairingStatus, type SharingStatus, type TransportStatus } from './commands';
import { safeCopy, buildPayload } from './logger';

describe('derived values', () => {
  it('tells in the page language which ports another program holds, nothing while none is', () => {
    const status = (portsInUse?: unknown) => ({ ...placeholderTransport(), portsInUse }) as TransportStatus;
    expect(portInUseNotice(status([24816]), en)).toBe(
      'UDP port 24816 is in use by another program, so other computers cannot reach this one. Danvelo keeps trying and connects once the port is free.',
    );
    expect(portInUseNotice(status([24816, 24817]), en)).toContain('UDP ports 24816, 24817 are in use by another program');
    expect(portInUseNotice(status([24817]), zh)).toContain('UDP 端口 24817 已被其他程序占用');
    for (const none of [undefined, [], [0, 'x', 70000]]) expect(portInUseNotice(status(none), en)).toBeNull();
    expect(portInUseNotice(null, en)).toBeNull();
  });

  it('tells in the page language that the pairing port is held while pairing waits for it', () => {
    const status = (listenerReady: boolean, listenerPortInUse?: unknown) =>
      ({ listenerReady, listenerError: 'ERR_PAIRING_LISTENER: x', listenerPortInUse, sessions: [], trustedDevices: [] }) as PairingStatus;
    expect(pairingPortNotice(status(false, 24816), en)).toBe(
      'TCP port 24816 is in use by another program, so this computer cannot be paired for now. Danvelo keeps trying and pairing works again once the port is free.',
    );
    expect(pairingPortNotice(status(false, 24816), zh)).toContain('TCP 端口 24816 已被其他程序占用，本机暂时无法配对');
    for (const [ready, port] of [[true, 24816], [false, null], [false, undefined], [false, 0], [false, 'x'], [false, 70000]] as const)
      expect(pairingPortNotice(status(ready, port), en)).toBeNull();
    expect(pairingPortNotice(null, en)).toBeNull();
  });

  it('scales the stage to its area within 1 .. 2.5, two decimals', () => {
    expect(stageScale(812, 520)).toBe(1);
    expect(stageScale(400, 300)).toBe(1);
    expect(stageScale(1000, 600)).toBe(1.19);
    expect(stageScale(1920, 1000)).toBe(2.13);
    expect(stageScale(3000, 2000)).toBe(2.5);
  });

  it('tells the platform from the runtime, else the user agent', () => {
    expect(platformOf('linux', '')).toBe('linux');
    expect(platformOf('macos', '')).toBe('macos');
    expect(platformOf('windows', 'X11; Linux')).toBe('windows');
    expect(platformOf(undefined, 'Mozilla/5.0 (X11; Linux x86_64)')).toBe('linux');
  });

  it('names the device from the identity, the runtime, the cache, the platform', () => {
    expect(localDeviceName(null, null, null, 'linux')).toBe('Linux');
    expect(localDeviceName(null, null, 'cached', 'linux')).toBe('cached');
    expect(localDeviceName(null, PLACEHOLDER_RUNTIME, 'cached', 'linux')).toBe('Browser Preview Mode');
  });

  it('is busy with a pending pairing, active sharing or an authenticated session', () => {
    expect(busyOperating(placeholderPairing(), placeholderSharing(), placeholderTransport())).toBe(false);
    const pairing = { ...placeholderPairing(), sessions: [{ sessionId: 's', direction: 'incoming', state: 'awaiting_confirmation' }] };
    expect(busyOperating(pairing, null, null)).toBe(true);
    expect(busyOperating(null, { ...placeholderSharing(), active: true }, null)).toBe(true);
    // A computer placed but not connected arms the edge; closing loses nothing.
    expect(busyOperating(placeholderPairing(), { ...placeholderSharing(), edgeArmed: true }, placeholderTransport())).toBe(false);
    const transport = { ...placeholderTransport(), sessions: [{ sessionId: 't', direction: 'incoming', state: 'authenticated' }] };
    expect(busyOperating(null, null, transport)).toBe(true);
    expect(busyOperating(null, null, { ...transport, sessions: [{ ...transport.sessions[0], state: 'closed' }] })).toBe(false);
  });
});

describe('renderer log payload', () => {
  it('copies data JSON-safely and reports errors by name, message and stack', () => {
    const loop: Record<string, unknown> = { a: 1, f: () => 1 };
    loop.self = loop;
    expect(safeCopy(loop)).toEqual({ a: 1, self: '[Circular]' });
    const p = buildPayload('error', { module: 'm', method: 'x', message: 'boom', data: new TypeError('bad') }, 'desktop-ui', 5);
    expect(p).toMatchObject({ level: 'error', module: 'm', method: 'x', data: null, createdAt: 5, userId: null });
    expect((p.error as { name: string }).name).toBe('TypeError');
    expect(buildPayload('info', { message: 'm' }, 'desktop-ui', 1).module).toBe('desktop-ui');
  });
});

describe('sharing status order', () => {
  const at = (statusRevision: number | undefined, phase: string): SharingStatus => ({ ...placeholderSharing(), phase, statusRevision });
  it('keeps the status the core read last, whatever order they arrive in', () => {
    const cases: [string, SharingStatus[], string][] = [
      ['in order', [at(1, 'local'), at(2, 'remote')], 'remote'],
      ['an older answer after a newer event', [at(2, 'remote'), at(1, 'local')], 'remote'],
      ['the same snapshot twice', [at(3, 'remote'), at(3, 'remote')], 'remote'],
      ['a placeholder replaces, a core status after it too', [at(5, 'remote'), at(undefined, 'local'), at(2, 'entering')], 'entering'],
      ['a core status after none', [at(7, 'returning')], 'returning'],
    ];
    for (const [name, arrivals, phase] of cases) {
      const kept = arrivals.reduce<SharingStatus | null>((held, next) => newerStatus(held, next), null);
      expect(kept?.phase, name).toBe(phase);
    }
  });
});
