// Two fresh computers, each page in headless Chromium in its own network namespace, talking to
// its own test host: A finds B, pairs by comparing the code, places B at its right side and
// connects; both pages show it; a third host that announces B's device id under a name of its
// own changes no name on A's page and is never dialed by Take Control from Here; unplugging on A
// asks first and removes the trust on both sides. Every user step is a mouse click at a point
// that document.elementFromPoint shows to be the control itself. Run inside scripts/netns
// --hosts 3 (DANVELO_TESTHOST names the test host, DISCOVERY_HOST the announcing host).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { click, finish, hosts, openPage, query, run, skip, startHost, state, until } from './hosts.mjs';

const announcerBin = process.env.DISCOVERY_HOST;
if (hosts.length < 3) skip('run me inside scripts/netns --hosts 3');
if (!announcerBin) skip('DISCOVERY_HOST is not set');

let a, b, pa, pb;

before(async () => {
  [a, b] = await Promise.all([startHost(hosts[0], 'Alpha', 650), startHost(hosts[1], 'Bravo', 670)]);
  [pa, pb] = await Promise.all([openPage(a, 'en'), openPage(b, 'zh')]);
});

after(async () => {
  for (const p of [pa, pb]) await p?.browser.close().catch(() => undefined);
  await finish([a, b]);
});

