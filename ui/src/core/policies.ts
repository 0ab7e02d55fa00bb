// Ending everything before the program quits: remote control, the layout, every open session.
// The reconnection block list of the connection policies joins here when they arrive.
import { api, type SharingStatus, type TransportStatus } from './commands';
import { logger } from './logger';

let running: Promise<void> | null = null;

export function terminateAllActiveSessions(apply: {
  sharing: (s: SharingStatus) => void;
  transport: (t: TransportStatus) => void;
  currentTransport: () => TransportStatus | null;
}): Promise<void> {
  if (running) return Promise.resolve();
  running = (async () => {
    try {
      apply.sharing(await api.stopRemoteControl());
    } catch (e) {
      logger.warn({ module: 'policies', method: 'terminateAll', message: `stop_remote_control failed: ${String(e)}` });
    }
    await api.configureLayout({ revision: 0, placements: [] }).catch(() => undefined);
    let status: TransportStatus | null = null;
    try {
      status = await api.transportStatus();
    } catch {
      status = apply.currentTransport();
    }
    for (const s of status?.sessions ?? []) {
      if (s.state === 'closed') continue;
      await api.disconnectTransport(s.sessionId).catch(() => undefined);
    }
    apply.transport(await api.transportStatus());
  })().finally(() => {
    running = null;
  });
  return running;
}
