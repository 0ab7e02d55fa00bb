// The page in headless Chromium against the test host: commands go through the HTTP bridge to
// the real core, events come back as server-sent events.
//   node --test tests/ui/browser.test.mjs    (DANVELO_TESTHOST_BIN names the test host binary)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'ui/package.json'));
const { chromium } = require('playwright-core');

const hostBin = process.env.DANVELO_TESTHOST_BIN ?? path.join(root, 'build/testhost/danvelo-testhost');
const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function startHost(dir) {
  const child = spawn(hostBin, [], {
    env: { ...process.env, XDG_DATA_HOME: path.join(dir, 'data'), CHRONIK_DIR: path.join(dir, 'logs'), LANG: 'en_US.UTF-8' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const ready = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`test host not ready: ${out}`)), 10000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^DANVELO_TESTHOST (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]{48})\n/m);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], token: m[2] });
      }
    });
    child.on('exit', (code) => reject(new Error(`test host ended early (${code}): ${out}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, ready, exited };
}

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
    context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: chromiumFlags,
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(m.text());
    });

    await page.goto(`${url}/#token=${token}`);
    // runtime_status and get_desktop_language answered by the core.
    await page.locator('[data-testid="app-version"]').filter({ hasText: '2.10.1' }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('[data-testid="language"]').textContent(), 'en');
    assert.equal(await page.locator('[data-testid="error"]').count(), 0);

    // An event raised in the core reaches the page; the stream may still be connecting, so
    // raise until it arrives.
    const received = page.locator('li[data-event="window-close-requested"]');
    for (let i = 0; i < 50 && (await received.count()) === 0; i++) {
      await raiseShellEvent({ url, token }, 'window-close-requested');
      await page.waitForTimeout(100);
    }
    assert.ok((await received.count()) >= 1, 'event delivered to the page');
    assert.equal(await received.first().locator('span').textContent(), 'null');

    // The first painted frame was reported.
    const appLog = readFileSync(path.join(dir, 'logs/app/app.log'), 'utf8');
    assert.match(appLog, /\[PERF\] \[3\/3\] .* \(前端首帧渲染耗时: \d+\.\dms\)/);
    assert.deepEqual(problems, []);

    // A page with a wrong token is refused by the bridge.
    const other = await context.newPage();
    await other.goto(`${url}/#token=${'0'.repeat(48)}`);
    await other.locator('[data-testid="error"]').filter({ hasText: 'unauthorized' }).waitFor({ timeout: 10000 });
  } finally {
    if (context) await context.close();
    host.child.kill('SIGTERM');
    const end = await host.exited;
    rmSync(dir, { recursive: true, force: true });
    assert.deepEqual(end, { code: 0, signal: null }, 'test host ends cleanly on SIGTERM');
  }
});
