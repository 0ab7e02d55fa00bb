// The page in headless Chromium with a mock native bridge and a controlled clock: start-up,
// error toasts, close handling, settings, updates, feedback, hostile peer text, and screenshots
// of each view and dialog in both languages.
//   node --test tests/ui/mock.test.mjs    (DANVELO_TESTHOST_BIN names the test host that serves the page)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, mockBridgeScript, screenshot, startHost } from './support.mjs';

const sharing = { phase: 'local', revision: 0, active: false, edgeArmed: false, lastError: null };
const pairing = { listenerReady: true, listenerError: null, sessions: [], trustedDevices: [] };
const transport = { endpointReady: true, endpointError: null, udpPort: 24816, sessions: [] };
const scan = { devices: [], scannedAtMillis: 1, discoveryReady: true, lastError: null, ignoredAnnouncements: 0 };
const ok = (value) => ({ ok: true, value });
const DEFAULTS = {
  runtime_status: ok({ deviceName: 'studio', platform: 'linux', appVersion: '2.10.1', nativeRuntime: true, capabilities: [] }),
  device_identity: ok({ deviceId: 'dev-1', displayName: 'Studio PC', fingerprint: 'ab:cd', keyAlgorithm: 'Ed25519', protection: 'file', createdAtMillis: 1 }),
  get_device_code: ok('123456789'),
  display_topology: ok({ monitors: [] }),
  pairing_status: ok(pairing),
  permission_status: ok({ supported: false, inputMonitoring: { state: 'not_applicable', detail: '' }, postEvent: { state: 'not_applicable', detail: '' }, accessibility: { state: 'not_applicable', detail: '' }, captureReady: true, injectionReady: true }),
  transport_status: ok(transport),
  sharing_status: ok(sharing),
  clear_sharing_error: ok(sharing),
  scan_lan: ok(scan),
  set_desktop_language: ok(null),
  get_desktop_language: ok('en'),
  mark_window_shown: ok(null),
  chronik_write: ok(null),
  get_cached_transfers: ok([]),
  get_clipboard_sync: ok(true),
  get_disallow_flash: ok(false),
  set_clipboard_sync: ok(null),
  set_disallow_flash: ok(null),
  chronik_get_log_dir: ok('/home/user/.local/share/danvelo/logs'),
  chronik_read_recent_logs: ok(''),
  exit_app: ok(null),
  minimize_window: ok(null),
  reject_pairing: ok(pairing),
  stop_remote_control: ok(sharing),
  configure_sharing_layout: ok(sharing),
  disconnect_transport: ok(transport),
  shell_app_info: ok({ version: '2.10.1', updatesAvailable: true, feedbackAvailable: true, feedbackUrl: 'https://127.0.0.1:9/api/feedback', websiteUrl: '' }),
};

let dir, host, context, baseUrl;

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'danvelo-ui-mock-'));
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

// A fresh page with the mock bridge; `answers` override the defaults, `lang` is stored first.
const clearStorage = () => localStorage.clear();

async function openPage({ answers = {}, lang = null, clock = true, storage = {} } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  if (process.env.UI_DEBUG) page.on('console', (m) => console.log('console:', m.text()));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    void d.dismiss();
  });
  await page.addInitScript(mockBridgeScript({ ...DEFAULTS, ...answers }));
  await page.addInitScript(([l, stored]) => {
    localStorage.clear();
    if (l) localStorage.setItem('danvelo_desktop_lang', l);
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  }, [lang, storage]);
  if (clock) await page.clock.install({ time: new Date('2026-03-01T08:00:00Z') });
  await page.goto(`${baseUrl}/`);
  await page.getByTestId('host-name').filter({ hasText: 'Studio PC' }).waitFor({ timeout: 10000 });
  return { page, problems };
}

// The dock expands while the pointer is over it.
async function dock(page, which) {
  await page.getByTestId('dock').hover();
  await page.getByTestId(which).click();
}

