// Runs the connection policies on every change of their inputs, and offers the user steps
// (connect, pair, disconnect, unplug, delete a trusted device, scan) that feed them.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { PairingStatus, SharingStatus, TransportStatus } from '../core/commands';
import type { ScanReport } from '../core/scan';
import { codeDigits, type SlotDevice } from '../home/slots';
import { policyApi } from './commands';
import {
  autoConfirmStep,
  autoConnectDone,
  autoConnectStep,
  disconnectKeys,
  keysOf,
  manualConnectKeys,
  MIN_SCAN_ANIMATION_MS,
  newOutgoingSession,
  SCAN_POLL_MS,
  shouldPollScan,
} from './policies';
import { block, policy, unblock } from './runtime';
import { disconnectAnswerNotice, reportPlacementNotice } from '../home/placements';

export interface PolicyInputs {
  pairing: PairingStatus | null;
  transport: TransportStatus | null;
  scan: ScanReport | null;
  sharing: SharingStatus | null;
  setPairing: (p: PairingStatus) => void;
  setTransport: (t: TransportStatus) => void;
  applyScan: (r: ScanReport) => void;
  setSharing: (s: SharingStatus) => void;
  setError: (e: string | null) => void;
  setBusy: (b: boolean) => void;
  runAction: <T>(action: () => Promise<T>, apply: (v: T) => void) => Promise<void>;
}

