// Two computers paired and placed with the mouse on their pages, then left alone: no click after
// that. The link between them is cut (nftables on the bridge) until their session ends, then
// healed, more times in a row than the page's and the core's old retry budgets allowed; each time
// the card on A says the computer is offline or connecting while it is away and that it is
// connected (ready to cross) once it is back, by itself. The times from each heal to the session
// are logged, not asserted. Run inside scripts/netns --hosts 2 (DANVELO_TESTHOST names the host).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const hosts = (process.env.DANVELO_NETNS_HOSTS ?? '').split(' ').filter(Boolean);
const hostBin = process.env.DANVELO_TESTHOST;
const chromiumBin = '/usr/bin/chromium';
const skip = (why) => {
  console.log(`skipped: ${why}`);
  process.exit(77);
};
if (hosts.length < 2) skip('run me inside scripts/netns --hosts 2');
if (!hostBin) skip('DANVELO_TESTHOST is not set');
if (!existsSync(chromiumBin)) skip('no Chromium');
if (!existsSync(path.join(root, 'ui/node_modules/playwright-core'))) skip('front-end packages missing (scripts/setup installs them)');
const { chromium } = createRequire(path.join(root, 'ui/package.json'))('playwright-core');

const dir = mkdtempSync(path.join(tmpdir(), 'danvelo-e2e-outages-'));
const children = [];
let keep = false;

function run(netns, argv, env = {}, stdio = ['ignore', 'ignore', 'ignore']) {
  const child = spawn('ip', ['netns', 'exec', netns, ...argv], { env: { ...process.env, ...env }, stdio });
  children.push(child);
  return child;
}

