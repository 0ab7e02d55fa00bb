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

    // Settings against the core: version, the clipboard switch, a rename.
    await page.getByTestId('dock').hover();
    await page.getByTestId('open-settings').click();
    await page.getByTestId('version-tag').filter({ hasText: 'v2.10.1' }).waitFor({ timeout: 10000 });
    const sw = page.getByTestId('flash-switch');
    const before = await sw.getAttribute('aria-checked');
    await sw.click();
    await page.keyboard.press('Escape');
    await page.getByTestId('dock').hover();
    await page.getByTestId('open-settings').click();
    await page.waitForFunction((b) => document.querySelector('[data-testid="flash-switch"]')?.getAttribute('aria-checked') !== b, before);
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
    assert.match(appLog, /\[PERF\] \[3\/3\] .* \(前端首帧渲染耗时: \d+\.\dms\)/);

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
    for (let i = 0; i < 50 && !ended; i++) {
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
