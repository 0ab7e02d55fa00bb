import { describe, expect, it } from 'vitest';
import { busyOperating, localDeviceName, platformOf, stageScale } from './derive';
import { placeholderPairing, placeholderSharing, placeholderTransport, PLACEHOLDER_RUNTIME } from './commands';
import { safeCopy, buildPayload } from './logger';

describe('derived values', () => {
  it('scales the stage to its area within 1 .. 1.48, two decimals', () => {
    expect(stageScale(812, 520)).toBe(1);
    expect(stageScale(400, 300)).toBe(1);
    expect(stageScale(1000, 600)).toBe(1.19);
    expect(stageScale(3000, 2000)).toBe(1.48);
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
    expect(busyOperating(null, { ...placeholderSharing(), edgeArmed: true }, null)).toBe(true);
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