// A private X server in the namespace on the first free display of [first, first + 19]; resolves
// to its display name. A fixed range of its own keeps it away from other tests' displays.
async function startXvfb(netns, logFile, first) {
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
async function startHost(netns, name, firstDisplay, again = null) {
  const data = path.join(dir, name);
  const display = again?.display ?? (await startXvfb(netns, path.join(dir, `${name}-xvfb.log`), firstDisplay));
  const env = { XDG_DATA_HOME: data, HOME: data, CHRONIK_DIR: path.join(data, 'logs'), LANG: 'en_US.UTF-8', DISPLAY: display };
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
async function openPage(host, lang) {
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
    keep = true;
    throw e;
  }
  return { browser, page, problems };
}

// A mouse click on the middle of `locator`, after checking that the control itself is what
// the pointer would hit there.
async function click(page, locator, timeout = 30000) {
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
const query = (page, name) =>
  page.evaluate(async (n) => {
    const token = new URLSearchParams(location.hash.slice(1)).get('token');
    const r = await fetch(`./invoke/${n}`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: '{}' });
    return (await r.json()).result;
  }, name);

async function until(what, fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

let a, b, pa, pb;
let cutNow = false;

// Every frame between the hosts dropped on the bridge, or let through again.
function cut() {
  const r = spawnSync('sh', ['-c', "nft add table bridge dvcut && nft add chain bridge dvcut forward '{ type filter hook forward priority 0; policy drop; }'"]);
  assert.equal(r.status, 0, `nft could not cut the bridge: ${r.stderr}`);
  cutNow = true;
}
function heal() {
  if (!cutNow) return;
  spawnSync('nft', ['delete', 'table', 'bridge', 'dvcut']);
  cutNow = false;
}

before(async () => {
  [a, b] = await Promise.all([startHost(hosts[0], 'Alpha', 750), startHost(hosts[1], 'Bravo', 770)]);
  [pa, pb] = await Promise.all([openPage(a, 'en'), openPage(b, 'en')]);
});

after(async () => {
  heal();
  for (const p of [pa, pb]) await p?.browser.close().catch(() => undefined);
  const stop = async (list) => {
    const ended = list.map((c) => (c.exitCode !== null || c.signalCode !== null ? null : new Promise((r) => c.once('exit', r))));
    for (const c of list) c.kill('SIGTERM');
    await Promise.race([Promise.all(ended), new Promise((r) => setTimeout(r, 5000))]);
    for (const c of list) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  };
  await stop([a, b].filter(Boolean).map((h) => h.child));
  await stop(children);
  setTimeout(() => process.exit(), 3000).unref();
  if (keep) {
    for (const h of [a, b]) if (h) console.error(`--- ${h.name} stderr:\n${h.stderr().slice(-3000)}\n--- log:\n${logTail(h)}`);
  } else {
    rmSync(dir, { recursive: true, force: true });
  }
});

function logTail(h) {
  try {
    return readFileSync(path.join(h.data, 'logs', 'app', 'app.log'), 'utf8').slice(-4000);
  } catch {
    return '(no log)';
  }
}

test('a placed computer comes back by itself after each of twelve outages in a row, the card saying where it stands', { timeout: 300000 }, async (t) => {
  t.after(() => (keep = t.passed === false));
  const A = pa.page;
  const B = pb.page;
  const sessionsOf = async (page) => (await query(page, 'transport_status'))?.sessions ?? [];
  const idOf = async (page) => (await query(page, 'device_identity'))?.deviceId;
  const authedWith = async (page, deviceId) => (await sessionsOf(page)).some((s) => s.state === 'authenticated' && s.remoteDeviceId === deviceId);
  const [idA, idB] = [await idOf(A), await idOf(B)];

  // Paired and placed with the mouse: B at A's right.
  await click(A, A.getByTestId('add-card-right'));
  const bravo = A.getByTestId('candidate').filter({ hasText: 'Bravo' });
  await bravo.waitFor({ timeout: 15000 });
  await click(A, bravo.getByTestId('candidate-action'));
  await B.getByTestId('verification-code').waitFor({ timeout: 10000 });
  await click(B, B.getByTestId('pairing-accept'));
  const ownAccept = A.getByTestId('pairing-accept');
  if (await ownAccept.isVisible()) await click(A, ownAccept, 2000).catch(async (e) => {
    if (await ownAccept.isVisible()) throw e;
  });
  const card = A.locator('[data-testid="side-right"] [data-testid="slot-card"]');
  const status = async () => ((await card.getByTestId('slot-status').textContent()) ?? '').trim();
  const shownConnected = async () => card.evaluate((el) => el.classList.contains('connected'));
  await A.locator('[data-testid="side-right"] [data-testid="slot-card"].connected').waitFor({ timeout: 30000 });
  await until('the card to say B is ready to cross', async () => (await status()) === 'Right side transit', 10000).catch(async (e) => {
    throw new Error(`${e.message}: "${await status()}"`);
  });

  // From here on nobody touches either page.
  const away = new Set();
  for (let i = 1; i <= 12; i++) {
    cut();
    await until(`outage ${i}: the card on A to show B away`, async () => !(await shownConnected()), 40000);
    // While B is away the card says an attempt is under way or that B is offline, never that it
    // is connected or disconnected on purpose.
    for (let k = 0; k < 5; k++) {
      const text = await status();
      away.add(text);
      assert.ok(['Connecting…', 'Offline'].includes(text), `outage ${i}: the card said "${text}"`);
      await new Promise((r) => setTimeout(r, 200));
    }
    heal();
    const healed = Date.now();
    await until(`outage ${i}: the pair back`, async () => (await authedWith(A, idB)) && (await authedWith(B, idA)) && (await shownConnected()), 90000).catch(async (e) => {
      throw new Error(`${e.message}\ncard: ${await status()}\nA: ${JSON.stringify(await sessionsOf(A))}\nB: ${JSON.stringify(await sessionsOf(B))}`);
    });
    console.log(`outage ${i}: back ${Date.now() - healed} ms after the heal`);
    await until(`outage ${i}: the card to say B is ready to cross`, async () => (await status()) === 'Right side transit', 10000).catch(async (e) => {
      throw new Error(`${e.message}: "${await status()}"`);
    });
  }
  console.log(`texts while away: ${JSON.stringify([...away])}`);
  assert.equal(await A.getByTestId('slot-connect').count(), 0, 'a Flash Connect button on a connected card');
  assert.deepEqual([...pa.problems, ...pb.problems], []);
});

test('each host ends with status 0 on SIGTERM', { timeout: 30000 }, async () => {
  for (const h of [a, b]) {
    const ended = new Promise((r) => h.child.once('exit', (code, signal) => r({ code, signal })));
    h.child.kill('SIGTERM');
    assert.deepEqual(await ended, { code: 0, signal: null }, `${h.name}: ${h.stderr().slice(-2000)}`);
    assert.doesNotMatch(h.stderr(), /terminate called|AddressSanitizer|runtime error/, h.name);
  }
});