const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter((c) => c[0] === n).map((c) => c[1]), name);
const setAnswer = (page, name, answer) => page.evaluate(([n, a]) => (window.__mock.answers[n] = a), [name, answer]);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
const waitCall = (page, name) => page.waitForFunction((c) => window.__mock.calls.some((x) => x[0] === c), name);

test('start-up issues its queries, takes the language stored or detected and fills the header', async () => {
  const { page, problems } = await openPage({ lang: 'fr' });
  const names = (await page.evaluate(() => window.__mock.calls.map((c) => c[0]))).sort();
  for (const n of ['runtime_status', 'device_identity', 'display_topology', 'pairing_status', 'permission_status', 'transport_status', 'sharing_status', 'scan_lan', 'get_device_code', 'get_cached_transfers', 'shell_app_info', 'set_desktop_language'])
    assert.ok(names.includes(n), n);
  assert.deepEqual(await calls(page, 'set_desktop_language'), [{ lang: 'en' }]);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.getByTestId('device-code').textContent(), '123-456-789');
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'mark_window_shown'));
  const [shown] = await calls(page, 'mark_window_shown');
  assert.equal(typeof shown.frontendElapsedMs, 'number');
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'chronik_write' && c[1].payload.module === 'perf'));
  const perf = (await calls(page, 'chronik_write')).find((a) => a.payload.module === 'perf');
  assert.match(perf.payload.message, /^\[PERF\] \[3\/3\] Main window displayed \| front end first frame: \d+\.\dms$/);
  assert.equal(await page.evaluate(() => localStorage.getItem('danvelo_cached_device_code')), '123456789');
  assert.deepEqual(problems, []);
  await page.close();

  // Nothing stored: the page starts in the language the core detected.
  const { page: zhPage } = await openPage({ answers: { get_desktop_language: ok('zh') } });
  await zhPage.waitForFunction(() => document.documentElement.lang === 'zh-CN');
  assert.deepEqual(await calls(zhPage, 'set_desktop_language'), [{ lang: 'zh' }]);
  assert.equal(await zhPage.evaluate(() => localStorage.getItem('danvelo_desktop_lang')), null);
  await zhPage.close();
});

test('every status query failing still renders the page from placeholders', async () => {
  const failing = Object.fromEntries(Object.keys(DEFAULTS).map((k) => [k, { ok: false, value: 'ERR_TRANSPORT_SESSION_LOCKED' }]));
  const page = await context.newPage();
  await page.addInitScript(clearStorage);
  await page.addInitScript(mockBridgeScript(failing));
  await page.goto(`${baseUrl}/`);
  await page.getByTestId('host-name').filter({ hasText: 'Browser Preview Mode' }).waitFor({ timeout: 10000 });
  // Status failures never toast: only the scan placeholder's error text does.
  await page.close();
});

test('without a bridge the page runs in browser preview mode', async () => {
  const page = await context.newPage();
  await page.addInitScript(clearStorage);
  await page.goto(`${baseUrl}/`); // no token: every call is refused
  await page.getByTestId('host-name').filter({ hasText: 'Browser Preview Mode' }).waitFor({ timeout: 10000 });
  await page.close();
});

