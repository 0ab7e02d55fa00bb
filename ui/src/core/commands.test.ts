import { afterEach, describe, expect, it } from 'vitest';
import { setTransportForTest, type Transport } from '../bridge';
import { api, PLACEHOLDER_RUNTIME } from './commands';

function failing(calls: string[]): Transport {
  return {
    invoke: async (name) => {
      calls.push(name);
      throw 'ERR_TRANSPORT_SESSION_LOCKED';
    },
    on: () => () => {},
  };
}

afterEach(() => setTransportForTest(null));

describe('command client placeholders', () => {
  it('answers fixed substitutes when the core fails', async () => {
    const calls: string[] = [];
    setTransportForTest(failing(calls));
    expect(await api.runtimeStatus()).toEqual(PLACEHOLDER_RUNTIME);
    expect(PLACEHOLDER_RUNTIME).toMatchObject({ deviceName: 'Browser Preview Mode', platform: 'browser', appVersion: '0.1.0', nativeRuntime: false });
    expect(PLACEHOLDER_RUNTIME.capabilities).toHaveLength(1);
    expect(PLACEHOLDER_RUNTIME.capabilities[0].state).toBe('planned');
    expect(await api.deviceIdentity()).toBeNull();
    expect(await api.displayTopology()).toEqual({ monitors: [] });
    expect(await api.pairingStatus()).toMatchObject({ listenerReady: false, sessions: [], trustedDevices: [] });
    const perms = await api.permissionStatus();
    expect(perms).toMatchObject({ supported: false, captureReady: true, injectionReady: true });
    expect([perms.inputMonitoring, perms.postEvent, perms.accessibility].map((e) => e.state)).toEqual(['not_applicable', 'not_applicable', 'not_applicable']);
    expect(perms.accessibility.detail).toBe('当前平台不需要此权限');
    expect(await api.transportStatus()).toMatchObject({ endpointReady: false, udpPort: 24816, sessions: [] });
    const sharing = await api.sharingStatus();
    expect(sharing).toMatchObject({ phase: 'local', revision: 0, active: false, edgeArmed: false, lastError: null });
    expect(await api.clearSharingError()).toEqual(sharing);
    const scan = await api.scanLan();
    expect(scan).toMatchObject({ devices: [], discoveryReady: false, ignoredAnnouncements: 0 });
    expect(typeof scan.lastError).toBe('string');
    expect(await api.deviceCode()).toBe('');
    expect(await api.clipboardSync()).toBe(false);
    expect(await api.disallowFlash()).toBe(false);
    expect(await api.recentLogs()).toBe('');
    expect(calls).toContain('scan_lan');
  });

  it('passes action failures on as the core text', async () => {
    setTransportForTest(failing([]));
    await expect(api.renameDevice('x')).rejects.toBe('ERR_TRANSPORT_SESSION_LOCKED');
    // A switch that was not saved is a failure the page shows.
    await expect(api.setClipboardSync(true)).rejects.toBe('ERR_TRANSPORT_SESSION_LOCKED');
    await expect(api.setDisallowFlash(false)).rejects.toBe('ERR_TRANSPORT_SESSION_LOCKED');
  });

  it('sends the documented argument objects', async () => {
    const sent: [string, unknown][] = [];
    setTransportForTest({
      invoke: async (name, args) => {
        sent.push([name, args]);
        return null;
      },
      on: () => () => {},
    });
    await api.setDisallowFlash(true);
    await api.renameDevice('pc');
    await api.markWindowShown(12.5);
    await api.openPermissionSettings('accessibility');
    expect(sent).toEqual([
      ['set_disallow_flash', { enabled: true }],
      ['rename_device', { displayName: 'pc' }],
      ['mark_window_shown', { frontendElapsedMs: 12.5 }],
      ['open_macos_permission_settings', { kind: 'accessibility' }],
    ]);
  });
});
