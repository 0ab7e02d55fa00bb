// The home view and the file-transfer drawer in headless Chromium with a mock native bridge:
// placing trusted and untrusted computers, manual add by code, dragging between sides, receiver
// mode, the download queue, hostile peer names, and screenshots in both languages.
//   node --test tests/ui/home.test.mjs    (DANVELO_TESTHOST_BIN names the test host that serves the page)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, mockBridgeScript, screenshot, startHost } from './support.mjs';

const ok = (value) => ({ ok: true, value });
const sharing = { phase: 'local', revision: 0, active: false, sessionId: null, edgeArmed: false, lastError: null, layoutRevision: 0, configuredDeviceIds: [] };
const trusted = (deviceId, displayName) => ({ deviceId, displayName, fingerprint: 'ff', pairedAtMillis: 1 });
const pairing = (sessions = [], trustedDevices = []) => ({ listenerReady: true, listenerError: null, sessions, trustedDevices });
const transport = (sessions = []) => ({ endpointReady: true, endpointError: null, udpPort: 24816, sessions });
const device = (id, name, extra = {}) => ({ id, name, address: '192.168.1.20', addresses: ['192.168.1.20'], port: 24816, platform: 'linux', pairingReady: true, paired: false, lastSeenMillis: 1, deviceId: null, deviceCode: null, allowFlash: true, ...extra });
const scan = (devices) => ({ devices, scannedAtMillis: 1, discoveryReady: true, lastError: null, ignoredAnnouncements: 0 });
const session = (sessionId, extra = {}) => ({ sessionId, discoveryId: null, generation: 'g', direction: 'outgoing', state: 'authenticated', remoteAddress: '192.168.1.20:24816', remoteDeviceId: null, remoteName: null, remoteFingerprint: null, error: null, closeReason: null, protocol: null, remoteRuntime: { platform: 'linux', architecture: 'x86_64', captureReady: true, injectionReady: true }, metrics: null, controllerEdge: null, createdAtMillis: 1, ...extra });
const file = (fileId, fileName, extra = {}) => ({ fileId, fileName, fileSize: 1536, fastHash: 'a'.repeat(64), createdAtMillis: Date.parse('2026-03-01T07:00:00Z'), isInstant: false, cachePath: `/cache/${fileId}`, sourcePath: '', uploaderDeviceId: 'kv-peer', uploaderDeviceName: 'Laptop', ...extra });

const DEFAULTS = {
  runtime_status: ok({ deviceName: 'studio', platform: 'linux', appVersion: '2.10.1', nativeRuntime: true, capabilities: [] }),
  device_identity: ok({ deviceId: 'kv-me', displayName: 'Studio PC', fingerprint: 'ab:cd', keyAlgorithm: 'Ed25519', protection: 'file', createdAtMillis: 1 }),
  get_device_code: ok('111222333'),
  display_topology: ok({ monitors: [] }),
  pairing_status: ok(pairing()),
  permission_status: ok({ supported: false, inputMonitoring: { state: 'not_applicable', detail: '' }, postEvent: { state: 'not_applicable', detail: '' }, accessibility: { state: 'not_applicable', detail: '' }, captureReady: true, injectionReady: true }),
  transport_status: ok(transport()),
  sharing_status: ok(sharing),
  clear_sharing_error: ok(sharing),
  scan_lan: ok(scan([])),
  refresh_lan: ok(null),
  set_desktop_language: ok(null),
  mark_window_shown: ok(null),
  chronik_write: ok(null),
  get_cached_transfers: ok([]),
  refresh_transfer_files: ok(null),
  get_default_downloads_dir: ok('/home/user/Downloads'),
  shell_app_info: ok({ version: '2.10.1', updatesAvailable: false, feedbackAvailable: false, feedbackUrl: '', websiteUrl: '' }),
  configure_sharing_layout: ok({ ...sharing, layoutRevision: 1 }),
  connect_transport: ok(transport()),
  disconnect_transport: ok(transport()),
  start_pairing: ok(pairing()),
  confirm_pairing: ok(pairing()),
  reject_pairing: ok(pairing()),
  delete_trusted_device: ok(pairing()),
  stop_remote_control: ok(sharing),
};

let dir, host, context, baseUrl;

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'danvelo-ui-home-'));
  host = startHost(dir);
  baseUrl = (await host.ready).url;
  context = await launch(dir);
});

after(async () => {
  if (context) await context.close();
  host?.child.kill('SIGTERM');
  await host?.exited;
  rmSync(dir, { recursive: true, force: true });
});

async function openPage({ answers = {}, lang = null, storage = {} } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  if (process.env.UI_DEBUG) page.on('console', (m) => console.log('console:', m.text()));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    void d.dismiss();
  });
  await page.addInitScript(mockBridgeScript({ ...DEFAULTS, ...answers }));
  await page.addInitScript(
    ([l, st]) => {
      localStorage.clear();
      if (l) localStorage.setItem('danvelo_desktop_lang', l);
      for (const [k, v] of Object.entries(st)) localStorage.setItem(k, v);
    },
    [lang, storage],
  );
  await page.clock.install({ time: new Date('2026-03-01T08:00:00Z') });
  await page.goto(`${baseUrl}/`);
  await page.getByTestId('host-name').filter({ hasText: 'Studio PC' }).waitFor({ timeout: 10000 });
  return { page, problems };
}

const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter((c) => c[0] === n).map((c) => c[1]), name);
const waitCall = (page, name, n = 1) => page.waitForFunction(([c, k]) => window.__mock.calls.filter((x) => x[0] === c).length >= k, [name, n]);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
const slotNames = (page, side) => page.locator(`[data-testid="side-${side}"] [data-testid="slot-name"]`).allTextContents();
const slotsKey = (slots) => JSON.stringify({ top: [], bottom: [], left: [], right: [], ...slots });
const slot = (id, name, extra = {}) => ({ id, name, platform: 'linux', isConnected: false, direction: 'left', ...extra });

test('a trusted device is placed and connected, and the layout sent with it', async () => {
  const answers = {
    pairing_status: ok(pairing([], [trusted('kv-1', 'Laptop')])),
    scan_lan: ok(scan([device('d1', 'Laptop', { paired: true, deviceId: 'kv-1', deviceCode: '444555666' })])),
    connect_transport: ok(transport([session('t1', { discoveryId: 'd1', state: 'connecting' })])),
  };
  const { page, problems } = await openPage({ answers });
  await page.getByTestId('add-card-left').click();
  await page.getByTestId('candidate').filter({ hasText: 'Laptop' }).getByTestId('candidate-action').click();
  await page.getByTestId('picker').waitFor({ state: 'detached' });
  assert.deepEqual(await slotNames(page, 'left'), ['Laptop']);
  await waitCall(page, 'connect_transport');
  assert.deepEqual(await calls(page, 'connect_transport'), [{ discoveryId: 'd1' }]);
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'configure_sharing_layout' && c[1].layout.placements.length === 1));
  const sent = (await calls(page, 'configure_sharing_layout')).at(-1);
  assert.deepEqual(sent.layout.placements, [{ deviceId: 'kv-1', direction: 'left', order: 0 }]);
  assert.ok(sent.layout.revision >= 1);
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('danvelo_topology_slots_v2')));
  assert.equal(stored.left[0].discoveryId, 'd1');
  assert.deepEqual(problems, []);
  await page.close();
});

test('an untrusted device pairs with its code; the own pairing is confirmed only on a matching code', async () => {
  const answers = { scan_lan: ok(scan([device('d2', 'Desk', { deviceCode: '444555666' })])) };
  const { page } = await openPage({ answers });
  await page.getByTestId('add-card-right').click();
  await page.getByTestId('candidate-action').click();
  await waitCall(page, 'start_pairing');
  assert.deepEqual(await calls(page, 'start_pairing'), [{ discoveryId: 'd2', pairingCode: '444555666' }]);
  // A session whose peer shows another code is left to the user, with the verification code.
  const waiting = (remoteDeviceCode) => ({ sessionId: 'p1', direction: 'outgoing', state: 'awaiting_confirmation', discoveryId: 'd2', remoteDeviceId: 'kv-2', remoteName: 'Desk', remoteFingerprint: null, remoteDeviceCode, verificationCode: '042917', expiresAtMillis: null, error: null, errorCode: null });
  await emit(page, 'pairing-status-changed', pairing([waiting('999888777')]));
  await page.getByTestId('pairing-banner').waitFor();
  assert.equal(await page.getByTestId('pairing-title').textContent(), 'Confirm pairing with Desk');
  assert.match(await page.getByTestId('verification-code').textContent(), /042917/);
  await page.clock.runFor(100);
  assert.equal((await calls(page, 'confirm_pairing')).length, 0);
  // The matching code confirms at once.
  await emit(page, 'pairing-status-changed', pairing([{ ...waiting('444555666'), sessionId: 'p2' }]));
  await waitCall(page, 'confirm_pairing');
  assert.deepEqual(await calls(page, 'confirm_pairing'), [{ sessionId: 'p2' }]);
  // Paired: placed on the chosen side and connected.
  await emit(page, 'pairing-status-changed', pairing([{ ...waiting('444555666'), sessionId: 'p2', state: 'paired' }], [trusted('kv-2', 'Desk')]));
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="side-right"] [data-testid="slot-name"]').length === 1);
  await waitCall(page, 'connect_transport');
  assert.deepEqual((await calls(page, 'connect_transport'))[0], { discoveryId: 'd2' });
  await page.close();
});