test('an error toasts once, its close dismisses it, and a replaced error toast dismisses too', async () => {
  const { page } = await openPage();
  await emit(page, 'sharing-status-changed', { ...sharing, lastError: 'ERR_SHARING_NO_PLACEMENT' });
  const toast = page.getByTestId('toast');
  await toast.filter({ hasText: 'Drag the device to a screen edge in the workspace first' }).waitFor();
  assert.equal(await toast.getAttribute('data-type'), 'error');
  // The same failure again only restarts the toast.
  await emit(page, 'sharing-status-changed', { ...sharing, lastError: 'ERR_SHARING_NO_PLACEMENT' });
  assert.equal(await toast.count(), 1);
  await page.getByTestId('toast-close').click();
  await page.mouse.move(5, 600); // off the toast area: a hovered toast keeps its timer paused
  await page.clock.runFor(250);
  await toast.waitFor({ state: 'detached' });
  // The core forgets each failure as soon as it is shown: no later page shows it again.
  assert.equal((await calls(page, 'clear_sharing_error')).length, 2);

  // A warning-class scan error, replaced by an action-less sharing error: the replaced one is
  // dismissed, so the same scan error toasts again later.
  await emit(page, 'scan-report-changed', { ...scan, lastError: '连接已断开' });
  await toast.filter({ hasText: '连接已断开' }).waitFor();
  assert.equal(await toast.getAttribute('data-type'), 'warning');
  await emit(page, 'sharing-status-changed', { ...sharing, lastError: 'ERR_PAIRING_TIMEOUT' });
  await toast.filter({ hasText: 'Connection timed out' }).waitFor();
  await page.clock.runFor(5300);
  await toast.waitFor({ state: 'detached' });
  assert.equal((await calls(page, 'clear_sharing_error')).length, 3);
  await emit(page, 'scan-report-changed', { ...scan, scannedAtMillis: 9, lastError: '连接已断开' });
  await toast.filter({ hasText: '连接已断开' }).waitFor();
  await page.close();

  // The other computer ending control is a notice, in the page's language.
  for (const [lang, text] of [['en', 'The other computer ended control'], ['zh', '对方电脑已结束控制']]) {
    const { page: p } = await openPage({ lang });
    await emit(p, 'sharing-status-changed', { ...sharing, lastError: 'ERR_SHARING_PEER_ENDED_CONTROL' });
    const notice = p.getByTestId('toast').filter({ hasText: text });
    await notice.waitFor();
    assert.equal(await notice.getAttribute('data-type'), 'info');
    await p.close();
  }
});

// A page made again finds a failure the core kept, which no page showed: it comes back only while
// what it speaks of holds (the crossing's peer still not reachable), else the core forgets it.
test('a kept failure comes back with a new page only while what it speaks of holds', async () => {
  for (const [unreachable, shown] of [[[], false], [['t1'], true]]) {
    const kept = { ...sharing, lastError: 'ERR_TRANSPORT_HANDOFF_TIMEOUT: no answer', unreachableSessionIds: unreachable };
    const { page } = await openPage({ answers: { sharing_status: ok(kept) } });
    await waitCall(page, 'clear_sharing_error');
    await page.clock.runFor(500);
    assert.equal(await page.getByTestId('toast').count(), shown ? 1 : 0, `unreachable ${JSON.stringify(unreachable)}`);
    await page.close();
  }
});

test('closing with nothing running exits; with a pending pairing it asks, and Force Quit rejects it first', async () => {
  // A computer placed but offline arms the edge: nothing is connected, so closing exits too.
  for (const answers of [{}, { sharing_status: ok({ ...sharing, edgeArmed: true, configuredDeviceIds: ['KV-2'] }) }]) {
    const { page } = await openPage({ answers });
    await emit(page, 'window-close-requested', null);
    await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'exit_app'));
    await page.close();
  }

  const pending = { ...pairing, sessions: [{ sessionId: 'p1', direction: 'incoming', state: 'awaiting_confirmation', remoteName: 'Laptop' }] };
  for (const lang of ['en', 'zh']) {
    const { page: p } = await openPage({ lang, answers: { pairing_status: ok(pending) } });
    await p.getByTestId('pairing-banner').waitFor();
    await emit(p, 'window-close-requested', null);
    await p.getByTestId('close-dialog').waitFor();
    assert.equal((await calls(p, 'exit_app')).length, 0);
    await screenshot(p, `close-dialog-${lang}`);
    if (lang === 'en') {
      await p.getByTestId('dialog-cancel').click(); // Continue Using
      await p.getByTestId('close-dialog').waitFor({ state: 'detached' });
      assert.equal((await calls(p, 'minimize_window')).length, 1);
      await emit(p, 'window-close-requested', null);
      await p.getByTestId('close-dialog').waitFor();
      await p.keyboard.press('Escape');
      await p.getByTestId('close-dialog').waitFor({ state: 'detached' });
      assert.equal((await calls(p, 'exit_app')).length, 0);
    } else {
      await p.getByTestId('dialog-confirm').click(); // Force Quit
      await p.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'exit_app'));
      const order = await p.evaluate(() => window.__mock.calls.map((c) => c[0]).filter((n) => ['reject_pairing', 'stop_remote_control', 'exit_app'].includes(n)));
      assert.deepEqual(order, ['reject_pairing', 'stop_remote_control', 'exit_app']);
      assert.deepEqual(await calls(p, 'reject_pairing'), [{ sessionId: 'p1' }]);
    }
    await p.close();
  }
});

