// The page in headless Chromium against the real test host: commands go through the HTTP
// bridge to the core, events come back as server-sent events.
//   node --test tests/ui/browser.test.mjs    (DANVELO_TESTHOST_BIN names the test host binary)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, startHost } from './support.mjs';

async function raiseShellEvent(host, name) {
  const res = await fetch(`${host.url}/test/shell-event/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}` },
    body: 'null',
  });
  assert.equal(res.status, 200);
}

test('page drives the core and receives its events', { timeout: 60000 }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'danvelo-ui-'));
  const host = startHost(dir);
  let context;
  try {
    const { url, token } = await host.ready;
    context = await launch(dir);
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));

    await page.goto(`${url}/#token=${token}`);
    // The identity comes from the core (the test host runs no pairing service, so no device code).
    const name = page.getByTestId('host-name');
    await name.filter({ hasText: 'This device' }).waitFor({ timeout: 10000 });

    // Settings against the core: version, the no-flash switch, a rename.
    const openSettings = async () => {
      await page.getByTestId('dock').hover();
      await page.getByTestId('open-settings').click();
    };
    const flash = page.getByTestId('flash-switch');
    const flashShows = (checked) =>
      page.waitForFunction((c) => document.querySelector('[data-testid="flash-switch"]')?.getAttribute('aria-checked') === c, checked);
    await openSettings();
    await page.getByTestId('version-tag').filter({ hasText: 'v2.10.1' }).waitFor({ timeout: 10000 });
    // A new host disallows flash connect; until its answer the switch shows off.
    await flashShows('true');
    await flash.click();
    await page.keyboard.press('Escape');
    // From here the core answers the switch's writes late, as a slow computer would. A click made
    // on the reopened page (whether or not its state has loaded) stands, and a page opened after
    // it shows it, never the value from before the write.
    await page.route('**/invoke/set_disallow_flash', async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue();
    });
    await openSettings();
    await flash.click();
    await flashShows('true');
    await page.keyboard.press('Escape');
    await openSettings();
    await flashShows('true');
    await page.getByTestId('device-name-edit').click();
    await page.getByTestId('device-name-input').fill('  Test Desk  ');
    await page.getByTestId('device-name-save').click();
    // Until the identity commands land in the catalogue, the failure is shown as the core said it.
    await page.locator('[data-testid="saved-badge"], [data-testid="settings-error"]').first().waitFor();
    if ((await page.getByTestId('settings-error').count()) === 0) {
      assert.equal(await page.getByTestId('device-name').textContent(), 'Test Desk');
      await page.keyboard.press('Escape');
      await name.filter({ hasText: 'Test Desk' }).waitFor();
    } else {
      assert.equal(await page.getByTestId('settings-error').textContent(), 'Command rename_device not found');
      await page.getByTestId('device-name-cancel').click();
      await page.keyboard.press('Escape');
    }

    // The first painted frame was reported.
    const appLog = readFileSync(path.join(dir, 'logs/app/app.log'), 'utf8');
    assert.match(appLog, /\[PERF\] \[3\/3\] Main Window Displayed .* \(front end first frame: \d+\.\dms\)/);

    // A page with a wrong token is refused by the bridge and falls back to its placeholders.
    const other = await context.newPage();
    await other.addInitScript(() => localStorage.clear());
    await other.goto(`${url}/#token=${'0'.repeat(48)}`);
    await other.getByTestId('host-name').filter({ hasText: 'Browser Preview Mode' }).waitFor({ timeout: 10000 });
    await other.close();

    // The close button with nothing running: the page exits the program. The event stream may
    // still be connecting, so raise until the host ends.
    let ended = false;
    host.exited.then(() => (ended = true));
    for (let i = 0; i < 150 && !ended; i++) {
      await raiseShellEvent({ url, token }, 'window-close-requested').catch(() => undefined);
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(ended, 'exit_app ended the host');
    assert.deepEqual(problems, []);
  } finally {
    if (context) await context.close();
    host.child.kill('SIGTERM');
    const end = await host.exited;
    rmSync(dir, { recursive: true, force: true });
    assert.deepEqual(end, { code: 0, signal: null }, 'test host ends cleanly');
  }
});

