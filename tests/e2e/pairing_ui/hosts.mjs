// What the page tests on test hosts share: the hosts in their network namespaces, each on its own
// Xvfb, their pages in headless Chromium, a click that checks what it hits, and the teardown.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const hosts = (process.env.DANVELO_NETNS_HOSTS ?? '').split(' ').filter(Boolean);
export const hostBin = process.env.DANVELO_TESTHOST;
const chromiumBin = '/usr/bin/chromium';
export const skip = (why) => {
  console.log(`skipped: ${why}`);
  process.exit(77);
};
if (!hostBin) skip('DANVELO_TESTHOST is not set');
if (!existsSync(chromiumBin)) skip('no Chromium');
if (!existsSync(path.join(root, 'ui/node_modules/playwright-core'))) skip('front-end packages missing (scripts/setup installs them)');
const { chromium } = createRequire(path.join(root, 'ui/package.json'))('playwright-core');

export const dir = mkdtempSync(path.join(tmpdir(), `danvelo-e2e-${path.basename(process.argv[1] ?? 'page', '.mjs')}-`));
export const children = [];
// Set when a test failed: the files and the hosts' logs are kept and shown.
export const state = { keep: false };

export function run(netns, argv, env = {}, stdio = ['ignore', 'ignore', 'ignore']) {
  const child = spawn('ip', ['netns', 'exec', netns, ...argv], { env: { ...process.env, ...env }, stdio });
  children.push(child);
  return child;
}

// A private X server in the namespace on the first free display of [first, first + 19]; resolves
// to its display name. A fixed range of its own keeps it away from other tests' displays.
export async function startXvfb(netns, logFile, first) {
  let log = '';
  for (let n = first; n < first + 20; n++) {
    const x = run(netns, ['Xvfb', `:${n}`, '-displayfd', '3', '-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-noreset'], {}, ['ignore', 'ignore', 'pipe', 'pipe']);
    x.stdio[2].on('data', (c) => (log += c));
    const display = await new Promise((resolve) => {
      let out = '';
      const timer = setTimeout(() => resolve(null), 10000);
      x.stdio[3].on('data', (c) => {
        out += c;
        if (out.includes('\n')) {
          clearTimeout(timer);
          resolve(`:${out.trim()}`);
        }
      });
      x.on('exit', () => {
        clearTimeout(timer);
        resolve(null);
      });
    });
    writeFileSync(logFile, log);
    if (display) return display;
    x.kill('SIGKILL');
  }
  throw new Error(`Xvfb did not start in ${netns}: ${log}`);
}

// `again` starts the host anew on the data, display and bridge port of an earlier start, so its
// page keeps its storage (the same origin).
export async function startHost(netns, name, firstDisplay, again = null, extraEnv = {}) {
  const data = path.join(dir, name);
  const display = again?.display ?? (await startXvfb(netns, path.join(dir, `${name}-xvfb.log`), firstDisplay));
  const env = { XDG_DATA_HOME: data, HOME: data, CHRONIK_DIR: path.join(data, 'logs'), LANG: 'en_US.UTF-8', DISPLAY: display, ...extraEnv };
  const port = again ? ['--port', new URL(again.url).port] : [];
  const child = run(netns, [hostBin, '--network', '--platform', 'x11', ...port], env, ['ignore', 'pipe', 'pipe']);
  let err = '';
  child.stderr.on('data', (c) => (err += c));
  const ready = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${name} not ready: ${out}${err}`)), 15000);
    child.stdout.on('data', (c) => {
      out += c;
      const m = out.match(/^DANVELO_TESTHOST (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]{48})\n/m);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], token: m[2] });
      }
    });
    child.on('exit', (code) => reject(new Error(`${name} ended early (${code}): ${out}${err}`)));
  });
  return { name, netns, data, display, child, stderr: () => err, ...ready };
}

// Chromium inside the host's namespace, so the page reaches the host's bridge on 127.0.0.1
// there and nothing leaves the test's namespaces.
export async function openPage(host, lang) {
  const wrapper = path.join(dir, `chromium-${host.netns}`);
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${host.netns} ${chromiumBin} "$@"\n`);
  chmodSync(wrapper, 0o755);
  const browser = await chromium.launch({
    executablePath: wrapper,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({ viewport: { width: 1180, height: 700 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  if (process.env.UI_DEBUG) page.on('console', (m) => console.log(`${host.name} console:`, m.text()));
  await page.addInitScript((l) => localStorage.setItem('danvelo_desktop_lang', l), lang);
  await page.goto(`${host.url}/#token=${host.token}`);
  // Named through the core before anything else (the peer sees the renamed announcement).
  await page.evaluate(async (name) => {
    const token = new URLSearchParams(location.hash.slice(1)).get('token');
    await fetch('./invoke/rename_device', { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify({ displayName: name }) });
  }, host.name);
  await page.reload();
  try {
    await page.getByTestId('host-name').filter({ hasText: host.name }).waitFor({ timeout: 15000 });
  } catch (e) {
    await page.screenshot({ path: path.join(dir, `${host.name}-start.png`) });
    state.keep = true;
    throw e;
  }
  return { browser, page, problems };
}

// A mouse click on the middle of `locator`, after checking that the control itself is what
// the pointer would hit there.
export async function click(page, locator, timeout = 30000) {
  await locator.waitFor({ state: 'visible', timeout });
  const box = await locator.boundingBox();
  assert.ok(box, `${locator} is gone`);
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const hit = await locator.evaluate((el, [px, py]) => {
    const top = document.elementFromPoint(px, py);
    return top === el || (!!top && el.contains(top)) ? '' : top ? top.outerHTML.slice(0, 200) : 'nothing';
  }, [x, y]);
  assert.equal(hit, '', `the click point of ${locator} is covered by ${hit}`);
  await page.mouse.click(x, y);
}

// A query of the page's own core (not a user step).
export const query = (page, name) =>
  page.evaluate(async (n) => {
    const token = new URLSearchParams(location.hash.slice(1)).get('token');
    const r = await fetch(`./invoke/${n}`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: '{}' });
    return (await r.json()).result;
  }, name);

export async function until(what, fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}


// Ends the hosts, then their X servers; keeps the files and shows the logs when a test failed.
export async function finish(list) {
  const stop = async (procs) => {
    const ended = procs.map((c) => (c.exitCode !== null || c.signalCode !== null ? null : new Promise((r) => c.once('exit', r))));
    for (const c of procs) c.kill('SIGTERM');
    await Promise.race([Promise.all(ended), new Promise((r) => setTimeout(r, 5000))]);
    for (const c of procs) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  };
  await stop(list.filter(Boolean).map((h) => h.child));
  await stop(children);
  // Nothing left may hold the run open once the report is out.
  setTimeout(() => process.exit(), 3000).unref();
  if (state.keep) {
    for (const h of list) if (h) console.error(`--- ${h.name} stderr:\n${h.stderr().slice(-3000)}\n--- log:\n${logTail(h)}`);
  } else {
    rmSync(dir, { recursive: true, force: true });
  }
}

function logTail(h) {
  try {
    return readFileSync(path.join(h.data, 'logs', 'app', 'app.log'), 'utf8').slice(-4000);
  } catch {
    return '(no log)';
  }
}