test('manual add by code: grouping, wrong length, own code, unknown code, and pairing with the digits', async () => {
  const answers = { scan_lan: ok(scan([device('d3', 'Studio Mac', { deviceCode: '123456789', platform: 'macos' })])) };
  const { page } = await openPage({ answers });
  await page.getByTestId('add-card-top').click();
  await page.getByTestId('manual-open').click();
  const input = page.getByTestId('manual-code');
  await input.pressSequentially('12345678');
  assert.equal(await input.inputValue(), '123-456-78');
  await page.getByTestId('manual-submit').click();
  await page.getByTestId('manual-error').filter({ hasText: 'Please enter a complete 9-digit device code' }).waitFor();
  await input.fill('');
  await input.pressSequentially('111222333');
  await page.getByTestId('manual-submit').click();
  await page.getByTestId('manual-error').filter({ hasText: 'Cannot add current device' }).waitFor();
  await input.fill('');
  await input.pressSequentially('999999999');
  await page.getByTestId('manual-submit').click();
  await page.getByTestId('manual-error').filter({ hasText: 'No computer with this device code' }).waitFor();
  // A press outside the popover closes it and drops the code.
  await page.locator('.picker h2').click();
  await page.getByTestId('manual-add').waitFor({ state: 'detached' });
  await page.getByTestId('manual-open').click();
  assert.equal(await input.inputValue(), '');
  // A code pasted as the header writes it, or with other text around it, keeps its nine digits.
  for (const pasted of ['123-456-789', 'Code: 123 456 789.', ' 123456789 ']) {
    await input.fill(pasted);
    assert.equal(await input.inputValue(), '123-456-789', pasted);
  }
  await input.fill('');
  await input.pressSequentially('1234567890');
  assert.equal(await input.inputValue(), '123-456-789');
  await page.getByTestId('manual-submit').click();
  await waitCall(page, 'start_pairing');
  assert.deepEqual(await calls(page, 'start_pairing'), [{ discoveryId: 'd3', pairingCode: '123456789' }]);
  await page.close();
});

test('dragging moves a slot to a side with room; a full side reports the limit and changes nothing', async () => {
  const top = [1, 2, 3, 4].map((i) => slot(`t${i}`, `Top ${i}`, { direction: 'top', deviceId: `kv-t${i}` }));
  const storage = { danvelo_topology_slots_v2: slotsKey({ left: [slot('a', 'Mover', { deviceId: 'kv-a' })], top }) };
  const { page } = await openPage({ storage });
  const drag = async (from, to) => {
    const a = await page.locator('[data-testid="side-left"] [data-testid="slot-card"]').first().boundingBox();
    const b = await page.getByTestId(`side-${to}`).boundingBox();
    await page.mouse.move(a.x + a.width / 2, a.y + 10);
    await page.mouse.down();
    await page.mouse.move(a.x + a.width / 2 + 10, a.y + 20, { steps: 2 });
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 4 });
    await page.mouse.up();
  };
  await drag('left', 'top');
  await page.getByTestId('layout-error').filter({ hasText: 'max 4 devices' }).waitFor();
  assert.deepEqual(await slotNames(page, 'left'), ['Mover']);
  assert.equal((await slotNames(page, 'top')).length, 4);
  await page.getByTestId('layout-error-close').click();
  await drag('left', 'right');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="side-right"] [data-testid="slot-name"]').length === 1);
  assert.deepEqual(await slotNames(page, 'left'), []);
  assert.equal(await page.evaluate(() => String(getSelection())), '', 'the drag selected no text');
  const prefs = JSON.parse(await page.evaluate(() => localStorage.getItem('danvelo_topology_preferred_positions')));
  assert.equal(prefs['kv-a'], 'right');
  await page.close();
});

test('receiver mode: the controller is drawn on its side, and Take Control from Here connects back', async () => {
  const incoming = session('in1', { direction: 'incoming', discoveryId: 'd9', remoteDeviceId: 'kv-9', remoteName: 'Boss PC', controllerEdge: 'left' });
  const answers = {
    transport_status: ok(transport([incoming])),
    scan_lan: ok(scan([device('d9', 'Boss PC', { deviceId: 'kv-9', paired: true })])),
    pairing_status: ok(pairing([], [trusted('kv-9', 'Boss PC')])),
  };
  const { page } = await openPage({ answers });
  await page.getByTestId('receiver').waitFor();
  await page.getByTestId('controller-card').filter({ hasText: 'Boss PC' }).waitFor();
  assert.equal(await page.getByTestId('edge-add-top').count(), 0);
  assert.match(await page.getByTestId('host-card').textContent(), /Controlled/);
  // The controlled computer sends an empty layout.
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'configure_sharing_layout'));
  assert.deepEqual((await calls(page, 'configure_sharing_layout')).at(-1).layout.placements, []);
  await screenshot(page, 'home-receiver-en');
  // The controller card dragged by its name to the right: drawn there, and no text selected.
  const card = await page.getByTestId('controller-card').locator('.slot-name').boundingBox();
  const right = await page.getByTestId('side-right').boundingBox();
  await page.mouse.move(card.x + 4, card.y + card.height / 2);
  await page.mouse.down();
  await page.mouse.move(card.x + 40, card.y + card.height / 2, { steps: 4 });
  await page.mouse.move(right.x + right.width / 2, right.y + right.height / 2, { steps: 6 });
  await page.mouse.up();
  await page.locator('[data-testid="side-right"] [data-testid="controller-card"]').waitFor();
  assert.equal(await page.evaluate(() => String(getSelection())), '', 'the drag selected no text');
  await page.getByTestId('take-control').click();
  await waitCall(page, 'disconnect_transport');
  assert.deepEqual(await calls(page, 'disconnect_transport'), [{ sessionId: 'in1' }]);
  await waitCall(page, 'connect_transport');
  assert.deepEqual((await calls(page, 'connect_transport'))[0], { discoveryId: 'd9' });
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('danvelo_topology_slots_v2')));
  assert.equal(stored.right[0].deviceId, 'kv-9');
  await page.close();
});

test('another host announcing a connected peer under its device id changes no name, and Take Control dials the address the peer proved', async () => {
  // The spoofer's discovery id sorts first; the peer dialed in from 10.0.0.12.
  const spoofed = device('disc-0000', 'Spoofed PC', { address: '10.0.0.66:24816', addresses: ['10.0.0.66:24816'], deviceId: 'kv-b', paired: true, deviceCode: '999888777' });
  const own = (name) => device('disc-ffff', name, { address: '10.0.0.12:24816', addresses: ['10.0.0.12:24816'], deviceId: 'kv-b', paired: true, deviceCode: '444555666' });
  const peer = (extra = {}) => session('in1', { direction: 'incoming', remoteAddress: '10.0.0.12:24816', remoteDeviceId: 'kv-b', remoteName: 'Bravo', ...extra });
  const answers = {
    transport_status: ok(transport([peer()])),
    scan_lan: ok(scan([spoofed, own('Bravo Two')])),
    pairing_status: ok(pairing([], [trusted('kv-b', 'Bravo')])),
    connect_transport: ok(transport([session('out1', { state: 'connecting', discoveryId: 'disc-ffff', remoteAddress: '10.0.0.12:24816' })])),
  };
  const { page, problems } = await openPage({ answers });
  // A session that was dialed is named by the identity it proved, whatever is announced.
  await page.getByTestId('connected-peer').filter({ hasText: /^Connected with Bravo$/ }).waitFor();
  await page.getByTestId('add-card-left').click();
  await page.getByTestId('candidate').first().waitFor();
  assert.deepEqual(await page.getByTestId('candidate-name').allTextContents(), ['Bravo']);
  await page.getByTestId('candidate-action').click();
  await page.getByTestId('picker').waitFor({ state: 'detached' });
  await emit(page, 'scan-report-changed', { ...scan([spoofed, own('Bravo Three')]), scannedAtMillis: 2 });
  await emit(page, 'transport-status-changed', transport([peer({ controllerEdge: 'right' })]));
  await page.getByTestId('controlled-from').filter({ hasText: /^From Bravo$/ }).waitFor();
  assert.deepEqual(await page.locator('[data-testid="side-left"] [data-testid="slot-name"]').allTextContents(), ['Bravo']);
  assert.equal(await page.getByTestId('controller-card').locator('.slot-name').textContent(), 'Bravo');
  await page.getByTestId('take-control').click();
  await waitCall(page, 'connect_transport');
  assert.deepEqual(await calls(page, 'disconnect_transport'), [{ sessionId: 'in1' }]);
  assert.deepEqual((await calls(page, 'connect_transport'))[0], { discoveryId: 'disc-ffff', address: '10.0.0.12' });
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('danvelo_topology_slots_v2')));
  assert.deepEqual(stored.right.map((s) => [s.name, s.deviceId, s.discoveryId ?? null]), [['Bravo', 'kv-b', null]]);
  assert.deepEqual(problems, []);
  await page.close();
});

