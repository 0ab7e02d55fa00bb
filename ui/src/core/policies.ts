// Ending everything before the program quits: remote control and the layout. The layout is
// cleared with the layout queue's next revision (the core refuses revision 0). The sessions are
// left to the program's exit, which closes them as an application shutdown: quitting is not the
// user's wish to disconnect, so the peers keep retrying, nothing is added to the user-disconnected
// set, and placed computers reconnect once both run again.
import { api, type SharingStatus, type TransportStatus } from './commands';
import { logger } from './logger';

let running: Promise<void> | null = null;

export function terminateAllActiveSessions(apply: {
  sharing: (s: SharingStatus) => void;
  transport: (t: TransportStatus) => void;
  nextLayoutRevision?: () => number;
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
    apply.transport(await api.transportStatus());
  })().finally(() => {
    running = null;
  });
  return running;
}
