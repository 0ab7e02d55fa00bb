// Update-check and install outcomes, and the download progress shown while installing.

// Failure texts that mean "no update for this build", not an error.
export function isNoUpdateMessage(message: string): boolean {
  const m = message.toLowerCase();
  return ['up to date', 'latest', 'fallback platforms', 'could not find a release for your platform'].some((s) => m.includes(s));
}

// Failure texts that mean the installer has taken over the process.
export function installerTookOver(message: string): boolean {
  const m = message.toLowerCase();
  return m === '' || ['channel closed', 'ipc', 'connection', 'closed'].some((s) => m.includes(s));
}

export type DownloadEvent =
  | { event: 'Started'; contentLength?: number | null }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

export interface Progress {
  downloaded: number;
  total: number;
  percentage: number;
}

export const NO_PROGRESS: Progress = { downloaded: 0, total: 0, percentage: 0 };

export function applyDownloadEvent(p: Progress, e: DownloadEvent): Progress {
  switch (e.event) {
    case 'Started':
      return { downloaded: 0, total: e.contentLength ?? 0, percentage: 0 };
    case 'Progress': {
      const downloaded = p.downloaded + e.chunkLength;
      const percentage = p.total > 0 ? Math.min(100, Math.round((downloaded / p.total) * 100)) : 0;
      return { ...p, downloaded, percentage };
    }
    case 'Finished':
      return { ...p, percentage: 100 };
  }
}

const mb = (bytes: number) => `${(bytes / 1048576).toFixed(1)}MB`;

// "1.5MB / 10.0MB (15%)" with a known total, else "15%".
export function progressText(p: Progress): string {
  return p.total > 0 ? `${mb(p.downloaded)} / ${mb(p.total)} (${p.percentage}%)` : `${p.percentage}%`;
}

export function barWidth(p: Progress): number {
  return Math.min(100, Math.max(2, p.percentage));
}