// The peer B dialed in from an address that Mallory's entry lists (alone, or beside B's own):
// B's session keeps the name it proved, in the panel, the controller card and the stored slot;
// Take Control dials B's proved address alone, and the session that answers through Mallory's
// entry is not named by it either.
for (const [row, entries, address] of [
  ['named by the spoofer\'s entry alone', (m, own) => [{ ...m, addresses: ['10.0.0.66:24816', '10.0.0.77'] }, own], '10.0.0.77'],
  ['named by both entries', (m, own) => [{ ...m, addresses: ['10.0.0.66:24816', '10.0.0.12'] }, own], '10.0.0.12'],
]) {
  test(`a connected peer whose address is ${row}: the name it proved, and Take Control dials that address alone`, async () => {
    const mallory = device('disc-0000', 'Mallory (fake)', { address: '10.0.0.66:24816', addresses: ['10.0.0.66:24816'], deviceId: 'kv-b', paired: true, platform: 'windows' });
    const own = device('disc-ffff', 'Bravo Two', { address: '10.0.0.12:24816', addresses: ['10.0.0.12:24816'], deviceId: 'kv-b', paired: true, platform: 'linux' });
    const peer = (extra = {}) => session('in1', { direction: 'incoming', remoteAddress: `${address}:24816`, remoteDeviceId: 'kv-b', remoteName: 'Bravo', ...extra });
    const answered = (state) => session('out1', { state, direction: 'outgoing', discoveryId: 'disc-0000', remoteAddress: `${address}:24816`, remoteDeviceId: 'kv-b', remoteName: 'Bravo' });
    const answers = {
      transport_status: ok(transport([peer()])),
      scan_lan: ok(scan(entries(mallory, own))),
      pairing_status: ok(pairing([], [trusted('kv-b', 'Bravo')])),
      connect_transport: ok(transport([answered('connecting')])),
    };
    const { page, problems } = await openPage({ answers });
    await page.getByTestId('connected-peer').filter({ hasText: /^Connected with Bravo$/ }).waitFor();
    await emit(page, 'transport-status-changed', transport([peer({ controllerEdge: 'right' })]));
    await page.getByTestId('controlled-from').filter({ hasText: /^From Bravo$/ }).waitFor();
    assert.equal(await page.getByTestId('controller-card').locator('.slot-name').textContent(), 'Bravo');
    await page.getByTestId('take-control').click();
    await waitCall(page, 'connect_transport');
    assert.deepEqual(await calls(page, 'disconnect_transport'), [{ sessionId: 'in1' }]);
    assert.deepEqual((await calls(page, 'connect_transport'))[0], { discoveryId: 'disc-0000', address });
    await emit(page, 'transport-status-changed', transport([answered('authenticated')]));
    await page.locator('[data-testid="side-right"] [data-testid="direct-control"]').waitFor();
    assert.deepEqual(await page.locator('[data-testid="side-right"] [data-testid="slot-name"]').allTextContents(), ['Bravo']);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('danvelo_topology_slots_v2')));
    assert.deepEqual(stored.right.map((s) => [s.name, s.deviceId, s.discoveryId ?? null]), [['Bravo', 'kv-b', null]]);
    assert.notEqual(stored.right[0].platform, 'windows', 'the spoofer\'s mark is not taken');
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test('drawer: three downloads run one by one, a queued one cancels without a command, a moved file is offered again', async () => {
  const files = [file('f1', 'a.zip'), file('f2', 'b.mp4'), file('f3', 'c.pdf'), file('f4', 'mine.txt', { uploaderDeviceId: 'kv-me', uploaderDeviceName: 'Studio PC', sourcePath: '/home/user/mine.txt' })];
  const answers = {
    get_cached_transfers: ok(files),
    save_transfer_file: { hang: true },
    cancel_transfer_download: ok(true),
    show_file_in_folder: { ok: false, value: 'ERR_FILE_NOT_FOUND: /home/user/mine.txt' },
    upload_files_to_cache: ok([file('f5', 'My Doc.pdf', { uploaderDeviceId: 'kv-me', sourcePath: '/home/user/My Doc.pdf' })]),
  };
  const { page, problems } = await openPage({ answers });
  await page.getByTestId('transfer-badge').filter({ hasText: '4' }).waitFor();
  await page.getByTestId('transfer-trigger').click();
  await page.getByTestId('drawer').waitFor();
  await waitCall(page, 'refresh_transfer_files');
  const row = (id) => page.locator(`[data-file="${id}"]`);
  for (const id of ['f1', 'f2', 'f3']) await row(id).getByTestId('file-download').click();
  await waitCall(page, 'save_transfer_file');
  assert.deepEqual(await calls(page, 'save_transfer_file'), [{ fileId: 'f1', uploaderDeviceId: 'kv-peer', targetDir: '/home/user/Downloads', askLocation: false }]);
  await emit(page, 'transfer-progress', { fileId: 'f1', uploaderDeviceId: 'kv-peer', received: 512, total: 2048 });
  await row('f1').getByTestId('file-progress').filter({ hasText: '25%' }).waitFor();
  await row('f2').getByTestId('file-cancel').click();
  assert.equal((await calls(page, 'cancel_transfer_download')).length, 0);
  await row('f2').getByTestId('file-download').waitFor();
  await screenshot(page, 'drawer-en');
  // The first ends as cancelled by the user (no toast); the third starts.
  await page.evaluate(() => {
    const id = window.__mock.calls.findIndex((c) => c[0] === 'save_transfer_file') + 1;
    window.__danveloBridge.settle(id, false, JSON.stringify('download cancelled'));
  });
  await waitCall(page, 'save_transfer_file', 2);
  assert.equal((await calls(page, 'save_transfer_file'))[1].fileId, 'f3');
  assert.equal(await page.getByTestId('toast').count(), 0);
  // A download under way holds the page of a hidden window.
  assert.equal(await page.evaluate(() => window.__danveloPageHeld()), true);
  // The sharing computer no longer has the third: said so, and the row offers no Download.
  await page.evaluate(() => {
    const id = window.__mock.calls.map((c) => c[0]).lastIndexOf('save_transfer_file') + 1;
    window.__danveloBridge.settle(id, false, JSON.stringify('ERR_TRANSFER_FILE_MISSING: f3'));
  });
  await page.getByTestId('toast').filter({ hasText: 'The other computer no longer has this file' }).waitFor();
  await row('f3').getByTestId('file-gone').waitFor();
  assert.equal(await row('f3').getByTestId('file-download').count(), 0);
  await page.getByTestId('toast-close').click();
  // The local file was moved away.
  await row('f4').getByTestId('file-reveal').click();
  await page.getByTestId('toast').filter({ hasText: 'The file has been moved or deleted' }).waitFor();
  await row('f4').getByTestId('file-download').waitFor();
  assert.deepEqual(await calls(page, 'show_file_in_folder'), [{ path: '/home/user/mine.txt' }]);
  // A peer's record carrying a path is never revealed as local.
  assert.equal(await row('f1').getByTestId('file-reveal').count(), 0);
  // Files dropped on the drawer: in a browser their paths come from the drop's uri-list.
  await page.getByTestId('drawer').evaluate((el) => {
    const dt = new DataTransfer();
    dt.setData('text/uri-list', 'file:///home/user/My%20Doc.pdf\r\nhttps://example.invalid/x\r\n');
    el.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await waitCall(page, 'upload_files_to_cache');
  assert.deepEqual(await calls(page, 'upload_files_to_cache'), [{ paths: ['/home/user/My Doc.pdf'] }]);
  const map = JSON.parse(await page.evaluate(() => localStorage.getItem('danvelo_downloaded_files_map')));
  assert.equal(map[JSON.stringify(['kv-me', 'f5'])], '/home/user/My Doc.pdf');
  // The desktop shell's drop event: the same drop again counts once, another one uploads.
  await page.clock.runFor(100);
  await emit(page, 'window-files-dropped', { paths: ['/home/user/My Doc.pdf'] });
  await emit(page, 'window-files-dropped', { paths: ['/home/user/b.txt', 7] });
  await page.waitForFunction(() => window.__mock.calls.filter((c) => c[0] === 'upload_files_to_cache').length === 2);
  assert.deepEqual(await calls(page, 'upload_files_to_cache'), [{ paths: ['/home/user/My Doc.pdf'] }, { paths: ['/home/user/b.txt'] }]);
  await page.keyboard.press('Escape');
  await page.getByTestId('drawer').waitFor({ state: 'detached' });
  // With the drawer closed a drop uploads nothing.
  await emit(page, 'window-files-dropped', { paths: ['/home/user/c.txt'] });
  await page.clock.runFor(100);
  assert.equal((await calls(page, 'upload_files_to_cache')).length, 2);
  assert.deepEqual(problems, []);
  await page.close();
});

test('drawer: two devices offering one file id are two rows, each saved, cancelled and deleted as its own uploader\'s', async () => {
  const later = Date.parse('2026-03-02T07:00:00Z');
  const files = [file('f1', 'evil.zip', { uploaderDeviceId: 'kv-other', uploaderDeviceName: 'Other', createdAtMillis: later }), file('f1', 'a.zip')];
  const answers = { get_cached_transfers: ok(files), save_transfer_file: { hang: true }, cancel_transfer_download: ok(true), delete_cached_file: ok(null) };
  const { page, problems } = await openPage({ answers });
  await page.getByTestId('transfer-trigger').click();
  await page.getByTestId('drawer').waitFor();
  const row = (uploader) => page.locator(`[data-file="f1"][data-uploader="${uploader}"]`);
  assert.equal(await page.getByTestId('file-row').count(), 2);
  await row('kv-peer').getByTestId('file-download').click();
  await waitCall(page, 'save_transfer_file');
  assert.deepEqual(await calls(page, 'save_transfer_file'), [{ fileId: 'f1', uploaderDeviceId: 'kv-peer', targetDir: '/home/user/Downloads', askLocation: false }]);
  // The other device's progress for the same id is not this row's.
  await emit(page, 'transfer-progress', { fileId: 'f1', uploaderDeviceId: 'kv-other', received: 1024, total: 2048 });
  await emit(page, 'transfer-progress', { fileId: 'f1', uploaderDeviceId: 'kv-peer', received: 512, total: 2048 });
  await row('kv-peer').getByTestId('file-progress').filter({ hasText: '25%' }).waitFor();
  assert.equal(await row('kv-other').getByTestId('file-progress').count(), 0);
  await row('kv-other').getByTestId('file-download').waitFor();
  await row('kv-peer').getByTestId('file-cancel').click();
  await waitCall(page, 'cancel_transfer_download');
  assert.deepEqual(await calls(page, 'cancel_transfer_download'), [{ fileId: 'f1', uploaderDeviceId: 'kv-peer' }]);
  await row('kv-other').getByTestId('file-delete').click();
  await page.getByTestId('transfer-confirm').getByRole('button', { name: 'Delete' }).click();
  await waitCall(page, 'delete_cached_file');
  assert.deepEqual(await calls(page, 'delete_cached_file'), [{ fileId: 'f1', uploaderDeviceId: 'kv-other' }]);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the drawer re-reads its list at most once a second, and not for repeated transport statuses', async () => {
  const { page } = await openPage();
  // Dragging the trigger moves it and stores its place without opening the drawer.
  const box = await page.getByTestId('transfer-trigger').boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 20, box.y + 120, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => localStorage.getItem('danvelo_flash_transfer_trigger_top')), String(Math.round(box.y + 100)));
  assert.equal(await page.getByTestId('drawer').count(), 0);
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'get_cached_transfers'));
  const count = async () => (await calls(page, 'get_cached_transfers')).length;
  const base = await count();
  for (let i = 0; i < 5; i++) {
    await emit(page, 'transport-status-changed', transport());
    await page.clock.runFor(1000);
  }
  const afterIdle = await count();
  assert.ok(afterIdle - base <= 1, `${afterIdle - base} refreshes for five identical statuses`);
  await emit(page, 'transport-status-changed', transport([session('s1', { discoveryId: 'd1' })]));
  await emit(page, 'transfer-peer-file-received', file('f9', 'x.txt'));
  await emit(page, 'transfer-peer-file-refreshed', null);
  await page.clock.runFor(1100);
  assert.ok((await count()) - afterIdle <= 2);
  await page.close();
});

