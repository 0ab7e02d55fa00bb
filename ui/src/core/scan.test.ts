import { describe, expect, it } from 'vitest';
import { isLateScanReport, LATE_SCAN_WINDOW_MS, sameScanReport, type ScanReport } from './scan';

const base = (): ScanReport => ({
  devices: [
    { id: 'd1', name: 'pc', address: '10.0.0.2', addresses: ['10.0.0.2', 'fe80::1'], platform: 'linux', pairingReady: true, paired: false, allowFlash: true, lastSeenMillis: 1 },
  ],
  scannedAtMillis: 100,
  discoveryReady: true,
  lastError: null,
  ignoredAnnouncements: 0,
});

describe('scan report de-duplication', () => {
  it('drops a report whose only changes are times and counters', () => {
    const next = base();
    next.scannedAtMillis = 200;
    next.devices[0].lastSeenMillis = 50;
    next.ignoredAnnouncements = 3;
    expect(sameScanReport(base(), next)).toBe(true);
    expect(sameScanReport(null, next)).toBe(false);
  });

  it('treats a missing and a null optional field alike', () => {
    const a = base();
    const b = base();
    b.devices[0].deviceCode = null;
    b.devices[0].deviceId = undefined;
    expect(sameScanReport(a, b)).toBe(true);
  });

  it('keeps a report that changes what the views show', () => {
    const changes: ((r: ScanReport) => void)[] = [
      (r) => (r.discoveryReady = false),
      (r) => (r.lastError = 'ERR_DISCOVERY'),
      (r) => r.devices.push({ id: 'd2', name: 'x', address: 'y' }),
      (r) => (r.devices[0].name = 'other'),
      (r) => (r.devices[0].addresses = ['10.0.0.2']),
      (r) => (r.devices[0].paired = true),
      (r) => (r.devices[0].allowFlash = false),
      (r) => (r.devices[0].deviceCode = '123456789'),
      (r) => (r.devices[0].deviceId = 'dev'),
      (r) => (r.devices[0].platform = 'windows'),
    ];
    for (const change of changes) {
      const next = base();
      change(next);
      expect(sameScanReport(base(), next), String(change)).toBe(false);
    }
  });

  it('drops a report made before the shown one, unless the clock was set back', () => {
    const at = (ms: number) => ({ ...base(), scannedAtMillis: ms });
    const cases: [number, boolean][] = [
      [99, true], // an answer that arrived after a newer event
      [100, false],
      [101, false],
      [100 - LATE_SCAN_WINDOW_MS, false], // the clock went back
    ];
    for (const [ms, late] of cases) expect(isLateScanReport(at(100), at(ms)), String(ms)).toBe(late);
    expect(isLateScanReport(null, at(1))).toBe(false);
  });
});
