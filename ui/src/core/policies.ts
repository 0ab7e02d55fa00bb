// Ending everything before the program quits: remote control, the layout, every open session.
// The layout is cleared with the layout queue's next revision (the core refuses revision 0), and
// every device touched is blocked from automatic reconnection.
import { api, type SharingStatus, type TransportStatus } from './commands';
import { logger } from './logger';

let running: Promise<void> | null = null;

export function terminateAllActiveSessions(apply: {
  sharing: (s: SharingStatus) => void;
  transport: (t: TransportStatus) => void;
  currentTransport: () => TransportStatus | null;
  nextLayoutRevision?: () => number;
  slotKeys?: () => string[];
  block?: (keys: string[]) => void;
}): Promise<void> {
  if (running) return Promise.resolve();
  running = (async () => {
    try {
      apply.sharing(await api.stopRemoteControl());
    } catch (e) {
      logger.warn({ module: 'policies', method: 'terminateAll', message: `stop_remote_control failed: ${String(e)}` });
    }
    const revision = apply.nextLayoutRevision?.() ?? 1;
    await api.configureLayout({ revision, placements: [] }).catch(() => undefined);
    let status: TransportStatus | null = null;
    try {
      status = await api.transportStatus();
    } catch {
      status = apply.currentTransport();
    }
    const keys: string[] = [];
    for (const s of status?.sessions ?? []) {
      for (const k of [s.remoteDeviceId, s.discoveryId, s.remoteName]) if (k && k.trim()) keys.push(k.trim().toLowerCase());
      if (s.state === 'closed') continue;
      await api.disconnectTransport(s.sessionId).catch(() => undefined);
    }
    apply.block?.([...keys, ...(apply.slotKeys?.() ?? [])]);
    apply.transport(await api.transportStatus());
  })().finally(() => {
    running = null;
  });
  return running;
}