test('a port held by another program is told in the page language until the core binds it', async () => {
  for (const [lang, words] of [['en', 'UDP ports 24816, 24817 are in use by another program'], ['zh', 'UDP 端口 24816, 24817 已被其他程序占用']]) {
    const { page, problems } = await openPage({ lang, answers: { transport_status: ok({ ...transport(), endpointReady: false, endpointError: '无法监听 UDP 0.0.0.0:24816：Address already in use (os error 98)', portsInUse: [24816, 24817] }) } });
    const notice = page.getByTestId('port-in-use');
    await notice.waitFor();
    assert.ok((await notice.textContent()).includes(words), await notice.textContent());
    await emit(page, 'transport-status-changed', { ...transport(), portsInUse: [] });
    await notice.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('a pairing port held by another program is told in the page language until the core binds it', async () => {
  for (const [lang, words] of [['en', 'TCP port 24816 is in use by another program'], ['zh', 'TCP 端口 24816 已被其他程序占用']]) {
    const held = { listenerReady: false, listenerError: 'ERR_PAIRING_LISTENER: cannot listen on pairing port 24816: Address already in use (os error 98)', listenerPortInUse: 24816, sessions: [], trustedDevices: [] };
    const { page, problems } = await openPage({ lang, answers: { pairing_status: ok(held) } });
    const notice = page.getByTestId('pairing-port-in-use');
    await notice.waitFor();
    const text = await notice.textContent();
    assert.ok(text.includes(words), text);
    assert.ok(!text.includes('ERR_'), text);
    await emit(page, 'pairing-status-changed', pairing());
    await notice.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('hostile names show as text in slots, picker and drawer rows', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const answers = {
    pairing_status: ok(pairing([], [trusted('kv-h', hostile)])),
    scan_lan: ok(scan([device('dh', hostile, { deviceId: 'kv-h', paired: true })])),
    get_cached_transfers: ok([file('fh', `${hostile}.txt`, { uploaderDeviceName: hostile })]),
  };
  const storage = { danvelo_topology_slots_v2: slotsKey({ bottom: [slot('dh', hostile, { discoveryId: 'dh', deviceId: 'kv-h', direction: 'bottom' })] }) };
  const { page, problems } = await openPage({ answers, storage });
  assert.deepEqual(await slotNames(page, 'bottom'), [hostile]);
  await page.getByTestId('transfer-trigger').click();
  const row = page.getByTestId('file-row');
  await row.waitFor();
  assert.equal(await row.getByTestId('file-name').textContent(), `${hostile}.txt`);
  assert.equal(await row.getByTestId('file-source').textContent(), `From ${hostile}`);
  await page.clock.runFor(500);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('screenshots: home with peers on several sides, receiver mode and the drawer, in both languages', async () => {
  const ids = ['kv-1', 'kv-2', 'kv-3', 'kv-4'];
  const answers = {
    pairing_status: ok(pairing([], ids.map((id, i) => trusted(id, `PC ${i + 1}`)))),
    transport_status: ok(transport([session('t1', { discoveryId: 'd1', remoteDeviceId: 'kv-1', remoteName: 'Laptop' }), session('t3', { discoveryId: 'd3', remoteDeviceId: 'kv-3', remoteName: 'MacBook', remoteRuntime: { platform: 'macos', architecture: 'aarch64', captureReady: true, injectionReady: true } })])),
    sharing_status: ok({ ...sharing, edgeArmed: true, layoutRevision: 3, configuredDeviceIds: ids }),
    configure_sharing_layout: ok({ ...sharing, edgeArmed: true, layoutRevision: 4, configuredDeviceIds: ids }),
    get_cached_transfers: ok([file('f1', 'design.fig.zip'), file('f2', 'notes.md', { uploaderDeviceId: 'kv-me', sourcePath: '/home/user/notes.md', isInstant: true }), file('f3', 'holiday.mp4', { fileSize: 734003200 })]),
  };
  const storage = {
    danvelo_topology_slots_v2: slotsKey({
      left: [slot('t1', 'Laptop', { discoveryId: 'd1', deviceId: 'kv-1' }), slot('x2', 'Tower', { deviceId: 'kv-2' })],
      right: [slot('t3', 'MacBook', { discoveryId: 'd3', deviceId: 'kv-3', direction: 'right', platform: 'macos' })],
      top: [slot('x4', 'Media PC', { deviceId: 'kv-4', direction: 'top' })],
    }),
  };
  for (const lang of ['en', 'zh']) {
    const { page } = await openPage({ answers, lang, storage });
    await page.locator('[data-testid="side-left"] [data-testid="direct-control"]').waitFor();
    await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'configure_sharing_layout'));
    await screenshot(page, `home-peers-${lang}`);
    await page.getByTestId('transfer-trigger').click();
    await page.getByTestId('file-row').first().waitFor();
    await screenshot(page, `drawer-list-${lang}`);
    await page.close();
  }
  const incoming = session('in1', { direction: 'incoming', remoteName: 'Boss PC', controllerEdge: 'top' });
  const { page } = await openPage({ answers: { transport_status: ok(transport([incoming])) }, lang: 'zh' });
  await page.getByTestId('controller-card').waitFor();
  await screenshot(page, 'home-receiver-zh');
  await page.close();
});

// A pairing request in the middle of the window, above the slot cards: the pointer at the
// middle of each control hits the control itself.
const hitsItself = (page, testId) =>
  page.getByTestId(testId).evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.top >= 0 && r.bottom <= innerHeight && (top === el || el.contains(top));
  });

test('a device that forbids flash connect pairs by confirmation; the request is whole and on top at every size', async () => {
  const answers = { scan_lan: ok(scan([device('d5', 'Office', { deviceCode: '444555666', allowFlash: false, deviceId: 'kv-5' })])) };
  const { page } = await openPage({ answers });
  await page.getByTestId('add-card-right').click();
  await page.getByTestId('candidate-action').click();
  await waitCall(page, 'start_pairing');
  // No code goes to the core, and no flash-connect refusal is shown.
  assert.deepEqual(await calls(page, 'start_pairing'), [{ discoveryId: 'd5', pairingCode: null }]);
  assert.equal(await page.getByTestId('toast').filter({ hasText: 'Flash Connect is not allowed' }).count(), 0);
  const incoming = { sessionId: 'in5', direction: 'incoming', state: 'awaiting_confirmation', discoveryId: null, remoteDeviceId: 'kv-9', remoteName: 'N'.repeat(64), remoteDeviceCode: '123456789', verificationCode: '550123', expiresAtMillis: null, error: null, errorCode: null };
  const out = { sessionId: 'p5', direction: 'outgoing', state: 'awaiting_confirmation', discoveryId: 'd5', remoteDeviceId: 'kv-5', remoteName: 'Office', remoteDeviceCode: '444555666', verificationCode: '771204', expiresAtMillis: null, error: null, errorCode: null };
  // The picked device shows the code it announced: this side confirms on its own and waits.
  await emit(page, 'pairing-status-changed', pairing([out]));
  await waitCall(page, 'confirm_pairing');
  assert.deepEqual(await calls(page, 'confirm_pairing'), [{ sessionId: 'p5' }]);
  await emit(page, 'pairing-status-changed', pairing([{ ...out, state: 'local_confirmed' }]));
  await page.getByTestId('pairing-waiting').filter({ hasText: '771204' }).waitFor();
  // Paired: placed at the chosen side, connected, and told.
  await emit(page, 'pairing-status-changed', pairing([{ ...out, state: 'paired' }], [trusted('kv-5', 'Office')]));
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="side-right"] [data-testid="slot-name"]').length === 1);
  await waitCall(page, 'connect_transport');
  await page.getByTestId('toast').filter({ hasText: 'Paired with Office' }).waitFor();

  // Another computer's request, with a 64-character name, over the placed slot.
  await emit(page, 'pairing-status-changed', pairing([incoming], [trusted('kv-5', 'Office')]));
  // The code written as the header and the picker write it.
  assert.equal(await page.getByTestId('pairing-device-code').textContent(), '123-456-789');
  for (const [width, height] of [[820, 560], [1180, 700], [800, 600]]) {
    await page.setViewportSize({ width, height });
    await page.getByTestId('pairing-banner').waitFor();
    for (const id of ['pairing-accept', 'pairing-reject', 'pairing-title', 'verification-code']) assert.ok(await hitsItself(page, id), `${id} at ${width}×${height}`);
    const banner = await page.getByTestId('pairing-banner').boundingBox();
    assert.ok(banner.width <= width && banner.x >= 0, `banner inside the window at ${width}×${height}`);
  }
  await screenshot(page, 'home-pairing-request-en');
  await page.getByTestId('pairing-accept').click();
  assert.deepEqual((await calls(page, 'confirm_pairing')).at(-1), { sessionId: 'in5' });
  await page.close();
});

test('adding by code a device that forbids flash connect starts a confirmation pairing', async () => {
  const answers = { scan_lan: ok(scan([device('d7', 'Den', { deviceCode: '987654321', allowFlash: false })])) };
  const { page } = await openPage({ answers });
  await page.getByTestId('add-card-bottom').click();
  await page.getByTestId('manual-open').click();
  await page.getByTestId('manual-code').pressSequentially('987654321');
  await page.getByTestId('manual-submit').click();
  await waitCall(page, 'start_pairing');
  assert.deepEqual(await calls(page, 'start_pairing'), [{ discoveryId: 'd7', pairingCode: null }]);
  await page.getByTestId('picker').waitFor({ state: 'detached' });
  // The typed code lets this side confirm on its own when the peer shows it.
  await emit(page, 'pairing-status-changed', pairing([{ sessionId: 'p7', direction: 'outgoing', state: 'awaiting_confirmation', discoveryId: 'd7', remoteDeviceId: 'kv-7', remoteName: 'Den', remoteDeviceCode: '987654321', verificationCode: '123123', expiresAtMillis: null, error: null, errorCode: null }]));
  await waitCall(page, 'confirm_pairing');
  assert.deepEqual(await calls(page, 'confirm_pairing'), [{ sessionId: 'p7' }]);
  await page.close();
});

test('a long name keeps the picker controls in the dialog, and the placeholder is whole in both languages', async () => {
  const long = 'W'.repeat(64);
  const answers = { scan_lan: ok(scan([device('d6', long, { deviceCode: '444555666' })])) };
  for (const lang of ['en', 'zh']) {
    const { page } = await openPage({ answers, lang });
    await page.setViewportSize({ width: 820, height: 560 });
    await page.getByTestId('add-card-left').click();
    await page.getByTestId('candidate').waitFor();
    const panel = await page.locator('.picker').boundingBox();
    for (const id of ['picker-search', 'rescan', 'manual-open', 'candidate-action']) {
      const box = await page.getByTestId(id).boundingBox();
      assert.ok(box.x >= panel.x && box.x + box.width <= panel.x + panel.width + 0.5, `${id} inside the picker (${lang})`);
      assert.ok(await hitsItself(page, id), `${id} reachable (${lang})`);
    }
    assert.equal(await page.getByTestId('candidate-name').getAttribute('title'), long);
    const fits = (id) =>
      page.getByTestId(id).evaluate((el) => {
        const s = getComputedStyle(el);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = `${s.fontSize} ${s.fontFamily}`;
        return ctx.measureText(el.placeholder).width <= el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      });
    assert.ok(await fits('picker-search'), `search placeholder whole (${lang})`);
    await page.getByTestId('manual-open').click();
    assert.match(await page.getByTestId('manual-code').getAttribute('placeholder'), /123-456-789/);
    assert.ok(await fits('manual-code'), `device code placeholder whole (${lang})`);
    await screenshot(page, `picker-long-name-${lang}`);
    await page.close();
  }
});

test('unplugging asks first, then forgets the device without disconnecting it beforehand', async () => {
  const answers = {
    pairing_status: ok(pairing([], [trusted('kv-1', 'Laptop')])),
    transport_status: ok(transport([session('t1', { discoveryId: 'd1', remoteDeviceId: 'kv-1', remoteName: 'Laptop' })])),
    scan_lan: ok(scan([device('d1', 'Laptop', { paired: true, deviceId: 'kv-1' })])),
  };
  const storage = { danvelo_topology_slots_v2: slotsKey({ left: [slot('t1', 'Laptop', { discoveryId: 'd1', deviceId: 'kv-1' })] }) };
  const { page } = await openPage({ answers, storage });
  const unplug = page.locator('[data-testid="side-left"] [data-testid="slot-unplug"]');
  await unplug.click();
  const dialog = page.getByTestId('unplug-confirm');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Laptop will be removed and forgotten.*pair again/);
  // Every stop the keyboard reaches in the dialog shows the page's own ring (the web view's
  // default one can be all but invisible on the dark page).
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const el = document.activeElement;
      const st = getComputedStyle(el);
      return { what: el.textContent, shown: st.outlineStyle === 'solid' && parseFloat(st.outlineWidth) >= 2 && st.outlineColor === 'rgb(0, 242, 195)' };
    });
    assert.ok(ring.shown, `no ring on ${ring.what}`);
  }
  await dialog.getByTestId('dialog-cancel').click();
  assert.deepEqual(await slotNames(page, 'left'), ['Laptop']);
  assert.equal((await calls(page, 'delete_trusted_device')).length, 0);
  await unplug.click();
  await page.getByTestId('unplug-confirm').getByTestId('dialog-confirm').click();
  await waitCall(page, 'delete_trusted_device');
  assert.deepEqual(await calls(page, 'delete_trusted_device'), [{ deviceId: 'kv-1' }]);
  assert.equal((await calls(page, 'disconnect_transport')).length, 0);
  assert.deepEqual(await slotNames(page, 'left'), []);
  // A trusted device that goes without this page deleting it was revoked by the peer.
  await emit(page, 'pairing-status-changed', pairing([], [trusted('kv-2', 'Tower')]));
  await emit(page, 'pairing-status-changed', pairing([], []));
  await page.getByTestId('toast').filter({ hasText: 'Tower removed the pairing with this computer' }).waitFor();
  await page.close();
});

