import { afterEach, describe, expect, it } from 'vitest';
import { setTransportForTest, type Transport } from '../bridge';
import { terminateAllActiveSessions } from '../core/policies';
import { LayoutQueue } from '../home/layout';

const status = (sessions: unknown[]) => ({ endpointReady: true, endpointError: null, udpPort: 24816, sessions });
const sharing = { phase: 'local', revision: 0, active: false, edgeArmed: false, lastError: null, layoutRevision: 0 };

afterEach(() => setTransportForTest(null));

describe('terminate all', () => {
  it('stops remote control, clears the layout with the next revision, leaves the sessions to the exit, and ignores a second call', async () => {
    const calls: [string, Record<string, unknown>][] = [];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const sessions = [{ sessionId: 's1', state: 'authenticated', direction: 'outgoing', remoteDeviceId: 'KV-1', discoveryId: 'd1', remoteName: 'Laptop' }];
    const fake: Transport = {
      async invoke(name, args) {
        calls.push([name, args]);
        if (name === 'stop_remote_control') {
          await held;
          return sharing;
        }
        if (name === 'transport_status') return status(sessions);
        if (name === 'configure_sharing_layout') throw 'ERR_LAYOUT_REVISION_OUTDATED';
        return null;
      },
      on: () => () => {},
    };
    setTransportForTest(fake);
    const queue = new LayoutQueue(async () => ({ ...sharing, layoutRevision: 0 }), () => {});
    queue.observe({ ...sharing, layoutRevision: 12 });
    const applied: unknown[] = [];
    const apply = {
      sharing: () => {},
      transport: (t: unknown) => applied.push(t),
      nextLayoutRevision: () => queue.nextRevision(),
    };
    const first = terminateAllActiveSessions(apply);
    await terminateAllActiveSessions(apply); // re-entry: returns at once
    expect(calls.map((c) => c[0])).toEqual(['stop_remote_control']);
    release();
    await first;
    // Quitting is no user disconnect: no session is disconnected, so the peer is not told one.
    expect(calls.map((c) => c[0])).toEqual(['stop_remote_control', 'configure_sharing_layout', 'transport_status']);
    expect(calls[1][1]).toEqual({ layout: { revision: 13, placements: [] } });
    expect(applied).toEqual([status(sessions)]);
  });
});