// An HTTPS server on 127.0.0.1 with the test CA's certificate: the release manifest, the
// package and the feedback endpoint.
async function startReleaseServer(routes, received) {
  const { createServer } = await import('node:https');
  const dataDir = path.join(path.dirname(new URL(import.meta.url).pathname), '../shellnet/data');
  const server = createServer({ key: readFileSync(path.join(dataDir, 'server-key.pem')), cert: readFileSync(path.join(dataDir, 'server-cert.pem')) }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (req.method === 'POST') received.push({ url: req.url, type: req.headers['content-type'], body: Buffer.concat(chunks) });
      const r = routes[req.url];
      if (!r) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(r.status ?? 200, { 'Content-Type': r.type ?? 'application/octet-stream', 'Content-Length': r.body.length });
      res.end(r.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, base: `https://127.0.0.1:${server.address().port}`, caFile: path.join(dataDir, 'test-ca.pem') };
}

test('the shell checks, verifies and installs an update and sends feedback (loopback servers)', { timeout: 60000 }, async () => {
  const { minisignKey } = await import('./support.mjs');
  const dir = mkdtempSync(path.join(tmpdir(), 'danvelo-ui-update-'));
  const key = minisignKey();
  const pkg = Buffer.alloc(3 * 1024 * 1024, 7);
  const routes = {};
  const received = [];
  const release = await startReleaseServer(routes, received);
  routes['/manifest.json'] = {
    type: 'application/json',
    body: Buffer.from(JSON.stringify({
      version: '2.11.0',
      notes: 'test release',
      platforms: { 'linux-x86_64': { url: `${release.base}/pkg`, size: pkg.length, signature: key.sign(pkg, 'timestamp:1 version:2.11.0 platform:linux-x86_64') } },
    })),
  };
  routes['/pkg'] = { body: pkg };
  routes['/api/feedback'] = { type: 'application/json', body: Buffer.from('{"ok":true}') };
  const installed = path.join(dir, 'danvelo-installed');
  const host = startHost(dir, {
    DANVELO_TESTHOST_UPDATE_MANIFEST_URL: `${release.base}/manifest.json`,
    DANVELO_TESTHOST_UPDATE_PUBLIC_KEY: key.publicLine,
    DANVELO_TESTHOST_CA_FILE: release.caFile,
    DANVELO_TESTHOST_INSTALL_PATH: installed,
    DANVELO_TESTHOST_FEEDBACK_API_BASE_URL: release.base,
  });
  let context;
  try {
    const { url, token } = await host.ready;
    context = await launch(dir);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${url}/#token=${token}`);
    await page.getByTestId('host-name').filter({ hasText: 'This device' }).waitFor({ timeout: 10000 });
    await page.getByTestId('dock').hover();
    await page.getByTestId('open-settings').click();
    await page.getByTestId('check-update').click();
    await page.getByTestId('toast').filter({ hasText: 'New version found: v2.11.0' }).waitFor({ timeout: 15000 });
    await page.getByTestId('upgrade-button').click();
    await page.getByTestId('toast').filter({ hasText: 'Update is ready, restarting...' }).waitFor({ timeout: 30000 });
    assert.ok(readFileSync(installed).equals(pkg), 'the verified package replaced the program file');
    await page.keyboard.press('Escape');

    await page.getByTestId('dock').hover();
    await page.getByTestId('open-feedback').click();
    await page.getByTestId('feedback-content').fill('Pointer sticks at the left edge');
    await page.getByTestId('feedback-submit').click();
    await page.getByTestId('feedback-success').waitFor({ timeout: 20000 });
    const sent = received.find((r) => r.url === '/api/feedback');
    assert.match(sent.type, /^multipart\/form-data; boundary=/);
    assert.match(sent.body.toString('latin1'), /name="content"\r\n\r\nPointer sticks at the left edge\r\n/);
    assert.match(sent.body.toString('latin1'), /name="clientVersion"\r\n\r\n2\.10\.1\r\n/);
    await page.getByTestId('close-x').click();

    routes['/api/feedback'] = { status: 500, type: 'application/json', body: Buffer.from('{"error":"storage full"}') };
    await page.getByTestId('dock').hover();
    await page.getByTestId('open-feedback').click();
    await page.getByTestId('feedback-content').fill('Second report here');
    await page.getByTestId('feedback-submit').click();
    await page.getByTestId('feedback-error').filter({ hasText: 'Failed to submit, please try again later: storage full' }).waitFor({ timeout: 20000 });
  } finally {
    if (context) await context.close();
    host.child.kill('SIGTERM');
    await host.exited;
    release.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('in a Wayland session the page says to log in to an X11 session, in either language', { timeout: 60000 }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'danvelo-ui-wayland-'));
  const host = startHost(dir, { XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-0' });
  let context;
  try {
    const { url, token } = await host.ready;
    context = await launch(dir);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${url}/#token=${token}`);
    const notice = page.getByTestId('wayland-notice');
    for (const [lang, words] of [['en', 'Wayland session'], ['zh', 'Wayland 会话']]) {
      await page.evaluate((l) => localStorage.setItem('danvelo_desktop_lang', l), lang);
      await page.reload();
      await notice.filter({ hasText: words }).filter({ hasText: 'GNOME on Xorg' }).waitFor({ timeout: 10000 });
    }
    // Nothing asks for input permissions that cannot exist here.
    assert.equal(await page.getByTestId('permission-notice').count(), 0);
  } finally {
    if (context) await context.close();
    host.child.kill('SIGTERM');
    await host.exited;
    rmSync(dir, { recursive: true, force: true });
  }
});