test('dialogs by keyboard: each takes the focus, keeps Tab inside and gives it back; a pairing request takes it; icon buttons are named', async () => {
  const answers = {
    pairing_status: ok(pairing([], [trusted('kv-1', 'Laptop'), trusted('kv-2', 'Tower')])),
    transport_status: ok(transport([session('t1', { discoveryId: 'd1', remoteDeviceId: 'kv-1', remoteName: 'Laptop' })])),
    scan_lan: ok(scan([device('d1', 'Laptop', { paired: true, deviceId: 'kv-1' })])),
  };
  const slots = [slot('t1', 'Laptop', { discoveryId: 'd1', deviceId: 'kv-1' }), slot('kv-2', 'Tower', { deviceId: 'kv-2' })];
  const storage = { danvelo_topology_slots_v2: slotsKey({ left: slots }) };
  const { page, problems } = await openPage({ answers, storage });
  const focused = () => page.evaluate(() => document.activeElement?.dataset?.testid ?? document.activeElement?.tagName);
  const insideOf = (testId) => page.evaluate((id) => !!document.querySelector(`[data-testid="${id}"]`)?.contains(document.activeElement), testId);
  // A dialog moves the focus once it is drawn: waited for, not read once.
  const becomesInside = (testId) =>
    page
      .waitForFunction((id) => !!document.querySelector(`[data-testid="${id}"]`)?.contains(document.activeElement), testId, { timeout: 15000 })
      .then(() => true, () => false);
  const becomesFocused = async (locator) =>
    page.waitForFunction((el) => el === document.activeElement, await locator.elementHandle(), { timeout: 15000 }).then(() => true, () => false);
  assert.equal(await page.evaluate(() => window.__danveloPageHeld()), false);
  for (const [opener, dialog] of [
    ['[data-testid="side-left"] [data-testid="slot-unplug"]', 'unplug-confirm'],
    ['[data-testid="edge-add-top"]', 'picker'],
  ]) {
    const button = page.locator(opener).first();
    await button.focus();
    await page.keyboard.press('Enter');
    await page.getByTestId(dialog).waitFor();
    assert.ok(await becomesInside(dialog), `${dialog} took the focus`);
    assert.equal(await page.evaluate(() => window.__danveloPageHeld()), true, `${dialog} holds the page`);
    // Twenty Tabs either way never leave it.
    for (const key of ['Tab', 'Shift+Tab'])
      for (let i = 0; i < 20; i++) {
        await page.keyboard.press(key);
        assert.ok(await insideOf(dialog), `${dialog}: ${key} #${i + 1} stays inside (at ${await focused()})`);
      }
    await page.keyboard.press('Escape');
    await page.getByTestId(dialog).waitFor({ state: 'detached' });
    assert.ok(await becomesFocused(button), `${dialog} gave the focus back`);
  }
  // Enter behind the remove confirmation never reaches Direct Control.
  await page.locator('[data-testid="side-left"] [data-testid="slot-unplug"]').first().click();
  await page.getByTestId('unplug-confirm').waitFor();
  assert.ok(await becomesInside('unplug-confirm'), 'the confirmation took the focus');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'start_remote_control')).length, 0);
  await page.getByTestId('unplug-confirm').waitFor({ state: 'detached' });
  // The swap buttons are named in the page's language.
  assert.deepEqual(
    await page.locator('[data-testid="side-left"] [data-testid^="slot-move-"]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))),
    ['Move up', 'Move down', 'Move up', 'Move down'],
  );
  // An incoming request takes the focus to its buttons, and holds the page.
  await emit(page, 'pairing-status-changed', pairing([{ sessionId: 'p1', direction: 'incoming', state: 'awaiting_confirmation', remoteName: 'Desk', verificationCode: '123456' }], [trusted('kv-1', 'Laptop'), trusted('kv-2', 'Tower')]));
  await page.getByTestId('pairing-banner').waitFor();
  await page.waitForFunction(() => document.activeElement?.dataset?.testid === 'pairing-reject');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'pairing-accept');
  assert.equal(await page.evaluate(() => window.__danveloPageHeld()), true);
  assert.deepEqual(problems, []);
  await page.close();
});

