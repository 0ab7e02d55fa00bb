// The README's picture of the home view: one computer placed on the right and connected, in the
// window's default size. Run by scripts/readme-screenshot; not part of the test run.
//   node tests/ui/readme_screenshot.mjs OUT.png    (DANVELO_TESTHOST_BIN names the test host)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, mockBridgeScript, startHost } from './support.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node tests/ui/readme_screenshot.mjs OUT.png');
  process.exit(2);
}

const ok = (value) => ({ ok: true, value });
const sharing = { phase: 'local', revision: 0, active: false, sessionId: null, edgeArmed: true, lastError: null, layoutRevision: 1, configuredDeviceIds: ['kv-laptop'] };
const notApplicable = { state: 'not_applicable', detail: '' };
const laptop = {
  sessionId: 't1', discoveryId: 'd1', generation: 'g', direction: 'outgoing', state: 'authenticated', remoteAddress: '192.168.1.20:24816',
  remoteDeviceId: 'kv-laptop', remoteName: 'Laptop', remoteFingerprint: null, error: null, closeReason: null, protocol: null,
  remoteRuntime: { platform: 'linux', architecture: 'x86_64', captureReady: true, injectionReady: true }, metrics: null, controllerEdge: null, createdAtMillis: 1,
};
const answers = {
  runtime_status: ok({ deviceName: 'desk', platform: 'linux', appVersion: '2.0.0', nativeRuntime: true, capabilities: [] }),
  device_identity: ok({ deviceId: 'kv-desk', displayName: 'Desk', fingerprint: 'ab:cd', keyAlgorithm: 'Ed25519', protection: 'file', createdAtMillis: 1 }),
  get_device_code: ok('482913057'),
  display_topology: ok({ monitors: [] }),
  pairing_status: ok({ listenerReady: true, listenerError: null, sessions: [], trustedDevices: [{ deviceId: 'kv-laptop', displayName: 'Laptop', fingerprint: 'ff', pairedAtMillis: 1 }] }),
  permission_status: ok({ supported: false, inputMonitoring: notApplicable, postEvent: notApplicable, accessibility: notApplicable, captureReady: true, injectionReady: true }),
  transport_status: ok({ endpointReady: true, endpointError: null, udpPort: 24816, sessions: [laptop] }),
  sharing_status: ok(sharing),
  clear_sharing_error: ok(sharing),
  configure_sharing_layout: ok({ ...sharing, layoutRevision: 2 }),
  scan_lan: ok({ devices: [{ id: 'd1', name: 'Laptop', address: '192.168.1.20', addresses: ['192.168.1.20'], port: 24816, platform: 'linux', pairingReady: true, paired: true, lastSeenMillis: 1, deviceId: 'kv-laptop', deviceCode: '615204378', allowFlash: false }], scannedAtMillis: 1, discoveryReady: true, lastError: null, ignoredAnnouncements: 0 }),
  refresh_lan: ok(null),
  set_desktop_language: ok(null),
  mark_window_shown: ok(null),
  chronik_write: ok(null),
  get_cached_transfers: ok([]),
  refresh_transfer_files: ok(null),
  shell_app_info: ok({ version: '2.0.0', updatesAvailable: false, feedbackAvailable: false, feedbackUrl: '', websiteUrl: '' }),
};
const slots = { top: [], bottom: [], left: [], right: [{ id: 't1', name: 'Laptop', platform: 'linux', sessionId: 't1', deviceId: 'kv-laptop', discoveryId: 'd1', isConnected: true, direction: 'right' }] };

const dir = mkdtempSync(path.join(tmpdir(), 'danvelo-readme-shot-'));
const host = startHost(dir);
let context;
try {
  const { url } = await host.ready;
  context = await launch(dir);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1180, height: 700 });
  await page.addInitScript(mockBridgeScript(answers));
  await page.addInitScript((s) => {
    localStorage.clear();
    localStorage.setItem('danvelo_desktop_lang', 'en');
    localStorage.setItem('danvelo_topology_slots_v2', s);
  }, JSON.stringify(slots));
  await page.goto(`${url}/`);
  await page.locator('[data-testid="side-right"] [data-testid="slot-status"]').filter({ hasText: 'Right side transit' }).waitFor({ timeout: 10000 });
  await page.getByTestId('host-status').filter({ hasText: 'Edge transit ready' }).waitFor();
  await page.waitForTimeout(300); // the stage's scale settles
  await page.screenshot({ path: out });
} finally {
  if (context) await context.close();
  host.child.kill('SIGTERM');
  await host.exited;
  rmSync(dir, { recursive: true, force: true });
}