test('Force Quit waits at most a second for the sessions to end', async () => {
  const pending = { ...pairing, sessions: [{ sessionId: 'p1', direction: 'outgoing', state: 'connecting' }] };
  const { page } = await openPage({ answers: { pairing_status: ok(pending), stop_remote_control: { hang: true } } });
  await emit(page, 'window-close-requested', null);
  await page.getByTestId('dialog-confirm').click();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'stop_remote_control'));
  assert.equal((await calls(page, 'exit_app')).length, 0);
  await page.clock.runFor(1000);
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'exit_app'));
  await page.close();
});

test('settings: rename within 16 characters, Escape cancels, the saved badge shows for 2.5 s', async () => {
  const renamed = { ...DEFAULTS.device_identity.value, displayName: 'Desk 2' };
  const { page } = await openPage({ answers: { rename_device: ok(renamed) } });
  await dock(page, 'open-settings');
  await page.getByTestId('device-name').filter({ hasText: 'Studio PC' }).waitFor();
  assert.equal(await page.getByTestId('clipboard-switch').getAttribute('aria-checked'), 'true');

  await page.getByTestId('device-name-edit').click();
  const input = page.getByTestId('device-name-input');
  await page.clock.runFor(60); // the field selects its text 50 ms after opening
  await input.fill('');
  await input.pressSequentially('abcdefghijklmnopqrst');
  assert.equal(await input.inputValue(), 'abcdefghijklmnop');
  await input.press('Escape');
  await input.waitFor({ state: 'detached' });
  await page.getByTestId('settings').waitFor(); // still open

  // Unchanged name: nothing is sent.
  await page.getByTestId('device-name-edit').click();
  await page.getByTestId('device-name-save').click();
  assert.equal((await calls(page, 'rename_device')).length, 0);

  await page.getByTestId('device-name-edit').click();
  await input.fill('  Desk 2  ');
  await page.getByTestId('device-name-save').click();
  await page.getByTestId('saved-badge').filter({ hasText: /^✓ Saved$/ }).waitFor();
  assert.deepEqual(await calls(page, 'rename_device'), [{ displayName: 'Desk 2' }]);
  assert.equal(await page.getByTestId('device-name').textContent(), 'Desk 2');
  assert.equal(await page.evaluate(() => localStorage.getItem('danvelo_cached_device_name')), 'Desk 2');
  await page.clock.runFor(2600);
  await page.getByTestId('saved-badge').waitFor({ state: 'detached' });

  // A failure is shown as its mapped text and keeps editing open; Cancel clears it.
  await setAnswer(page, 'rename_device', { ok: false, value: 'ERR_IDENTITY_UNAVAILABLE: store locked' });
  await page.getByTestId('device-name-edit').click();
  await input.fill('Other');
  await page.getByTestId('device-name-save').click();
  await page.getByTestId('settings-error').filter({ hasText: 'Local identity is unavailable. Please restart the app' }).waitFor();
  assert.equal(await input.count(), 1);
  await page.getByTestId('device-name-cancel').click();
  await page.getByTestId('settings-error').waitFor({ state: 'detached' });

  // The language menu by keyboard: it opens on the chosen language, the arrows move, Escape
  // closes it back to its button; then switching the language redraws the view.
  await page.getByTestId('language-button').focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'language-en');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'language-zh');
  await page.keyboard.press('ArrowUp');
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'language-en');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'language-button');
  await page.getByTestId('settings').waitFor(); // the menu closed, not the view
  await page.getByTestId('language-button').click();
  await page.getByTestId('language-zh').click();
  await page.getByText('设备名称').waitFor();
  assert.deepEqual((await calls(page, 'set_desktop_language')).at(-1), { lang: 'zh' });
  assert.equal(await page.evaluate(() => localStorage.getItem('danvelo_desktop_lang')), 'zh');
  // The core's plain English refusal reaches the Chinese page as a text of its table.
  await setAnswer(page, 'rename_device', { ok: false, value: 'device name must contain 1 to 64 visible characters' });
  await page.getByTestId('device-name-edit').click();
  await input.fill('a\tb');
  await page.getByTestId('device-name-save').click();
  await page.getByTestId('settings-error').filter({ hasText: '设备名称需为 1 至 64 个可见字符' }).waitFor();
  await page.getByTestId('toast').filter({ hasText: '设备名称需为 1 至 64 个可见字符' }).waitFor();
  await page.getByTestId('device-name-cancel').click();
  await page.getByTestId('settings-error').waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await page.getByTestId('settings').waitFor({ state: 'detached' });
  await page.close();
});