export function usePolicies(p: PolicyInputs) {
  const live = useRef(p);
  live.current = p;
  const [tick, setTick] = useState(0);
  const [scanning, setScanning] = useState(false);

  // Automatic confirmation of the user's own pairings, only with a matching device code.
  useEffect(() => {
    const r = autoConfirmStep(policy.confirmed, p.pairing, policy.expectedCodes);
    policy.confirmed = r.confirmed;
    for (const id of r.confirm) {
      void (async () => {
        try {
          await policyApi.confirmPairing(id);
          live.current.setPairing(await policyApi.pairingStatus());
        } catch (e) {
          policy.confirmed.delete(id);
          try {
            const st = await policyApi.pairingStatus();
            live.current.setPairing(st);
            const s = st.sessions.find((x) => x.sessionId === id);
            if (s && s.state === 'awaiting_confirmation') live.current.setError(String(e));
          } catch {
            live.current.setError(String(e));
          }
        }
      })();
    }
  }, [p.pairing]);

  // Connect after pairing, with its retry delays.
  useEffect(() => {
    const now = Date.now();
    const r = autoConnectStep(policy.autoConnect, p.pairing, p.transport, policy.blocked, now);
    policy.autoConnect = r.state;
    if (r.connect) {
      const { pairingSessionId, discoveryId } = r.connect;
      const before = new Set((live.current.transport?.sessions ?? []).map((s) => s.sessionId));
      policyApi.connectTransport(discoveryId).then(
        (status) => {
          policy.autoConnect = autoConnectDone(policy.autoConnect, pairingSessionId, newOutgoingSession(before, status));
          live.current.setTransport(status);
        },
        (e) => {
          policy.autoConnect = autoConnectDone(policy.autoConnect, pairingSessionId, null);
          live.current.setError(String(e));
          setTick((x) => x + 1);
        },
      );
      return;
    }
    if (r.wakeAt === null) return;
    const timer = setTimeout(() => setTick((x) => x + 1), Math.max(0, r.wakeAt - now));
    return () => clearTimeout(timer);
  }, [p.pairing, p.transport, tick]);

  // Placed trusted computers are reconnected by the core, whatever the window does; the core also
  // keeps the other computer's Disconnect, and the page takes its record (placements.ts).

  // Polling while no device is known.
  const poll = shouldPollScan(p.scan);
  useEffect(() => {
    if (!poll) return;
    const timer = setInterval(() => {
      policyApi.scanLan().then((r) => live.current.applyScan(r), () => undefined);
    }, SCAN_POLL_MS);
    return () => clearInterval(timer);
  }, [poll]);

  // The device is unblocked once the core has answered, so the reconnection that runs next sees
  // the new dial and leaves other entries that claim the device alone.
  // `address` limits the dial to that one of the announcement's addresses.
  const connect = useCallback(async (discoveryId: string, address?: string) => {
    const c = live.current;
    const keys = manualConnectKeys(discoveryId, c.scan, c.pairing?.trustedDevices ?? []);
    await c.runAction(() => policyApi.connectTransport(discoveryId, address), c.setTransport);
    unblock(keys);
  }, []);

  // `expected` is the device code this user knows for the device when it is not sent as the
  // pairing code (a confirmation pairing); a peer showing it confirms this side on its own.
  const pair = useCallback(async (discoveryId: string, code: string | null, expected: string | null = code) => {
    const c = live.current;
    unblock([discoveryId]);
    const digits = expected ? codeDigits(expected) : '';
    if (digits.length === 9) policy.expectedCodes.set(discoveryId, digits);
    else policy.expectedCodes.delete(discoveryId);
    await c.runAction(() => policyApi.startPairing(discoveryId, code), c.setPairing);
  }, []);

  const disconnectSession = useCallback(async (sessionId: string) => {
    const c = live.current;
    const keys = disconnectKeys(sessionId, c.transport, c.scan);
    block(keys);
    await c.runAction(
      () => policyApi.disconnectTransport(sessionId),
      (status) => {
        c.setTransport(status);
        reportPlacementNotice(disconnectAnswerNotice(status));
      },
    );
    if (c.sharing?.sessionId === sessionId) await c.runAction(() => policyApi.stopRemoteControl(), c.setSharing);
  }, []);

  const deleteTrusted = useCallback(async (deviceId: string) => {
    const c = live.current;
    c.setBusy(true);
    c.setError(null);
    policy.locallyDeleted.add(deviceId);
    try {
      c.setPairing(await policyApi.deleteTrustedDevice(deviceId));
      policy.autoConnect = { ...policy.autoConnect, attempts: {}, sessionFor: {} };
      unblock([deviceId]);
      void scan();
    } catch (e) {
      policy.locallyDeleted.delete(deviceId);
      c.setError(String(e));
    } finally {
      c.setBusy(false);
    }
  }, []);

  // Unplug: the device is blocked and loses its trust record; the caller removes the slot. A
  // trusted device's sessions are closed by the deletion itself, which tells the peer of the
  // revocation on the way; disconnecting first would close them before the peer could hear it.
  const unplug = useCallback(async (slot: SlotDevice) => {
    const c = live.current;
    if (slot.sessionId) {
      const sessionId = slot.sessionId;
      if (slot.deviceId) {
        block(disconnectKeys(sessionId, c.transport, c.scan));
        if (c.sharing?.sessionId === sessionId) await c.runAction(() => policyApi.stopRemoteControl(), c.setSharing);
      } else {
        await disconnectSession(sessionId);
        if (c.sharing?.edgeArmed && c.sharing?.sessionId === sessionId) await policyApi.stopRemoteControl().then(c.setSharing, () => undefined);
      }
    }
    block(keysOf(slot.id, slot.deviceId, slot.discoveryId, slot.name));
    if (slot.deviceId) await deleteTrusted(slot.deviceId);
  }, []);

  const scanRunning = useRef(false);
  const scan = useCallback(async () => {
    if (scanRunning.current) return;
    scanRunning.current = true;
    const c = live.current;
    const started = Date.now();
    setScanning(true);
    c.setError(null);
    try {
      await policyApi.clearSharingError().then(c.setSharing, () => undefined);
      await policyApi.refreshLan();
      const wait = MIN_SCAN_ANIMATION_MS - (Date.now() - started);
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      live.current.applyScan(await policyApi.scanLan());
    } catch (e) {
      live.current.setError(String(e));
    } finally {
      scanRunning.current = false;
      setScanning(false);
    }
  }, []);

  return { connect, pair, disconnectSession, unplug, deleteTrusted, scan, scanning };
}

export type PolicyActions = ReturnType<typeof usePolicies>;
