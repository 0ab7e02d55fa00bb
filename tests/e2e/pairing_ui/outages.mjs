// Two computers paired and placed with the mouse on their pages, then left alone: no click after
// that. The link between them is cut (nftables on the bridge) until their session ends, then
// healed, more times in a row than the page's and the core's old retry budgets allowed; each time
// the card on A says the computer is offline or connecting while it is away and that it is
// connected (ready to cross) once it is back, by itself. The times from each heal to the session
// are logged, not asserted. Run inside scripts/netns --hosts 2 (DANVELO_TESTHOST names the host).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { click, finish, hosts, openPage, query, skip, startHost, state, until } from './hosts.mjs';

if (hosts.length < 2) skip('run me inside scripts/netns --hosts 2');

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
  await finish([a, b]);
});

test('a placed computer comes back by itself after each of twelve outages in a row, the card saying where it stands', { timeout: 300000 }, async (t) => {
  t.after(() => (state.keep = t.passed === false));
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