test('settings: a switch the core could not save shows why and goes back to how it will be after a restart', async () => {
  const reason = 'could not write disallow_flash.json: No space left on device (os error 28)';
  const { page, problems } = await openPage({
    answers: {
      get_disallow_flash: ok(false),
      set_disallow_flash: { ok: false, value: `ERR_SETTING_UNTIL_RESTART: ${reason}; the setting holds until the program restarts` },
      set_clipboard_sync: { ok: false, value: 'ERR_SETTING_NOT_SAVED: could not write clipboard_sync.json: Read-only file system (os error 30); the setting is unchanged' },
    },
  });
  await dock(page, 'open-settings');
  const flash = page.getByTestId('flash-switch');
  await page.waitForFunction(() => document.querySelector('[data-testid="clipboard-switch"]')?.getAttribute('aria-checked') === 'true');
  await flash.click();
  await page.getByTestId('flash-switch-error').filter({ hasText: `Not saved (${reason}). It holds until the program restarts` }).waitFor();
  assert.equal(await flash.getAttribute('aria-checked'), 'false');
  assert.deepEqual(await calls(page, 'set_disallow_flash'), [{ enabled: true }]);

  await page.getByTestId('clipboard-switch').click();
  await page.getByTestId('clipboard-switch-error').filter({ hasText: 'Read-only file system (os error 30)). The setting is unchanged.' }).waitFor();
  assert.equal(await page.getByTestId('clipboard-switch').getAttribute('aria-checked'), 'true');

  // A write that lands clears the message.
  await setAnswer(page, 'set_disallow_flash', ok(null));
  await flash.click();
  await page.getByTestId('flash-switch-error').waitFor({ state: 'detached' });
  assert.equal(await flash.getAttribute('aria-checked'), 'true');
  assert.deepEqual(problems, []);
  await page.close();
});

