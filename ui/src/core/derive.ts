// Values several views derive from the core's status records.
import type { DeviceIdentitySummary, PairingStatus, RuntimeStatus, SharingStatus, TransportStatus } from './commands';
import { fill } from '../i18n';
import type { Table } from '../i18n/en';

export type Platform = 'macos' | 'linux' | 'windows';

export function platformOf(runtimePlatform: string | undefined, userAgent: string): Platform {
  const p = (runtimePlatform ?? userAgent).toLowerCase();
  if (p.includes('mac')) return 'macos';
  if (p.includes('linux')) return 'linux';
  return 'windows';
}

export function localDeviceName(
  identity: DeviceIdentitySummary | null,
  runtime: RuntimeStatus | null,
  cachedName: string | null,
  platform: Platform,
): string {
  return (
    identity?.displayName ||
    runtime?.deviceName ||
    cachedName ||
    (platform === 'macos' ? 'Mac' : platform === 'linux' ? 'Linux' : 'Windows')
  );
}

const PAIRING_BUSY = new Set(['connecting', 'awaiting_confirmation', 'local_confirmed']);

export function pendingPairingSessions(pairing: PairingStatus | null) {
  return (pairing?.sessions ?? []).filter((s) => PAIRING_BUSY.has(s.state));
}

// Whether closing the window would interrupt something: a computer connected (a control session
// under way counts) or a pairing open. A placed computer that is not connected is nothing to lose.
export function busyOperating(pairing: PairingStatus | null, sharing: SharingStatus | null, transport: TransportStatus | null): boolean {
  if (pendingPairingSessions(pairing).length > 0) return true;
  if (sharing?.active) return true;
  return (transport?.sessions ?? []).some((s) => s.state === 'authenticated');
}

// The notice that another program holds the pairing port, in the page's language; null while
// pairing is available or unavailable for another reason.
export function pairingPortNotice(pairing: PairingStatus | null, t: Table): string | null {
  const port = pairing?.listenerPortInUse;
  if (!pairing || pairing.listenerReady || !Number.isInteger(port) || (port as number) <= 0 || (port as number) >= 65536) return null;
  return fill(t.matrix.pairingPortInUse, { port: port as number });
}

// The scale of the home view's stage (712 x 424) within its area: it grows with the window up to
// 2.5 times, so a large or maximised window is filled, not left with the stage in its middle third.
export const MAX_STAGE_SCALE = 2.5;
export function stageScale(width: number, height: number): number {
  const raw = Math.min((width - 100) / 712, (height - 96) / 424);
  const clamped = Math.min(MAX_STAGE_SCALE, Math.max(1, raw));
  return Math.round(clamped * 100) / 100;
}

// The notice that another program holds this computer's ports, in the page's language; null
// while none is held.
export function portInUseNotice(transport: TransportStatus | null, t: Table): string | null {
  const ports = (transport?.portsInUse ?? []).filter((p) => Number.isInteger(p) && p > 0 && p < 65536);
  if (ports.length === 0) return null;
  return fill(ports.length === 1 ? t.matrix.portInUse : t.matrix.portsInUse, { ports: ports.join(', ') });
}

// The sharing, pairing or placements status to keep when `next` arrives: the core answers commands
// on several workers and emits events besides, so an older snapshot can arrive after a newer one;
// the one the core read last wins whatever the order. A status without a revision (the page's
// placeholder) always does.
export function newerStatus<T extends { statusRevision?: number }>(held: T | null, next: T): T {
  if (!held || held.statusRevision === undefined || next.statusRevision === undefined) return next;
  return next.statusRevision >= held.statusRevision ? next : held;
}