// One name and mark per device: the trusted record's name (the core keeps it at the newest name
// the device proved), the mark and code its session proved; an announcement copying its device id
// names nothing, not even the session dialed at it.
test('a renamed controller and a session dialed at a copy: every card names the device by its record, with its proven mark and code', async () => {
  const mallory = device('disc-0000', 'Mallory (fake)', { deviceId: 'kv-9', paired: true, platform: 'windows', deviceCode: '999888777' });
  const boss = (extra = {}) => session('in1', { direction: 'incoming', remoteDeviceId: 'kv-9', remoteName: 'Boss PC', remotePlatform: 'linux', remoteDeviceCode: '123456789', remoteRuntime: { platform: 'windows', architecture: 'x86_64', captureReady: true, injectionReady: true }, ...extra });
  const answers = {
    transport_status: ok(transport([boss({ controllerEdge: 'left' })])),
    scan_lan: ok(scan([mallory])),
    pairing_status: ok(pairing([], [trusted('kv-9', 'Boss Laptop')])),
  };
  const { page, problems } = await openPage({ answers });
  await page.getByTestId('controlled-from').filter({ hasText: /^From Boss Laptop$/ }).waitFor();
  const card = page.getByTestId('controller-card');
  assert.equal(await card.locator('.slot-name').textContent(), 'Boss Laptop');
  assert.equal(await card.locator('.platform').textContent(), '❖');
  // Control ends: the card the crossing made keeps the name, the mark and, in the picker, the code.
  await emit(page, 'transport-status-changed', transport([boss()]));
  await page.locator('[data-testid="side-left"] [data-testid="slot-name"]').filter({ hasText: /^Boss Laptop$/ }).waitFor();
  assert.equal(await page.locator('[data-testid="side-left"] .platform').textContent(), '❖');
  await page.getByTestId('edge-add-left').click();
  await page.getByTestId('picker').waitFor();
  assert.match(await page.getByTestId('picker').textContent(), /123-456-789/);
  assert.doesNotMatch(await page.getByTestId('picker').textContent(), /Mallory|999-888-777/);
  await page.keyboard.press('Escape');
  // A session dialed at the copy's discovery id proves kv-9: still named and marked by its record.
  const viaCopy = session('out2', { discoveryId: 'disc-0000', remoteDeviceId: 'kv-9', remoteName: 'Boss PC', remotePlatform: 'linux', remoteDeviceCode: '123456789' });
  await emit(page, 'transport-status-changed', transport([viaCopy]));
  await page.locator('[data-testid="side-left"] [data-testid="direct-control"]').waitFor();
  assert.deepEqual(await slotNames(page, 'left'), ['Boss Laptop']);
  assert.equal(await page.locator('[data-testid="side-left"] .platform').textContent(), '❖');
  assert.deepEqual(problems, []);
  await page.close();
});

