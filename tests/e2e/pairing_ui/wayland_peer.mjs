// A computer in a Wayland session, seen from the other: B's test host runs with WAYLAND_DISPLAY
// set, so its control hello says it can neither capture nor inject. Once the two are paired and B
// is placed on A, A's card for B says so in A's language, offers no Direct Control, and A's layout
// leaves B's edge out; B's own page shows the Wayland notice and offers no Direct Control either.
// Run inside scripts/netns --hosts 2 (DANVELO_TESTHOST names the test host).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { finish, hosts, openPage, query, skip, startHost, state, until } from './hosts.mjs';

if (hosts.length < 2) skip('run me inside scripts/netns --hosts 2');

let a, b, pa, pb;

before(async () => {
  [a, b] = await Promise.all([startHost(hosts[0], 'Alpha', 690), startHost(hosts[1], 'Laptop', 710, null, { WAYLAND_DISPLAY: 'wayland-0' })]);
  [pa, pb] = await Promise.all([openPage(a, 'en'), openPage(b, 'zh')]);
});

after(async () => {
  for (const p of [pa, pb]) await p?.browser.close().catch(() => undefined);
  await finish([a, b]);
});

// A command of the page's own core with arguments (not a user step).
const invoke = (page, name, args) =>
  page.evaluate(
    async ([n, body]) => {
      const token = new URLSearchParams(location.hash.slice(1)).get('token');
      const r = await fetch(`./invoke/${n}`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify(body) });
      return r.json().catch(() => null);
    },
    [name, args],
  );

test('a Wayland computer keeps its card on the other computer, without an edge or Direct Control', { timeout: 120000 }, async (t) => {
  t.after(() => (state.keep = t.passed === false));
  const A = pa.page;
  const B = pb.page;
  await B.getByTestId('wayland-notice').waitFor({ timeout: 15000 });
  // Paired through the cores, confirmed on both sides; then placed on A's right.
  const laptop = await until('B announced to A', async () => (await query(A, 'scan_lan'))?.devices?.find((d) => d.name === 'Laptop'), 20000);
  await invoke(A, 'start_pairing', { discoveryId: laptop.id, pairingCode: null });
  const confirmed = new Set();
  await until('trust on both sides', async () => {
    for (const page of [A, B])
      for (const s of (await query(page, 'pairing_status'))?.sessions ?? [])
        if (s.state === 'awaiting_confirmation' && !confirmed.has(s.sessionId)) {
          confirmed.add(s.sessionId);
          await invoke(page, 'confirm_pairing', { sessionId: s.sessionId });
        }
    const trusted = async (page) => ((await query(page, 'pairing_status'))?.trustedDevices ?? []).length === 1;
    return (await trusted(A)) && (await trusted(B));
  }, 30000);
  await A.getByTestId('add-card-right').click();
  await A.getByTestId('candidate').filter({ hasText: 'Laptop' }).getByTestId('candidate-action').click();
  const status = A.locator('[data-testid="side-right"] [data-testid="slot-status"]');
  await status.filter({ hasText: 'Laptop runs a Wayland session: it can share files and the clipboard, not the mouse' }).waitFor({ timeout: 20000 });
  assert.equal(await A.locator('[data-testid="side-right"] [data-testid="direct-control"]').count(), 0);
  // A's layout leaves B's edge out: nothing is configured, and the edge is not armed toward it.
  let sharing = null;
  await until('B\'s edge off on A', async () => {
    sharing = await query(A, 'sharing_status');
    return sharing?.layoutRevision > 0 && (sharing.configuredDeviceIds ?? []).length === 0;
  }, 10000).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(sharing)}`));
  assert.equal(sharing.edgeArmed, false);
  // B, the Wayland computer, places A and is offered no Direct Control on it.
  await B.getByTestId('add-card-left').click();
  await B.getByTestId('candidate').filter({ hasText: 'Alpha' }).getByTestId('candidate-action').click();
  await B.locator('[data-testid="side-left"] [data-testid="slot-card"].connected').waitFor({ timeout: 20000 });
  assert.equal(await B.locator('[data-testid="side-left"] [data-testid="direct-control"]').count(), 0);
  assert.deepEqual([...pa.problems, ...pb.problems], []);
});