test('updates: found, latest for an unknown platform, error, install with progress', async () => {
  const { page } = await openPage({
    answers: {
      shell_update_check: { ok: false, value: 'could not find a release for your platform' },
    },
  });
  await dock(page, 'open-settings');
  await page.getByTestId('check-update').click();
  await page.getByTestId('toast').filter({ hasText: 'You are on the latest version (v2.10.1)' }).waitFor();
  assert.equal(await page.getByTestId('check-update').textContent(), 'Checking…');
  await page.clock.runFor(2000);
  await page.getByTestId('check-update').filter({ hasText: 'Check for Updates' }).waitFor();

  await setAnswer(page, 'shell_update_check', { ok: false, value: '' });
  await page.getByTestId('check-update').click();
  await page.getByTestId('toast').filter({ hasText: 'Error checking for updates: Connection timed out. Check your network and retry' }).waitFor();
  await page.clock.runFor(2000);
  await setAnswer(page, 'shell_update_check', { ok: false, value: 'the release manifest answered HTTP 404 Not Found' });
  await page.getByTestId('check-update').filter({ hasText: 'Check for Updates' }).click();
  await page.getByTestId('toast').filter({ hasText: 'Error checking for updates: The update service is not available right now' }).waitFor();
  await page.clock.runFor(2000);

  await setAnswer(page, 'shell_update_check', ok({ version: '2.11.0', currentVersion: '2.10.1' }));
  await setAnswer(page, 'shell_update_install', { hang: true });
  await page.getByTestId('check-update').filter({ hasText: 'Check for Updates' }).click();
  await page.getByTestId('toast').filter({ hasText: 'New version found: v2.11.0' }).waitFor();
  await page.getByTestId('update-dot').waitFor();
  await page.getByTestId('upgrade-button').click();
  await page.getByTestId('update-progress').waitFor();
  // Progress events follow the install call, which comes once the updater module has loaded.
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'shell_update_install'));
  await emit(page, 'update-download-progress', { event: 'Started', contentLength: 4194304 });
  await emit(page, 'update-download-progress', { event: 'Progress', chunkLength: 1048576 });
  await page.getByTestId('progress-text').filter({ hasText: '1.0MB / 4.0MB (25%)' }).waitFor();
  await page.getByTestId('upgrade-button').filter({ hasText: '25%' }).waitFor();
  await screenshot(page, 'settings-updating-en');
  // The install ends with "channel closed": the installer has taken over.
  await page.evaluate(() => {
    const id = window.__mock.calls.findIndex((c) => c[0] === 'shell_update_install') + 1; // ids count from 1 in call order
    window.__danveloBridge.settle(id, false, JSON.stringify('channel closed'));
  });
  await page.getByTestId('toast').filter({ hasText: 'Installer has started, completing update...' }).waitFor();
  await page.close();
});

test('updates: a verified install restarts; a failed one shows its reason; a build without updates says so', async () => {
  const { page } = await openPage({
    answers: {
      shell_update_check: ok({ version: '2.11.0', currentVersion: '2.10.1' }),
      shell_update_install: { ok: false, value: 'signature key id does not match the trusted key' },
      shell_restart: ok(null),
    },
  });
  await dock(page, 'open-settings');
  await page.getByTestId('check-update').click();
  await page.getByTestId('upgrade-button').click();
  await page.getByTestId('toast').filter({ hasText: 'Installation failed: The update did not pass its signature check' }).waitFor();
  await page.getByTestId('update-progress').waitFor({ state: 'detached' });
  await setAnswer(page, 'shell_update_install', ok(null));
  await page.getByTestId('upgrade-button').click();
  await page.getByTestId('toast').filter({ hasText: 'Update is ready, restarting...' }).waitFor();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'shell_restart'));
  await page.close();

  const info = { ...DEFAULTS.shell_app_info.value, updatesAvailable: false, feedbackAvailable: false };
  const { page: p } = await openPage({ answers: { shell_app_info: ok(info) } });
  await dock(p, 'open-settings');
  await p.getByTestId('updates-unavailable').filter({ hasText: 'Updates are not available in this build' }).waitFor();
  await p.keyboard.press('Escape');
  await dock(p, 'open-feedback');
  // Nothing to fill in or send: the notice and a way out.
  await p.getByTestId('feedback-unavailable').filter({ hasText: 'Feedback is not available in this build' }).waitFor();
  assert.equal(await p.locator('[data-testid="feedback-dialog"] :is(textarea, input, [type="submit"], [role="radio"])').count(), 0);
  await p.getByTestId('feedback-cancel').click();
  await p.getByTestId('feedback-dialog').waitFor({ state: 'detached' });
  await p.close();
});

