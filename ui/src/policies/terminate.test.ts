import { afterEach, describe, expect, it } from 'vitest';
import { setTransportForTest, type Transport } from '../bridge';
import { terminateAllActiveSessions } from '../core/policies';
import { LayoutQueue } from '../home/layout';

const status = (sessions: unknown[]) => ({ endpointReady: true, endpointError: null, udpPort: 24816, sessions });
const sharing = { phase: 'local', revision: 0, active: false, edgeArmed: false, lastError: null, layoutRevision: 0 };

afterEach(() => setTransportForTest(null));

describe('terminate all', () => {
  it('clears the layout with the next revision, ends open sessions, blocks their devices, and ignores a second call', async () => {
    const calls: [string, Record<string, unknown>][] = [];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const sessions = [
      { sessionId: 's1', state: 'authenticated', direction: 'outgoing', remoteDeviceId: 'KV-1', discoveryId: 'd1', remoteName: 'Laptop' },
      { sessionId: 's2', state: 'closed', direction: 'incoming', remoteDeviceId: 'kv-2', discoveryId: null, remoteName: null },
    ];
    const fake: Transport = {
      async invoke(name, args) {
        calls.push([name, args]);
        if (name === 'stop_remote_control') {
          await held;
          return sharing;
        }
        if (name === 'transport_status') return status(sessions);
        if (name === 'disconnect_transport') return status([]);
        if (name === 'configure_sharing_layout') throw 'ERR_LAYOUT_REVISION_OUTDATED';
        return null;
      },
      on: () => () => {},
    };
    setTransportForTest(fake);
    const queue = new LayoutQueue(async () => ({ ...sharing, layoutRevision: 0 }), () => {});
    queue.observe({ ...sharing, layoutRevision: 12 });
    const blocked: string[] = [];
    const apply = {
      sharing: () => {},
      transport: () => {},
      currentTransport: () => null,
      nextLayoutRevision: () => queue.nextRevision(),
      slotKeys: () => ['tower'],
      block: (keys: string[]) => blocked.push(...keys),
    };
    const first = terminateAllActiveSessions(apply);
    await terminateAllActiveSessions(apply); // re-entry: returns at once
    expect(calls.map((c) => c[0])).toEqual(['stop_remote_control']);
    release();
    await first;
    expect(calls.map((c) => c[0])).toEqual(['stop_remote_control', 'configure_sharing_layout', 'transport_status', 'disconnect_transport', 'transport_status']);
    expect(calls[1][1]).toEqual({ layout: { revision: 13, placements: [] } });
    expect(calls[3][1]).toEqual({ sessionId: 's1' });
    expect(blocked).toEqual(['kv-1', 'd1', 'laptop', 'kv-2', 'tower']);
  });
});