test('pair, place and connect with the mouse on two fresh computers, then unplug on both', { timeout: 160000 }, async (t) => {
  t.after(() => (state.keep = t.passed === false));
  const A = pa.page;
  const B = pb.page;
  const trusted = async (page) => ((await query(page, 'pairing_status'))?.trustedDevices ?? []).map((d) => d.displayName);

  // A opens its right side's picker; B shows up and is picked.
  const pick = async () => {
    await click(A, A.getByTestId('add-card-right'));
    const candidate = A.getByTestId('candidate').filter({ hasText: 'Bravo' });
    try {
      await candidate.waitFor({ timeout: 10000 });
    } catch (e) {
      // What the picker and A's core saw instead.
      const shown = await A.getByTestId('candidate').allTextContents();
      const scan = await query(A, 'scan_lan');
      throw new Error(`${e.message}\npicker: ${JSON.stringify(shown)}\nscan: ${JSON.stringify(scan)}`);
    }
    await click(A, candidate.getByTestId('candidate-action'));
  };
  const codeOf = async (page) => ((await page.getByTestId('verification-code').textContent({ timeout: 10000 })) ?? '').replace(/\D/g, '');

  // A first request that B rejects: A is told, nothing is trusted.
  await pick();
  await codeOf(B);
  await click(B, B.getByTestId('pairing-reject'));
  await A.getByTestId('toast').filter({ hasText: 'rejected the pairing request' }).waitFor({ timeout: 10000 });
  await B.getByTestId('pairing-banner').waitFor({ state: 'detached' });
  assert.deepEqual(await trusted(B), []);

  // Again; both sides show the same six digits; B accepts.
  await pick();
  const [codeA, codeB] = await Promise.all([codeOf(A), codeOf(B)]);
  assert.match(codeA, /^\d{6}$/);
  assert.equal(codeB, codeA);
  assert.match(await B.getByTestId('pairing-title').textContent(), /Alpha/);
  const started = Date.now();
  await click(B, B.getByTestId('pairing-accept'));
  // A waits for B only when B's announced code matched; otherwise it asks its own user too. Its
  // own request may show for a moment until the matching code confirms it.
  const ownAccept = A.getByTestId('pairing-accept');
  if (await ownAccept.isVisible()) await click(A, ownAccept, 2000).catch(async (e) => {
    if (await ownAccept.isVisible()) throw e;
  });

  // Both trust each other, A shows B placed at the right and connected, B shows A as connected.
  // The chain shares one budget, a guard against a hang only; the time it took is reported.
  const left = () => Math.max(1, 60000 - (Date.now() - started));
  await until('trust on both sides', async () => (await trusted(A)).includes('Bravo') && (await trusted(B)).includes('Alpha'), left());
  const slot = A.locator('[data-testid="side-right"] [data-testid="slot-card"]');
  await A.locator('[data-testid="side-right"] [data-testid="slot-card"].connected').filter({ hasText: 'Bravo' }).waitFor({ timeout: left() });
  await B.getByTestId('connected-peer').filter({ hasText: 'Alpha' }).waitFor({ timeout: left() });
  console.log(`paired and connected ${Date.now() - started} ms after Accept`);
  await A.getByTestId('toast').filter({ hasText: 'Bravo' }).count();

  // A rename on B is announced at once, but names B on A only once B proves it: with B's next
  // session (Take Control from Here, below). Until then every card of A names B by its record.
  await B.evaluate(async () => {
    const token = new URLSearchParams(location.hash.slice(1)).get('token');
    await fetch('./invoke/rename_device', { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify({ displayName: 'Bravo Two' }) });
  });
  await until('the new name announced', async () => (await query(A, 'scan_lan')).devices.some((d) => d.name === 'Bravo Two'), 30000);
  assert.deepEqual(await A.locator('[data-testid="side-right"] [data-testid="slot-name"]').allTextContents(), ['Bravo']);

  // A third host announces B's device id under a discovery id that sorts before B's, with a name
  // of its own.
  const sessionsOf = async (page) => (await query(page, 'transport_status'))?.sessions ?? [];
  const own = (await query(A, 'scan_lan')).devices.find((d) => d.name === 'Bravo Two');
  assert.ok(own?.deviceId && own?.deviceCode, `B's own announcement: ${JSON.stringify(own)}`);
  const spoofer = run(hosts[2], [announcerBin, 'Spoofed PC', own.deviceId, '999888777', '00'], {}, ['pipe', 'ignore', 'ignore']);
  const spoofed = await until('the spoofed announcement on A', async () => (await query(A, 'scan_lan')).devices.find((d) => d.name === 'Spoofed PC'), 15000);
  assert.equal(spoofed.deviceId, own.deviceId);
  assert.ok(spoofed.id < own.id);
  // A's page loads again with both in its first scan; B's code in the picker says it is shown.
  await A.reload();
  await click(A, A.getByTestId('add-card-left'));
  await A.getByTestId('candidate').filter({ hasText: own.deviceCode.match(/.{3}/g).join('-') }).waitFor({ timeout: 10000 });
  // Until the reloaded page has its sessions, the spoofer's entry is a candidate of its own; once
  // it knows B's session, only B's own announcement is listed.
  let names = [];
  await until('only B\'s own announcement in the picker', async () => {
    names = await A.getByTestId('candidate-name').allTextContents();
    return names.length === 1 && names[0] === 'Bravo';
  }, 10000).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(names)}`));
  await click(A, A.getByTestId('picker').getByTestId('close-x'));
  await A.getByTestId('picker').waitFor({ state: 'detached' });
  assert.deepEqual(await A.locator('[data-testid="side-right"] [data-testid="slot-name"]').allTextContents(), ['Bravo']);

  // B places A at its left and takes control of it: A shows B's own name as its controller.
  await click(B, B.getByTestId('add-card-left'));
  const alpha = B.getByTestId('candidate').filter({ hasText: 'Alpha' });
  await alpha.waitFor({ timeout: 10000 });
  await click(B, alpha.getByTestId('candidate-action'));
  await until('A in B\'s layout', async () => ((await query(B, 'sharing_status'))?.configuredDeviceIds ?? []).length === 1, 10000);
  await click(B, B.locator('[data-testid="side-left"] [data-testid="direct-control"]'));
  const receiver = A.getByTestId('receiver');
  await receiver.waitFor({ timeout: 10000 });
  assert.match(await receiver.textContent(), /From Bravo(?! Two)/);
  assert.equal(await A.getByTestId('controller-card').locator('.slot-name').textContent(), 'Bravo');

  // Take Control from Here ends B's session and dials B's own announcement first.
  const before = new Set((await sessionsOf(A)).map((s) => s.sessionId));
  await click(A, A.getByTestId('take-control'));
  const fresh = await until('a new session on A', async () => {
    const made = (await sessionsOf(A)).filter((s) => !before.has(s.sessionId));
    return made.length ? made.reduce((x, y) => (y.createdAtMillis < x.createdAtMillis ? y : x)) : null;
  }, 15000);
  assert.equal(fresh.discoveryId, own.id, `dialed ${fresh.discoveryId}, B announces ${own.id}, the spoofer ${spoofed.id}`);
  assert.equal(fresh.direction, 'outgoing');
  await until('A connected to B again', async () => (await sessionsOf(A)).some((s) => s.sessionId === fresh.sessionId && s.state === 'authenticated'), 15000);
  await A.locator('[data-testid="side-right"] [data-testid="slot-card"].connected').filter({ hasText: 'Bravo Two' }).waitFor({ timeout: 10000 });
  assert.deepEqual((await sessionsOf(A)).filter((s) => s.discoveryId === spoofed.id), [], 'A dialed the spoofer');
  // The spoofer leaves before the unplug, which is checked as before.
  const gone = new Promise((r) => spoofer.once('exit', r));
  spoofer.stdin.end('quit\n');
  await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);

  // Unplugging asks first; confirming removes the trust on both sides and nothing reconnects.
  await click(A, slot.getByTestId('slot-unplug'));
  const dialog = A.getByTestId('unplug-confirm');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Bravo Two/);
  assert.equal(await slot.count(), 1, 'the slot stays until the user confirms');
  await click(A, dialog.getByTestId('dialog-confirm'));
  await until('trust removed on both sides', async () => (await trusted(A)).length === 0 && (await trusted(B)).length === 0, 10000);
  await B.getByTestId('toast').filter({ hasText: 'Alpha' }).waitFor({ timeout: 5000 });
  // B's card for A leaves B's layout with the pairing.
  await B.locator('[data-testid="slot-card"]').first().waitFor({ state: 'detached', timeout: 5000 });
  const live = async (page) => ((await query(page, 'transport_status'))?.sessions ?? []).filter((s) => ['connecting', 'authenticating', 'authenticated'].includes(s.state)).length;
  await until('no session left', async () => (await live(A)) === 0 && (await live(B)) === 0, 10000);
  await new Promise((r) => setTimeout(r, 4000));
  assert.equal(await live(A), 0, 'A reconnected');
  assert.equal(await live(B), 0, 'B reconnected');
  assert.equal(await A.locator('[data-testid="slot-card"]').count(), 0);
  assert.deepEqual([...pa.problems, ...pb.problems], []);
});

test('placed computers reconnect by themselves after a Force Quit and a restart; a deliberate Disconnect stays', { timeout: 200000 }, async (t) => {
  t.after(() => (state.keep = state.keep || t.passed === false));
  const A = pa.page;
  const B = pb.page;
  const slotOf = (page, side) => page.locator(`[data-testid="side-${side}"] [data-testid="slot-card"]`);
  const connected = (page, side) => page.locator(`[data-testid="side-${side}"] [data-testid="slot-card"].connected`);
  const sessionsOf = async (page) => (await query(page, 'transport_status'))?.sessions ?? [];
  const idOf = async (page) => (await query(page, 'device_identity'))?.deviceId;
  const authedWith = async (page, deviceId) => (await sessionsOf(page)).some((s) => s.state === 'authenticated' && s.remoteDeviceId === deviceId);
  const live = async (page) => (await sessionsOf(page)).filter((s) => ['connecting', 'authenticating', 'authenticated'].includes(s.state)).length;
  const [idA, idB] = [await idOf(A), await idOf(B)];

  // Paired again and placed on both sides: B at A's right, A at B's left.
  await click(A, A.getByTestId('add-card-right'));
  const bravo = A.getByTestId('candidate').filter({ hasText: 'Bravo Two' });
  await bravo.waitFor({ timeout: 15000 });
  await click(A, bravo.getByTestId('candidate-action'));
  await click(B, B.getByTestId('pairing-accept'));
  const ownAccept = A.getByTestId('pairing-accept');
  if (await ownAccept.isVisible()) await click(A, ownAccept, 2000).catch(async (e) => {
    if (await ownAccept.isVisible()) throw e;
  });
  await connected(A, 'right').waitFor({ timeout: 20000 });
  // B keeps the side it placed A at before, for A's session once it authenticates.
  await until('A placed on B', async () => (await connected(B, 'left').count()) > 0 || ((await authedWith(B, idA)) && (await B.getByTestId('add-card-left').isVisible())), 15000);
  await new Promise((r) => setTimeout(r, 1000));
  if ((await connected(B, 'left').count()) === 0) {
    await click(B, B.getByTestId('add-card-left'));
    const alpha = B.getByTestId('candidate').filter({ hasText: 'Alpha' });
    await alpha.waitFor({ timeout: 10000 });
    await click(B, alpha.getByTestId('candidate-action'));
  }
  await connected(B, 'left').waitFor({ timeout: 15000 });

  // B's window is closed and Force Quit chosen in the exit dialog.
  const ended = new Promise((r) => b.child.once('exit', (code, signal) => r({ code, signal })));
  await B.evaluate(async () => {
    const token = new URLSearchParams(location.hash.slice(1)).get('token');
    await fetch('./test/shell-event/window-close-requested', { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: 'null' });
  });
  const dialog = B.getByTestId('close-dialog');
  await dialog.waitFor({ timeout: 10000 });
  await click(B, dialog.getByTestId('dialog-confirm'));
  assert.deepEqual(await ended, { code: 0, signal: null }, b.stderr().slice(-2000));
  // B stays away until A's core has given up dialing it, so the pages' reconnection must do it.
  await until('A giving up on B', async () => !(await sessionsOf(A)).some((s) => s.remoteDeviceId === idB && ['connecting', 'authenticating', 'authenticated'].includes(s.state)), 60000);

  // B starts again with the same data and its page with the same storage; without a click both
  // are connected again and show it.
  const restarted = Date.now();
  b = await startHost(hosts[1], 'Bravo', 670, b);
  await B.goto(`${b.url}/#token=${b.token}`);
  await B.reload(); // a new token in the fragment alone does not load the page again
  await B.getByTestId('host-name').filter({ hasText: 'Bravo Two' }).waitFor({ timeout: 15000 });
  await until('both authenticated again', async () => (await authedWith(A, idB)) && (await authedWith(B, idA)), 90000).catch(async (e) => {
    const blocked = (page) => page.evaluate(() => localStorage.getItem('danvelo_user_disconnected_devices'));
    throw new Error(`${e.message}\nA: ${JSON.stringify(await sessionsOf(A))} blocked ${await blocked(A)}\nB: ${JSON.stringify(await sessionsOf(B))} blocked ${await blocked(B)}`);
  });
  console.log(`reconnected ${Date.now() - restarted} ms after B was started again`);
  await connected(A, 'right').waitFor({ timeout: 10000 });
  await connected(B, 'left').waitFor({ timeout: 10000 });

  // A deliberate Disconnect on the controlled computer ends the session for good on both sides.
  await click(B, slotOf(B, 'left').getByTestId('direct-control'));
  await A.getByTestId('receiver').waitFor({ timeout: 10000 });
  await click(A, A.getByTestId('receiver-disconnect'));
  await until('no session left', async () => (await live(A)) === 0 && (await live(B)) === 0, 15000);
  await new Promise((r) => setTimeout(r, 8000));
  assert.equal(await live(A), 0, 'A reconnected');
  assert.equal(await live(B), 0, 'B reconnected');
  // Both cards say so from their core's record, the controller's too: the other computer is up
  // (B's page is in Chinese).
  const saysDisconnected = async (page, side, what) => {
    const card = slotOf(page, side);
    await card.getByTestId('slot-status').filter({ hasText: /Disconnected|已断开/ }).waitFor({ timeout: 10000 }).catch(async (e) => {
      const scan = (await query(page, 'scan_lan')).devices.map((d) => `${d.id} ${d.deviceId} ${d.name}`);
      const kept = (await query(page, 'placements_status')).disconnected;
      throw new Error(`${what}: ${await card.textContent()}; the core's scan: ${JSON.stringify(scan)}, its disconnects: ${JSON.stringify(kept)} (${e.message})`);
    });
    assert.equal(await card.getByTestId('slot-connect').count(), 1, `${what}: Flash Connect offered`);
  };
  await saysDisconnected(A, 'right', 'the disconnecting side');
  await saysDisconnected(B, 'left', 'the other side');

  // It stays so when B starts again under a new discovery id; A's card still holds the old one,
  // and its Connect finds B under the new announcement.
  const stopped = new Promise((r) => b.child.once('exit', (code, signal) => r({ code, signal })));
  b.child.kill('SIGTERM');
  assert.deepEqual(await stopped, { code: 0, signal: null }, b.stderr().slice(-2000));
  const oldIds = new Set((await query(A, 'scan_lan')).devices.filter((d) => d.deviceId === idB).map((d) => d.id));
  b = await startHost(hosts[1], 'Bravo', 670, b);
  await B.goto(`${b.url}/#token=${b.token}`);
  await B.reload();
  await B.getByTestId('host-name').filter({ hasText: 'Bravo Two' }).waitFor({ timeout: 15000 });
  await until('B\'s new announcement on A', async () => (await query(A, 'scan_lan')).devices.some((d) => d.deviceId === idB && !oldIds.has(d.id)), 15000);
  await until('A on B\'s scan', async () => (await query(B, 'scan_lan')).devices.some((d) => d.deviceId === idA), 15000);
  await new Promise((r) => setTimeout(r, 6000));
  assert.equal(await live(A), 0, 'A reconnected after B started again');
  assert.equal(await live(B), 0, 'B reconnected after it started again');
  await saysDisconnected(A, 'right', 'the disconnecting side, the other started again');
  await saysDisconnected(B, 'left', 'the other side, started again');
  await click(A, slotOf(A, 'right').getByTestId('slot-connect'));
  await until('connected by hand', async () => (await authedWith(A, idB)) && (await authedWith(B, idA)), 20000);
  await connected(A, 'right').waitFor({ timeout: 10000 });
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