test('feedback: validation, success, HTTP failures and the 15 s time-out', async () => {
  const { page } = await openPage({ answers: { chronik_read_recent_logs: ok('line 1\nline 2\n') } });
  await dock(page, 'open-feedback');
  const content = page.getByTestId('feedback-content');
  const submit = page.getByTestId('feedback-submit');
  await content.fill('abcd    ');
  assert.equal(await submit.isDisabled(), true);
  assert.equal(await page.getByTestId('feedback-counter').textContent(), '4 / 200');
  await content.fill('abcde');
  assert.equal(await submit.isDisabled(), false);

  const cases = [
    [{ ok: true, value: { status: 400, statusText: 'Bad Request', contentType: 'application/json', body: '{"error":"content rejected"}' } }, 'Failed to submit, please try again later: content rejected'],
    [{ ok: true, value: { status: 503, statusText: 'Service Unavailable', contentType: 'text/html', body: '<h1>down</h1>' } }, 'Failed to submit, please try again later: HTTP 503: Service Unavailable'],
    [{ ok: false, value: 'NETWORK_ERROR: Connection refused' }, 'Network error. Please check your connection and try again.'],
  ];
  for (const [answer, text] of cases) {
    await setAnswer(page, 'shell_feedback_send', answer);
    await submit.click();
    await page.getByTestId('feedback-error').filter({ hasText: text }).waitFor();
  }

  await setAnswer(page, 'shell_feedback_send', { hang: true });
  await submit.click();
  await page.getByText('Submitting…').waitFor();
  await page.clock.runFor(15000);
  await page.getByTestId('feedback-error').filter({ hasText: 'Request timed out. Please try again later.' }).waitFor();

  // The request: a multipart form with the gzip log, to the shell.
  await setAnswer(page, 'shell_feedback_send', ok({ status: 200, statusText: 'OK', contentType: 'application/json', body: '{"ok":true}' }));
  await submit.click();
  await page.getByTestId('feedback-success').waitFor();
  const sent = (await calls(page, 'shell_feedback_send')).at(-1);
  assert.match(sent.contentType, /^multipart\/form-data; boundary=/);
  const body = Buffer.from(sent.bodyBase64, 'base64').toString('latin1');
  assert.match(body, /name="content"\r\n\r\nabcde\r\n/);
  assert.match(body, /name="clientPlatform"\r\n\r\nlinux\r\n/);
  assert.match(body, /filename="danvelo_logs.gz"\r\nContent-Type: application\/gzip\r\n\r\n\x1f\x8b/);
  await page.clock.runFor(3500);
  await page.getByTestId('feedback-dialog').waitFor({ state: 'detached' });
  // Closed after success: the draft is gone.
  await dock(page, 'open-feedback');
  assert.equal(await content.inputValue(), '');
  await page.close();
});

// A computer placed at the right whose trust record and session the test changes.
const laptop = { deviceId: 'kv-1', displayName: 'Laptop', fingerprint: 'f', pairedAtMillis: 1 };
const laptopSession = (state) => ({ sessionId: 't1', state, direction: 'outgoing', remoteDeviceId: 'kv-1', discoveryId: 'd1', remoteName: 'Laptop', createdAtMillis: 1 });
const placedLaptop = { danvelo_topology_slots_v2: JSON.stringify({ right: [{ id: 'kv-1', name: 'Laptop', platform: 'linux', deviceId: 'kv-1', discoveryId: 'd1', isConnected: false, direction: 'right' }] }) };

