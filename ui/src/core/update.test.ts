import { describe, expect, it } from 'vitest';
import { applyDownloadEvent, barWidth, installerTookOver, isNoUpdateMessage, NO_PROGRESS, progressText } from './update';

describe('update messages', () => {
  it('counts "no release for this platform" and similar as no update', () => {
    for (const m of ['Could not find a release for your platform', 'Already up to date', 'You have the LATEST', 'no fallback platforms'])
      expect(isNoUpdateMessage(m), m).toBe(true);
    expect(isNoUpdateMessage('signature verification failed')).toBe(false);
  });

  it('counts a closed channel or an empty message as the installer taking over', () => {
    for (const m of ['', 'channel closed', 'IPC failure', 'connection reset', 'closed']) expect(installerTookOver(m), m).toBe(true);
    expect(installerTookOver('signature key id does not match')).toBe(false);
  });
});

describe('download progress', () => {
  it('adds chunks to the announced total, rounds and caps the percentage', () => {
    let p = applyDownloadEvent(NO_PROGRESS, { event: 'Started', contentLength: 2097152 });
    p = applyDownloadEvent(p, { event: 'Progress', chunkLength: 524288 });
    expect(p).toEqual({ downloaded: 524288, total: 2097152, percentage: 25 });
    expect(progressText(p)).toBe('0.5MB / 2.0MB (25%)');
    p = applyDownloadEvent(p, { event: 'Progress', chunkLength: 4000000 });
    expect(p.percentage).toBe(100);
    expect(applyDownloadEvent(p, { event: 'Started', contentLength: null })).toEqual({ downloaded: 0, total: 0, percentage: 0 });
  });

  it('shows the percentage alone while the total is unknown, the bar at least 2%', () => {
    let p = applyDownloadEvent(NO_PROGRESS, { event: 'Started' });
    p = applyDownloadEvent(p, { event: 'Progress', chunkLength: 10 });
    expect(p.percentage).toBe(0);
    expect(progressText(p)).toBe('0%');
    expect(barWidth(p)).toBe(2);
    p = applyDownloadEvent(p, { event: 'Finished' });
    expect(p.percentage).toBe(100);
    expect(barWidth(p)).toBe(100);
  });
});
