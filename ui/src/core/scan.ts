// Scan-report de-duplication: a report that changes nothing the views show is dropped.
export interface ScanDevice {
  id: string;
  name: string;
  address: string;
  addresses?: string[];
  platform?: string | null;
  pairingReady?: boolean;
  paired?: boolean;
  allowFlash?: boolean | null;
  deviceCode?: string | null;
  deviceId?: string | null;
  [k: string]: unknown;
}

export interface ScanReport {
  devices: ScanDevice[];
  scannedAtMillis: number;
  discoveryReady: boolean;
  lastError: string | null;
  ignoredAnnouncements: number;
}

// A missing optional field and a null one are the same.
const opt = (v: unknown) => (v === undefined ? null : v);

function sameDevice(a: ScanDevice, b: ScanDevice): boolean {
  return (
    a.id === b.id &&
    a.name === b.name &&
    a.address === b.address &&
    opt(a.platform) === opt(b.platform) &&
    opt(a.pairingReady) === opt(b.pairingReady) &&
    opt(a.paired) === opt(b.paired) &&
    (a.addresses ?? []).join('|') === (b.addresses ?? []).join('|') &&
    opt(a.allowFlash) === opt(b.allowFlash) &&
    opt(a.deviceCode) === opt(b.deviceCode) &&
    opt(a.deviceId) === opt(b.deviceId)
  );
}

export function sameScanReport(current: ScanReport | null, next: ScanReport): boolean {
  if (!current) return false;
  if (current.discoveryReady !== next.discoveryReady) return false;
  if (opt(current.lastError) !== opt(next.lastError)) return false;
  const a = current.devices ?? [];
  const b = next.devices ?? [];
  if (a.length !== b.length) return false;
  return a.every((d, i) => sameDevice(d, b[i]));
}

// How much older than the shown report an arriving one may be and still count as a late answer
// (a larger gap means the clock was set back, and the arriving report is taken).
export const LATE_SCAN_WINDOW_MS = 60_000;

// A report made before the one shown (an answer that arrived after a newer event) is dropped.
export function isLateScanReport(current: ScanReport | null, next: ScanReport): boolean {
  if (!current) return false;
  const older = current.scannedAtMillis - next.scannedAtMillis;
  return older > 0 && older < LATE_SCAN_WINDOW_MS;
}
