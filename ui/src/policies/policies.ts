// The connection behaviour that lives in the page: confirming the user's own pairings, connecting
// a freshly paired computer, reconnecting placed trusted computers, and respecting the user's
// disconnects. Each policy is a pure step over (state, inputs, now) that says what to do; the
// hook in usePolicies.ts runs the commands and the timers.
import type { PairingSession, PairingStatus, TransportStatus } from '../core/commands';
import type { ScanDevice, ScanReport } from '../core/scan';
import type { Table } from '../i18n/en';
import { fill } from '../i18n';
import type { Side } from '../home/slots';

export const AUTO_CONNECT_RETRY_DELAYS_MS = [0, 1000, 3000];
export const MAX_TRUSTED_AUTO_CONNECT_ATTEMPTS = 3;
export const MIN_SCAN_ANIMATION_MS = 1500;
export const SCAN_POLL_MS = 5000;
export const PAIRING_TARGET_GRACE_MS = 5000;
export const PAIRING_TARGET_LIMIT_MS = 45000;
export const USER_DISCONNECTED_KEY = 'danvelo_user_disconnected_devices';

export const keyOf = (v: string | null | undefined): string | null => {
  const k = (v ?? '').trim().toLowerCase();
  return k === '' ? null : k;
};
export const keysOf = (...vs: (string | null | undefined)[]) => vs.map(keyOf).filter((k): k is string => k !== null);
export const isBlocked = (blocked: ReadonlySet<string>, ...vs: (string | null | undefined)[]) => keysOf(...vs).some((k) => blocked.has(k));