// A computer in a Wayland session says it cannot be controlled: its card says so in the page's
// language, offers no Direct Control, and its edge is left out of the layout.
for (const [lang, words] of [
  ['en', 'Tower runs a Wayland session: it can share files and the clipboard, not the mouse'],
  ['zh', 'Tower 运行的是 Wayland 会话：可以共享文件和剪贴板，不能共享鼠标'],
]) {
  test(`a peer that cannot be controlled keeps its card without an edge or Direct Control (${lang})`, async () => {
    const tower = session('s2', { remoteDeviceId: 'kv-2', remoteName: 'Tower', discoveryId: 'd2', remoteRuntime: { platform: 'windows', architecture: 'x86_64', captureReady: false, injectionReady: false } });
    const answers = { transport_status: ok(transport([tower])), pairing_status: ok(pairing([], [trusted('kv-2', 'Tower'), trusted('kv-3', 'Desk')])), scan_lan: ok(scan([])) };
    const storage = { danvelo_topology_slots_v2: slotsKey({ left: [slot('d2', 'Tower', { discoveryId: 'd2', deviceId: 'kv-2' })], right: [slot('d3', 'Desk', { deviceId: 'kv-3', direction: 'right' })] }) };
    const { page, problems } = await openPage({ answers, storage, lang });
    await page.locator('[data-testid="side-left"] [data-testid="slot-status"]').filter({ hasText: words }).waitFor();
    assert.equal(await page.locator('[data-testid="side-left"] [data-testid="direct-control"]').count(), 0);
    await waitCall(page, 'configure_sharing_layout');
    assert.deepEqual((await calls(page, 'configure_sharing_layout')).at(-1).layout.placements, [{ deviceId: 'kv-3', direction: 'right', order: 0 }]);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test('the Wayland notice sits above the stage: the top place stays whole below it', async () => {
  const permissions = { ...DEFAULTS.permission_status.value, captureReady: false, injectionReady: false, unsupportedSession: 'wayland' };
  const { page, problems } = await openPage({ answers: { permission_status: ok(permissions) } });
  const notice = page.getByTestId('wayland-notice');
  await notice.waitFor();
  for (const [width, height] of [[1180, 700], [2560, 1400]]) {
    await page.setViewportSize({ width, height });
    await page.waitForFunction(() => {
      const n = document.querySelector('[data-testid="wayland-notice"]').getBoundingClientRect();
      return document.querySelector('[data-testid="add-card-top"]').getBoundingClientRect().top >= n.bottom;
    }, null, { timeout: 5000 });
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('a peer file name with bidi controls shows in its stored order; a renamed peer updates its slot', async () => {
  const answers = {
    get_cached_transfers: ok([file('fb', 'invoice\u202Efdp.exe', { uploaderDeviceName: 'Lap\u202Etop' })]),
    pairing_status: ok(pairing([], [trusted('kv-1', 'Laptop')])),
    scan_lan: ok(scan([device('d1', 'Laptop', { paired: true, deviceId: 'kv-1' })])),
  };
  const storage = { danvelo_topology_slots_v2: slotsKey({ left: [slot('d1', 'Laptop', { discoveryId: 'd1', deviceId: 'kv-1' })] }) };
  const { page } = await openPage({ answers, storage });
  await page.getByTestId('transfer-trigger').click();
  const name = page.getByTestId('file-name');
  await name.waitFor();
  assert.equal(await name.textContent(), 'invoicefdp.exe');
  assert.equal(await page.getByTestId('file-source').textContent(), 'From Laptop');
  assert.equal(await name.evaluate((el) => getComputedStyle(el).unicodeBidi), 'isolate');
  await page.keyboard.press('Escape');
  // The core took the new name the peer proved into its record; an announcement alone renames nothing.
  await emit(page, 'scan-report-changed', scan([device('d1', 'Laptop 2', { paired: true, deviceId: 'kv-1' })]));
  await emit(page, 'pairing-status-changed', pairing([], [trusted('kv-1', 'Laptop 3')]));
  await page.waitForFunction(() => document.querySelector('[data-testid="side-left"] [data-testid="slot-name"]')?.textContent === 'Laptop 3');
  await page.close();
});

test('the drawer says why a share adds nothing: a file gone, or a drop of folders only', async () => {
  const answers = { upload_files_to_cache: ok([]), pick_transfer_files: ok([]) };
  const { page } = await openPage({ answers });
  await page.getByTestId('transfer-trigger').click();
  await page.getByTestId('drawer').waitFor();
  // The empty list is itself the button that shares: its text points at nothing else.
  assert.equal(await page.getByTestId('drawer-empty').textContent(), 'Drop files here, or click here to choose files to share');
  await page.getByTestId('drawer-empty').click();
  await waitCall(page, 'pick_transfer_files');
  await emit(page, 'window-files-dropped', { paths: ['/home/user/gone.txt'] });
  await page.getByTestId('toast').filter({ hasText: 'The file no longer exists: gone.txt' }).waitFor();
  await page.clock.runFor(3000);
  await emit(page, 'window-files-dropped', { paths: [] });
  await page.getByTestId('toast').filter({ hasText: 'Nothing to share' }).waitFor();
  assert.equal((await calls(page, 'upload_files_to_cache')).length, 1);
  await page.close();
});

test('at the smallest window the feedback buttons stay in sight, and a build without a web site shows no link', async () => {
  const answers = { shell_app_info: ok({ version: '2.10.1', updatesAvailable: false, feedbackAvailable: true, feedbackUrl: 'https://127.0.0.1:9/api/feedback', websiteUrl: '' }) };
  for (const lang of ['en', 'zh']) {
    const { page } = await openPage({ answers, lang });
    await page.setViewportSize({ width: 820, height: 560 });
    assert.equal(await page.getByTestId('brand').evaluate((el) => el.tagName), 'DIV');
    await page.getByTestId('dock').hover();
    await page.getByTestId('open-feedback').click();
    await page.getByTestId('feedback-content').waitFor();
    for (const id of ['feedback-cancel', 'feedback-submit']) assert.ok(await hitsItself(page, id), `${id} in sight (${lang})`);
    await screenshot(page, `feedback-small-${lang}`);
    await page.close();
  }
});

// Every card and button of the home view lies inside the window, below the header, and the
// pointer at its corners and middle reaches it (nothing covers it).
const uncovered = (page) =>
  page.evaluate(() => {
    const header = document.querySelector('.header').getBoundingClientRect();
    const stageScale = Number(/scale\(([\d.]+)\)/.exec(document.querySelector('[data-testid="stage"]')?.style.transform ?? '')?.[1] ?? 1);
    const bad = [];
    const items = document.querySelectorAll('[data-testid="stage"] .card, [data-testid="stage"] button, [data-testid="status-capsule"], [data-testid="layout-error"] button, .header .code-card');
    for (const el of items) {
      const r = el.getBoundingClientRect();
      const name = `${el.dataset.testid ?? el.className} "${el.textContent.trim().slice(0, 20)}"`;
      // A card's rounded corners grow with the stage's scale.
      const inset = el.classList.contains('card') ? 6 * stageScale : Math.min(r.width, r.height) / 4;
      const points = [[r.left + inset, r.top + inset], [r.right - inset, r.top + inset], [r.left + inset, r.bottom - inset], [r.right - inset, r.bottom - inset], [r.left + r.width / 2, r.top + r.height / 2]];
      const inside = r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight;
      const below = el.closest('.header') || r.top >= header.bottom;
      const reached = points.every(([x, y]) => {
        const hit = document.elementFromPoint(x, y);
        return hit === el || el.contains(hit);
      });
      if (!inside || !below || !reached) bad.push(`${name} at ${Math.round(r.top)}..${Math.round(r.bottom)} (inside ${inside}, below the header ${!!below}, reached ${reached})`);
    }
    return { count: items.length, bad };
  });

test('at the smallest window every card and button of the home view is whole: placed computers, controlling, a layout error, controlled', async () => {
  const ids = ['kv-1', 'kv-2', 'kv-3', 'kv-4'];
  const base = {
    pairing_status: ok(pairing([], ids.map((id, i) => trusted(id, `PC ${i + 1}`)))),
    transport_status: ok(transport([session('t1', { discoveryId: 'd1', remoteDeviceId: 'kv-1', remoteName: 'Laptop' })])),
  };
  const armed = { ...sharing, edgeArmed: true, layoutRevision: 3, configuredDeviceIds: ids };
  const storage = {
    danvelo_topology_slots_v2: slotsKey({
      left: [slot('t1', 'Laptop', { discoveryId: 'd1', deviceId: 'kv-1' })],
      right: [slot('x3', 'Tower', { deviceId: 'kv-3', direction: 'right' })],
      top: [slot('x4', 'Media PC', { deviceId: 'kv-4', direction: 'top' })],
      bottom: [slot('x2', 'Den', { deviceId: 'kv-2', direction: 'bottom' })],
    }),
  };
  const states = {
    armed,
    controlling: { ...armed, phase: 'remote', active: true, sessionId: 't1' },
    'a layout error': armed,
    controlled: sharing,
  };
  const incoming = session('in1', { direction: 'incoming', discoveryId: 'd9', remoteDeviceId: 'kv-9', remoteName: 'Boss PC', controllerEdge: 'left' });
  for (const [state, status] of Object.entries(states)) {
    const configure = state === 'a layout error' ? { ok: false, value: 'ERR_LAYOUT_REVISION_OUTDATED' } : ok({ ...status, layoutRevision: 4 });
    const answers = { ...base, sharing_status: ok(status), configure_sharing_layout: configure };
    if (state === 'controlled') answers.transport_status = ok(transport([incoming]));
    const { page } = await openPage({ answers, storage });
    for (const [width, height] of [[820, 560], [1180, 700], [2560, 1400]]) {
      await page.setViewportSize({ width, height });
      if (state === 'controlled') await page.getByTestId('take-control').waitFor();
      else await page.locator('[data-testid="side-left"] [data-testid="slot-status"]').filter({ hasText: state === 'controlling' ? 'Streaming input' : 'Left side transit' }).waitFor();
      if (state === 'controlling') await page.getByTestId('status-capsule').waitFor();
      if (state === 'a layout error') await page.getByTestId('layout-retry').waitFor();
      // The stage has taken the scale of the new size, below the notices over it.
      await page.waitForFunction(() => {
        const area = document.querySelector('.home');
        const above = Math.max(0, document.querySelector('.stage-wrap').getBoundingClientRect().top - area.getBoundingClientRect().top);
        const raw = Math.min((area.clientWidth - 100) / 712, (area.clientHeight - above - 96) / 424);
        const scale = Math.round(Math.min(2.5, Math.max(1, raw)) * 100) / 100;
        return document.querySelector('[data-testid="stage"]').style.transform === `scale(${scale})`;
      });
      if (width === 820) await screenshot(page, `home-smallest-${state.replaceAll(' ', '-')}`);
      const r = await uncovered(page);
      assert.ok(r.count >= 8, `${r.count} elements checked`);
      assert.deepEqual(r.bad, [], `${state} at ${width}×${height}`);
    }
    await page.close();
  }
});

test('a 64-character peer name is cut with an ellipsis at the smallest window and whole on hover: receiver panel and drawer row', async () => {
  const long = 'W'.repeat(64);
  const incoming = session('in1', { direction: 'incoming', discoveryId: 'd9', remoteDeviceId: 'kv-9', remoteName: long, controllerEdge: 'left' });
  const answers = {
    transport_status: ok(transport([incoming])),
    pairing_status: ok(pairing([], [trusted('kv-9', long)])),
    get_cached_transfers: ok([file('f1', 'notes.txt', { uploaderDeviceName: long })]),
  };
  const { page } = await openPage({ answers });
  await page.setViewportSize({ width: 820, height: 560 });
  await page.getByTestId('take-control').waitFor();
  // The line stays inside the host card, the name inside it is cut and carries the whole name.
  const from = await page.getByTestId('controlled-from').evaluate((el) => {
    const card = el.closest('[data-testid="host-card"]').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    const name = el.querySelector('.peer-name');
    return { inside: r.left >= card.left && r.right <= card.right, overflow: el.scrollWidth > el.clientWidth, cut: name.scrollWidth > name.clientWidth, title: name.title };
  });
  assert.deepEqual(from, { inside: true, overflow: false, cut: true, title: long });
  const r = await uncovered(page);
  assert.deepEqual(r.bad, [], 'receiver mode with a long name');

  await page.getByTestId('transfer-trigger').click();
  const row = page.locator('[data-file="f1"]');
  await row.getByTestId('file-download').waitFor();
  const tag = await row.getByTestId('file-source').evaluate((el) => {
    const button = el.closest('[data-testid="file-row"]').querySelector('[data-testid="file-download"]').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return { clear: r.right <= button.left, cut: el.scrollWidth > el.clientWidth, title: el.title };
  });
  assert.deepEqual(tag, { clear: true, cut: true, title: `From ${long}` });
  assert.ok(await hitsItself(page, 'file-download'), 'the download button is reachable');
  await screenshot(page, 'long-name-smallest');
  await page.close();
});

// The tooltip the page draws, or null while none shows.
const shownTip = (page) => page.evaluate(() => {
  const tip = document.querySelector('.tip');
  if (!tip || tip.hidden) return null;
  const r = tip.getBoundingClientRect();
  return { text: tip.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
});
// The buttons and rows in sight that a shown tooltip covers, other than the element it belongs to.
const coveredByTip = (page, ownTestId) => page.evaluate((own) => {
  const tip = document.querySelector('.tip').getBoundingClientRect();
  const hit = (r) => r.left < tip.right && r.right > tip.left && r.top < tip.bottom && r.bottom > tip.top;
  const inSight = (el, r) => el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  return [...document.querySelectorAll('button, [data-testid="candidate"], [data-testid="placed-row"]')]
    .filter((el) => el.dataset.testid !== own && hit(el.getBoundingClientRect()) && inSight(el, el.getBoundingClientRect()))
    .map((el) => el.dataset.testid ?? el.textContent.trim());
}, ownTestId);
// While the pointer rests at (x, y) no element there carries a title, so the web view shows no
// tooltip of its own that could stay over what opens next.
const nativeTitleAt = (page, x, y) => page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('[title]')?.title ?? null, [x, y]);

test('tooltips: drawn above their element, never over a dialog they opened, a button or a row, gone during Direct Control', async () => {
  const answers = {
    pairing_status: ok(pairing([], [trusted('kv-1', 'Laptop')])),
    transport_status: ok(transport([session('t1', { discoveryId: 'd1', remoteDeviceId: 'kv-1', remoteName: 'Laptop' })])),
    scan_lan: ok(scan([device('d2', 'desk', { deviceCode: '123456789' }), device('d3', 'laptop', { deviceCode: '444555666', address: '192.168.1.21', addresses: ['192.168.1.21'] })])),
    start_remote_control: ok({ ...sharing, phase: 'remote', active: true, sessionId: 't1' }),
  };
  const storage = { danvelo_topology_slots_v2: slotsKey({ left: [slot('t1', 'Laptop', { discoveryId: 'd1', deviceId: 'kv-1' })] }) };
  const { page, problems } = await openPage({ answers, storage });
  const hover = async (testId, text) => {
    const box = await page.getByTestId(testId).first().boundingBox();
    const at = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(...at);
    await page.waitForFunction((t) => { const tip = document.querySelector('.tip'); return tip && !tip.hidden && tip.textContent === t; }, text);
    assert.equal(await nativeTitleAt(page, ...at), null, `no title of the web view's own under the pointer at ${testId}`);
    return at;
  };

  // The right side's "+" opens the picker: its tooltip goes and never covers the picker's buttons.
  await hover('edge-add-right', 'Add a computer on the right');
  const tip = await shownTip(page);
  const plus = await page.getByTestId('edge-add-right').boundingBox();
  assert.ok(tip.bottom <= plus.y, 'above its button');
  await page.mouse.down();
  await page.mouse.up();
  await page.getByTestId('candidate').first().waitFor();
  await page.waitForTimeout(900);
  assert.equal(await shownTip(page), null, 'no tooltip over the picker');
  assert.ok(await hitsItself(page, 'manual-open'), 'Add by Device Code reachable');

  // Rescan's tooltip leaves the rows below it free.
  await hover('rescan', 'Rescan the local network');
  assert.equal(await page.getByTestId('edge-add-right').getAttribute('title'), 'Add a computer on the right', 'the title is back once the pointer left');
  assert.deepEqual(await coveredByTip(page, 'rescan'), []);
  // The default size has room for the names and a one-line status.
  for (const el of await page.locator('.picker .slot-name, [data-testid="candidate-status"]').all()) {
    const fits = await el.evaluate((e) => e.scrollWidth <= e.clientWidth && e.getBoundingClientRect().height < 24);
    assert.ok(fits, `"${await el.textContent()}" whole on one line`);
  }
  await page.keyboard.press('Escape');
  await page.getByTestId('picker').waitFor({ state: 'detached' });

  // A card's tooltip goes with the press on Direct Control and stays away while controlling.
  await hover('slot-card', 'Drag to adjust to other available directions · Laptop (Ready)');
  await page.getByTestId('direct-control').click();
  await page.getByTestId('status-capsule').filter({ hasText: 'Controlling (Esc x3)' }).waitFor();
  await page.waitForTimeout(900);
  assert.equal(await shownTip(page), null, 'no tooltip while controlling');
  assert.deepEqual(problems, []);
  await page.close();
});

test('drawer: a file the core could not copy is named with its reason, and the list is read again', async () => {
  const reason = '/home/user/big.iso: 复制文件到安全缓存失败: No space left on device (os error 28)';
  const answers = { get_cached_transfers: ok([]), upload_files_to_cache: { ok: false, value: `ERR_TRANSFER_UPLOAD_FAILED: ${reason}` } };
  const { page, problems } = await openPage({ answers });
  await page.getByTestId('transfer-trigger').click();
  await page.getByTestId('drawer').waitFor();
  const listed = (await calls(page, 'get_cached_transfers')).length;
  await emit(page, 'window-files-dropped', { paths: ['/home/user/big.iso'] });
  await page.getByTestId('toast').filter({ hasText: `Not shared: ${reason}` }).waitFor();
  await page.waitForFunction((n) => window.__mock.calls.filter((c) => c[0] === 'get_cached_transfers').length > n, listed);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a page of the previous version hands its stored layout to the core once, then shows what the core keeps', async () => {
  const kept = { id: 'kv-1', name: 'Laptop', platform: 'linux', deviceId: 'kv-1' };
  const answers = {
    pairing_status: ok(pairing([], [trusted('kv-1', 'Laptop')])),
    import_page_placements: ok({ slots: { left: [kept] }, preferred: {}, disconnected: [], imported: true, taken: true }),
    placements_status: ok({ slots: { left: [kept] }, preferred: {}, disconnected: [], imported: true }),
    save_placements: ok({ slots: { left: [kept] }, preferred: {}, disconnected: [], imported: true }),
  };
  const storage = { danvelo_topology_slots_v2: slotsKey({ left: [slot('kv-1', 'Laptop', { deviceId: 'kv-1' })] }) };
  const { page, problems } = await openPage({ answers, storage });
  await waitCall(page, 'placements_status');
  const handed = await calls(page, 'import_page_placements');
  assert.equal(handed.length, 1);
  assert.equal(handed[0].placements.slots.left[0].deviceId, 'kv-1');
  assert.equal(await page.evaluate(() => localStorage.getItem('danvelo_placements_handed_over')), 'true');
  assert.deepEqual(await slotNames(page, 'left'), ['Laptop']);
  // The core moved it (the controller kept on the side it entered from): the page follows.
  await emit(page, 'placements-changed', { slots: { top: [kept] }, preferred: { 'kv-1': 'top' }, disconnected: [], imported: true });
  await page.locator('[data-testid="side-top"] [data-testid="slot-name"]').filter({ hasText: 'Laptop' }).waitFor();
  assert.deepEqual(await slotNames(page, 'left'), []);
  assert.equal((await calls(page, 'import_page_placements')).length, 1, 'handed over once');
  // Not connected and no attempt under way: offline, with Flash Connect, not "Connecting…".
  assert.match(await page.locator('[data-testid="side-top"] [data-testid="slot-status"]').textContent(), /Offline/);
  assert.deepEqual(problems, []);
  await page.close();
});

// The core's record of a deliberate disconnect decides what the card says, whichever side made it:
// "Disconnected" with Flash Connect while the computer is announced, "Offline" once it is not. A
// layout the core refused to store is said, and the cards stay as the core keeps them.
test('the core\'s disconnect decides the card, and a layout the core could not store is said', async () => {
  const laptop = { id: 'kv-1', name: 'Laptop', platform: 'linux', deviceId: 'kv-1', discoveryId: 'd1' };
  const desk = { id: 'kv-2', name: 'Desk', platform: 'linux', deviceId: 'kv-2', discoveryId: 'd2' };
  const kept = { slots: { left: [laptop, desk] }, preferred: {}, disconnected: [], imported: true };
  const answers = {
    pairing_status: ok(pairing([], [trusted('kv-1', 'Laptop'), trusted('kv-2', 'Desk')])),
    placements_status: ok(kept),
    save_placements: { ok: false, value: 'ERR_PLACEMENTS_NOT_SAVED: Read-only file system' },
    scan_lan: ok(scan([device('d1', 'Laptop', { paired: true, deviceId: 'kv-1' }), device('d2', 'Desk', { paired: true, deviceId: 'kv-2' })])),
  };
  const { page, problems } = await openPage({ answers, storage: { danvelo_placements_handed_over: 'true' } });
  await page.locator('[data-testid="side-left"] [data-testid="slot-name"]').filter({ hasText: 'Desk' }).waitFor();
  const laptopCard = page.locator('[data-testid="slot-card"]').filter({ hasText: 'Laptop' });
  // The other side disconnected: the session's record, then the core's kept disconnect of it.
  await emit(page, 'transport-status-changed', transport([session('t1', { discoveryId: 'd1', remoteDeviceId: 'kv-1', remoteName: 'Laptop', state: 'closed', closeReason: 'remote_user_disconnect', createdAtMillis: 1 }), session('t0', { discoveryId: 'd1', remoteDeviceId: 'kv-1', state: 'closed', closeReason: 'transport_error', createdAtMillis: 5 })]));
  await emit(page, 'placements-changed', { ...kept, disconnected: ['kv-1', 'd1'] });
  await laptopCard.getByTestId('slot-status').filter({ hasText: 'Disconnected' }).waitFor();
  assert.equal(await laptopCard.getByTestId('slot-connect').count(), 1, 'Flash Connect is offered');
  assert.equal((await calls(page, 'connect_transport')).length, 0, 'nothing dials it');
  await emit(page, 'scan-report-changed', { ...scan([device('d2', 'Desk', { paired: true, deviceId: 'kv-2' })]), scannedAtMillis: 2 });
  await laptopCard.getByTestId('slot-status').filter({ hasText: 'Offline' }).waitFor();

  // Swapping the two is refused by the core: said, and the order is the core's again.
  await laptopCard.getByTestId('slot-move-later').click();
  await page.getByTestId('toast').filter({ hasText: 'The layout was not saved (Read-only file system)' }).waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="side-left"] [data-testid="slot-name"]')].map((e) => e.textContent).join() === 'Laptop,Desk');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a computer placed before it was trusted stays placed when an older pairing status arrives after its pairing', async () => {
  const desk = { id: 'kv-b', name: 'Desk', platform: 'linux', deviceId: 'kv-b' };
  const kept = { slots: { right: [desk] }, preferred: {}, disconnected: [], imported: true };
  const answers = { placements_status: ok(kept), save_placements: ok(kept) };
  const { page, problems } = await openPage({ answers, storage: { danvelo_placements_handed_over: 'true' } });
  await page.locator('[data-testid="side-right"] [data-testid="slot-name"]').filter({ hasText: 'Desk' }).waitFor();
  const request = (sessionId, deviceId, state) => ({ sessionId, direction: 'incoming', state, discoveryId: null, remoteDeviceId: deviceId, remoteName: deviceId, remoteDeviceCode: '123456789', verificationCode: '550123', expiresAtMillis: null, error: null, errorCode: null });
  const status = (statusRevision, sessions, trustedDevices) => ({ ...pairing(sessions, trustedDevices), statusRevision });
  // The pairing completes; the snapshot the core read before it (the confirmation's answer) comes later.
  await emit(page, 'pairing-status-changed', status(5, [request('p1', 'kv-b', 'paired')], [trusted('kv-b', 'Desk')]));
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'configure_sharing_layout' && c[1].layout.placements.length === 1));
  await emit(page, 'pairing-status-changed', status(4, [request('p1', 'kv-b', 'local_confirmed')], []));
  // A newer status after it (another computer asks to pair) shows the page has taken both.
  await emit(page, 'pairing-status-changed', status(6, [request('p2', 'kv-c', 'awaiting_confirmation'), request('p1', 'kv-b', 'paired')], [trusted('kv-b', 'Desk')]));
  await page.getByTestId('pairing-banner').waitFor();
  assert.deepEqual(await slotNames(page, 'right'), ['Desk']);
  for (const saved of await calls(page, 'save_placements')) assert.deepEqual(saved.placements.slots.right.map((x) => x.deviceId), ['kv-b']);
  assert.equal(await page.getByTestId('toast').filter({ hasText: 'removed the pairing' }).count(), 0);
  const layouts = (await calls(page, 'configure_sharing_layout')).map((c) => c.layout.placements.length);
  assert.deepEqual(layouts.slice(layouts.indexOf(1)), layouts.slice(layouts.indexOf(1)).map(() => 1), 'the layout kept it');
  assert.deepEqual(problems, []);
  await page.close();
});