test('the host card says the edge is armed only while a placed computer is connected', async () => {
  const { page, problems } = await openPage({
    storage: placedLaptop,
    answers: {
      pairing_status: ok({ ...pairing, trustedDevices: [laptop] }),
      transport_status: ok({ ...transport, sessions: [laptopSession('connecting')] }),
      sharing_status: ok({ ...sharing, edgeArmed: true }),
      configure_sharing_layout: ok({ ...sharing, edgeArmed: true }),
    },
  });
  const card = page.locator('[data-testid="side-right"] [data-testid="slot-card"]');
  await card.waitFor();
  const hostStatus = page.getByTestId('host-status');
  assert.equal((await hostStatus.textContent()).trim(), 'Ready · Click around to add computers');
  await emit(page, 'transport-status-changed', { ...transport, sessions: [laptopSession('authenticated')] });
  await page.locator('[data-testid="side-right"] [data-testid="slot-card"].connected').waitFor();
  assert.equal((await hostStatus.textContent()).trim(), 'Controlling · Edge transit ready');
  await emit(page, 'transport-status-changed', { ...transport, sessions: [{ ...laptopSession('closed'), closeReason: 'heartbeat_timeout' }] });
  await page.locator('[data-testid="side-right"] [data-testid="slot-card"].connected').waitFor({ state: 'detached' });
  assert.equal((await hostStatus.textContent()).trim(), 'Ready · Click around to add computers');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a computer that removed the pairing leaves the layout', async () => {
  const { page, problems } = await openPage({
    storage: placedLaptop,
    answers: { pairing_status: ok({ ...pairing, trustedDevices: [laptop] }) },
  });
  const card = page.locator('[data-testid="slot-card"]');
  await card.waitFor();
  await emit(page, 'pairing-status-changed', { ...pairing, trustedDevices: [] });
  await page.getByTestId('toast').filter({ hasText: 'Laptop removed the pairing with this computer' }).waitFor();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('danvelo_topology_slots_v2'))).right, []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('peer text is shown as text and never runs', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const { page, problems } = await openPage({
    answers: {
      scan_lan: ok({ ...scan, devices: [{ id: 'd1', name: hostile, address: '<b>10.0.0.9</b>', addresses: [], platform: 'linux', pairingReady: true, paired: false }] }),
      pairing_status: ok({ ...pairing, sessions: [{ sessionId: 'p1', direction: 'incoming', state: 'awaiting_confirmation', remoteName: hostile }] }),
    },
  });
  await page.getByTestId('add-card-left').click();
  const device = page.getByTestId('candidate-name');
  await device.waitFor();
  assert.equal(await device.textContent(), hostile);
  await page.keyboard.press('Escape');
  assert.equal(await page.getByTestId('pairing-title').textContent(), `${hostile} wants to pair`);
  await emit(page, 'sharing-status-changed', { ...sharing, lastError: `对端 ${hostile} 已断开` });
  await page.getByTestId('toast').filter({ hasText: hostile }).waitFor();
  await page.clock.runFor(500);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('screenshots of home, settings and the dialogs in both languages', async () => {
  const scanned = { ...scan, devices: [{ id: 'd1', name: 'Laptop', address: '10.0.0.9', addresses: [], platform: 'linux', pairingReady: true, paired: true }] };
  for (const lang of ['en', 'zh']) {
    const { page } = await openPage({ lang, answers: { scan_lan: ok(scanned) } });
    await page.getByTestId('side-left').waitFor();
    await screenshot(page, `home-${lang}`);
    await dock(page, 'open-settings');
    await page.getByTestId('update-section').waitFor();
    await screenshot(page, `settings-${lang}`);
    await page.keyboard.press('Escape');
    await dock(page, 'open-feedback');
    await page.getByTestId('feedback-content').fill('The pointer sticks at the left edge.');
    await screenshot(page, `feedback-${lang}`);
    await setAnswer(page, 'shell_feedback_send', ok({ status: 200, statusText: 'OK', contentType: 'application/json', body: '{}' }));
    await page.getByTestId('feedback-submit').click();
    await page.getByTestId('feedback-success').waitFor();
    await screenshot(page, `feedback-success-${lang}`);
    await page.getByTestId('close-x').click();
    await emit(page, 'sharing-status-changed', { ...sharing, lastError: 'ERR_TRANSPORT_UNTRUSTED_DEVICE' });
    await page.getByTestId('toast').waitFor();
    await page.clock.runFor(300); // past the entry animation
    await screenshot(page, `toast-error-${lang}`);
    await page.close();
  }
});