export function loadBlocked(raw: string | null): Set<string> {
  try {
    const v = JSON.parse(raw ?? '[]');
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

const isControlled = (t: TransportStatus | null) =>
  (t?.sessions ?? []).some((s) => s.direction === 'incoming' && s.state === 'authenticated');

// Host and port of "host:port", "[v6]:port" or a bare host; the port split at the last ':'.
export function splitHostPort(address: string): { host: string; port: string | null } {
  const a = address.trim();
  if (a.startsWith('[')) {
    const end = a.indexOf(']');
    if (end > 0) {
      const rest = a.slice(end + 1);
      return { host: a.slice(1, end), port: rest.startsWith(':') ? rest.slice(1) : null };
    }
  }
  const colons = (a.match(/:/g) ?? []).length;
  if (colons === 1) {
    const i = a.lastIndexOf(':');
    return { host: a.slice(0, i), port: a.slice(i + 1) };
  }
  return { host: a, port: null }; // no port, or a bare IPv6 address
}

// ---- Automatic confirmation -------------------------------------------------------------------

// Outgoing pairings are confirmed without asking only when the peer's device code is the code
// this user typed or the one the picked device announced; anything else is left to the user.
export function autoConfirmStep(
  confirmed: ReadonlySet<string>,
  pairing: PairingStatus | null,
  expectedCodes: ReadonlyMap<string, string>,
): { confirm: string[]; confirmed: Set<string> } {
  const next = new Set(confirmed);
  const confirm: string[] = [];
  for (const s of pairing?.sessions ?? []) {
    if (s.direction !== 'outgoing' || s.state !== 'awaiting_confirmation' || next.has(s.sessionId)) continue;
    const expected = s.discoveryId ? expectedCodes.get(s.discoveryId) : undefined;
    const remote = typeof s.remoteDeviceCode === 'string' ? s.remoteDeviceCode.replace(/\D/g, '') : '';
    if (!expected || remote.length !== 9 || remote !== expected) continue;
    next.add(s.sessionId);
    confirm.push(s.sessionId);
  }
  return { confirm, confirmed: next };
}

// Outgoing pairings that wait for this user's decision (no matching code).
export function outgoingAwaitingUser(pairing: PairingStatus | null, confirmed: ReadonlySet<string>): PairingSession[] {
  return (pairing?.sessions ?? []).filter((s) => s.direction === 'outgoing' && s.state === 'awaiting_confirmation' && !confirmed.has(s.sessionId));
}

// ---- Connect after pairing --------------------------------------------------------------------

export interface AutoConnectState {
  attempts: Record<string, number>; // pairing session id -> connects started
  sessionFor: Record<string, string>; // pairing session id -> transport session it produced
  pending: { pairingSessionId: string; attempt: number; dueAt: number } | null;
  inFlight: string | null;
}
export const initialAutoConnect = (): AutoConnectState => ({ attempts: {}, sessionFor: {}, pending: null, inFlight: null });

const LIVE = new Set(['connecting', 'authenticating', 'authenticated']);
const DELIBERATE_ENDS = new Set(['user_disconnect', 'remote_user_disconnect']);

export interface AutoConnectResult {
  state: AutoConnectState;
  connect: { pairingSessionId: string; discoveryId: string } | null;
  wakeAt: number | null;
}

// A pending attempt keeps its due time while the inputs only repeat (the transport status
// arrives every second; restarting the delay on each would never let the 3000 ms one fire).
export function autoConnectStep(
  st: AutoConnectState,
  pairing: PairingStatus | null,
  transport: TransportStatus | null,
  blocked: ReadonlySet<string>,
  now: number,
): AutoConnectResult {
  const none = (state: AutoConnectState): AutoConnectResult => ({ state: { ...state, pending: null }, connect: null, wakeAt: null });
  if (st.inFlight) return { state: st, connect: null, wakeAt: null };
  if (isControlled(transport)) return none(st);
  const cand = (pairing?.sessions ?? []).find((s) => s.direction === 'outgoing' && s.state === 'paired' && !!s.discoveryId);
  if (!cand || !cand.discoveryId) return none(st);
  if (isBlocked(blocked, cand.remoteDeviceId, cand.discoveryId, cand.remoteName)) return none(st);
  const sessions = transport?.sessions ?? [];
  const id = cand.sessionId;
  if (cand.remoteDeviceId && sessions.some((s) => s.state === 'authenticated' && s.remoteDeviceId === cand.remoteDeviceId)) {
    return none({ ...st, attempts: { ...st.attempts, [id]: MAX_TRUSTED_AUTO_CONNECT_ATTEMPTS } });
  }
  let state = st;
  const recorded = st.sessionFor[id];
  if (recorded) {
    if (sessions.some((s) => s.sessionId === recorded && LIVE.has(s.state))) return none(st);
    // Ended on purpose on either side: nothing dials it again until a user asks.
    if (sessions.some((s) => s.sessionId === recorded && DELIBERATE_ENDS.has(String(s.closeReason ?? ''))))
      return none({ ...st, attempts: { ...st.attempts, [id]: MAX_TRUSTED_AUTO_CONNECT_ATTEMPTS } });
    const { [id]: _, ...rest } = st.sessionFor;
    state = { ...st, sessionFor: rest };
  }
  const n = state.attempts[id] ?? 0;
  if (n >= AUTO_CONNECT_RETRY_DELAYS_MS.length) return none(state);
  const pending =
    state.pending && state.pending.pairingSessionId === id && state.pending.attempt === n
      ? state.pending
      : { pairingSessionId: id, attempt: n, dueAt: now + AUTO_CONNECT_RETRY_DELAYS_MS[n] };
  if (now < pending.dueAt) return { state: { ...state, pending }, connect: null, wakeAt: pending.dueAt };
  return {
    state: { ...state, pending: null, inFlight: id, attempts: { ...state.attempts, [id]: n + 1 } },
    connect: { pairingSessionId: id, discoveryId: cand.discoveryId },
    wakeAt: null,
  };
}

// The connect ended: record the session it produced (success) or free the next attempt (failure).
export function autoConnectDone(st: AutoConnectState, pairingSessionId: string, producedSession: string | null): AutoConnectState {
  const sessionFor = producedSession ? { ...st.sessionFor, [pairingSessionId]: producedSession } : st.sessionFor;
  return { ...st, inFlight: null, sessionFor };
}

// The first new outgoing live session after a connect.
export function newOutgoingSession(before: ReadonlySet<string>, after: TransportStatus | null): string | null {
  const s = (after?.sessions ?? []).find((x) => x.direction === 'outgoing' && LIVE.has(x.state) && !before.has(x.sessionId));
  return s?.sessionId ?? null;
}

// ---- Placement after pairing ------------------------------------------------------------------

export interface PairingTarget {
  discoveryId: string;
  name: string;
  platform: string;
  direction: Side;
  createdAt: number;
}

export type TargetStep =
  | { kind: 'wait' }
  | { kind: 'place'; slotId: string; deviceId?: string }
  | { kind: 'fail'; session: PairingSession }
  | { kind: 'drop' };

export function pairingTargetStep(target: PairingTarget, pairing: PairingStatus | null, now: number): TargetStep {
  const session = (pairing?.sessions ?? []).find((s) => s.discoveryId === target.discoveryId);
  const trusted = session?.remoteDeviceId ? pairing?.trustedDevices.find((d) => d.deviceId === session.remoteDeviceId) : undefined;
  if (trusted || session?.state === 'paired') {
    return {
      kind: 'place',
      slotId: session?.sessionId || trusted?.deviceId || target.discoveryId,
      deviceId: trusted?.deviceId || session?.remoteDeviceId || undefined,
    };
  }
  if (session && ['rejected', 'failed', 'expired'].includes(session.state)) return { kind: 'fail', session };
  if (now - target.createdAt > PAIRING_TARGET_LIMIT_MS) return { kind: 'drop' };
  return { kind: 'wait' };
}

// ---- Pairing outcomes shown on both sides ---------------------------------------------------

const PAIRING_ACTIVE = new Set(['connecting', 'awaiting_confirmation', 'local_confirmed']);
const PAIRING_FAILED = new Set(['rejected', 'failed', 'expired']);

export interface PairingOutcomes {
  states: Map<string, string>; // session id -> last state seen
  paired: PairingSession[]; // sessions seen pairing that are now paired
  failed: PairingSession[]; // sessions seen pairing that ended without it
  revoked: { deviceId: string; displayName: string }[]; // trusted devices gone without a local delete
}

// What changed since the last pairing status: only a session seen while it was still pairing
// reports its end, so a page that loads after the fact shows nothing. A trusted device that
// disappears while this page did not delete it was forgotten by the peer's revocation.
export function pairingOutcomes(
  states: ReadonlyMap<string, string>,
  trusted: readonly { deviceId: string; displayName: string }[] | null,
  pairing: PairingStatus | null,
  locallyDeleted: ReadonlySet<string>,
): PairingOutcomes {
  const next = new Map<string, string>();
  const paired: PairingSession[] = [];
  const failed: PairingSession[] = [];
  for (const s of pairing?.sessions ?? []) {
    next.set(s.sessionId, s.state);
    const before = states.get(s.sessionId);
    if (!before || !PAIRING_ACTIVE.has(before)) continue;
    if (s.state === 'paired') paired.push(s);
    else if (PAIRING_FAILED.has(s.state)) failed.push(s);
  }
  const now = new Set((pairing?.trustedDevices ?? []).map((d) => d.deviceId));
  const revoked = pairing && trusted ? trusted.filter((d) => !now.has(d.deviceId) && !locallyDeleted.has(d.deviceId)) : [];
  return { states: next, paired, failed, revoked };
}

export function getPairingErrorMessage(session: PairingSession | null | undefined, t: Table): string {
  const e = t.pairingErrors;
  if (!session) return e.unknown;
  const code = session.errorCode;
  if (typeof code === 'string' && code in e) return fill(e[code as keyof typeof e], { reason: session.error ?? '' });
  const text = session.error ?? '';
  const rules: [string[], keyof typeof e][] = [
    [['不允许闪连'], 'flash_connect_disallowed'],
    [['配对码', 'PIN'], 'device_code_mismatch'],
    [['超时'], 'timeout'],
    [['过多'], 'busy'],
    [['拒绝'], 'peer_rejected'],
    [['取消', '关闭'], 'connection_closed'],
    [['本机'], 'self_identity'],
  ];
  for (const [subs, key] of rules) if (subs.some((s) => text.includes(s))) return e[key];
  return e.unknown;
}

// ---- Trusted records of announced devices ---------------------------------------------------

const sameName = (a?: string | null, b?: string | null) => !!a && !!b && a.trim().toLowerCase() === b.trim().toLowerCase();

export function trustedFor(d: ScanDevice, trusted: PairingStatus['trustedDevices']) {
  if (d.deviceId) return trusted.find((t) => t.deviceId === d.deviceId);
  return trusted.find((t) => sameName(t.displayName, d.name));
}

// ---- The user-disconnected set ----------------------------------------------------------------

// The set is the core's: it keeps this side's disconnects and the other side's (a session closed
// as remote_user_disconnect), and the page takes it whole (runtime.ts adoptBlocked).

// Keys a manual connect removes: the discovery id and what the scan report knows of the device.
export function manualConnectKeys(discoveryId: string, scan: ScanReport | null, trusted: PairingStatus['trustedDevices']): string[] {
  const d = scan?.devices.find((x) => x.id === discoveryId);
  if (!d) return keysOf(discoveryId);
  return keysOf(discoveryId, d.name, d.deviceId, trustedFor(d, trusted)?.deviceId);
}

// Keys of a disconnected session.
export function disconnectKeys(sessionId: string, transport: TransportStatus | null, scan: ScanReport | null): string[] {
  const s = transport?.sessions.find((x) => x.sessionId === sessionId);
  const d = s?.discoveryId ? scan?.devices.find((x) => x.id === s.discoveryId) : undefined;
  return keysOf(sessionId, s?.remoteDeviceId, s?.discoveryId, s?.remoteName, d?.deviceId, d?.name);
}

// ---- Scan polling -----------------------------------------------------------------------------

export const shouldPollScan = (scan: ScanReport | null) => !scan || (scan.devices ?? []).length === 0;
