// The home view: the local screen with the computers placed around it, the device picker with
// manual add by code, drag between sides, the pairing banner and the receiver mode.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { PairingSession, PairingStatus, PermissionStatus, SharingStatus, TransportSession, TransportStatus } from '../core/commands';
import type { ScanDevice, ScanReport } from '../core/scan';
import { pairingPortNotice, portInUseNotice, stageScale } from '../core/derive';
import { Toast } from '../core/toast';
import { fill, useLang } from '../i18n';
import type { Table } from '../i18n/en';
import { CloseButton, Overlay } from '../components/Overlay';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { hideTooltip } from '../components/tooltips';
import { mapCoreError } from '../core/errors';
import './topology.css';
import { policyApi } from '../policies/commands';
import { getPairingErrorMessage, outgoingAwaitingUser, pairingOutcomes, pairingTargetStep, type PairingTarget } from '../policies/policies';
import { adoptBlocked, policy, readKey, writeKey } from '../policies/runtime';
import type { PolicyActions } from '../policies/usePolicies';
import { buildPlacements, layoutErrorView } from './layout';
import { placementNoticeText, savePlacements, startPlacementSync } from './placements';
import { controllerDial, inputless, pinDial, sessionAnnouncement, sessionName, sessionPlatform, slotAnnouncement, trustedName } from './peers';
import {
  activeSessions,
  cardAnnouncement,
  codeDigits,
  currentSlots,
  formatManualCode,
  groupedCode,
  isSameDevice,
  loadPreferred,
  loadSlots,
  MAX_DEVICES,
  placeSlot,
  PREFERRED_KEY,
  removeSlot,
  scanPlatform,
  sessionMatchesSlot,
  SIDE_CAPACITY,
  sideOf,
  slotLink,
  SIDES,
  SLOTS_KEY,
  swapSlots,
  totalPlaced,
  withPreferred,
  type Side,
  type SlotDevice,
  type SlotPlatform,
  type Slots,
} from './slots';

export interface TopologyProps {
  hostName: string;
  platformLabel: string;
  deviceCode: string;
  scan: ScanReport | null;
  pairing: PairingStatus | null;
  permissions: PermissionStatus | null;
  transport: TransportStatus | null;
  sharing: SharingStatus | null;
  busy: boolean;
  error: string | null;
  actions: PolicyActions;
  setPairing: (p: PairingStatus) => void;
  setSharing: (s: SharingStatus) => void;
  runAction: <T>(action: () => Promise<T>, apply: (v: T) => void) => Promise<void>;
  openSystemSettings: (kind: 'input_monitoring' | 'accessibility') => void;
}

const sideLabel = (t: Table, s: Side) => ({ top: t.workspace.edgeTop, bottom: t.workspace.edgeBottom, left: t.workspace.edgeLeft, right: t.workspace.edgeRight })[s];
const shortDir = (t: Table, s: Side) => ({ top: t.matrix.dirTopShort, bottom: t.matrix.dirBottomShort, left: t.matrix.dirLeftShort, right: t.matrix.dirRightShort })[s];
const addTitle = (t: Table, s: Side) => ({ top: t.matrix.addTopTitle, bottom: t.matrix.addBottomTitle, left: t.matrix.addLeftTitle, right: t.matrix.addRightTitle })[s];
const addLabel = (t: Table, s: Side) => ({ top: t.matrix.topPc, bottom: t.matrix.bottomPc, left: t.matrix.leftPc, right: t.matrix.rightPc })[s];
// What a status line says before the core's first status.
const UNKNOWN_STATUS = '…';

const PLATFORM_ICON: Record<SlotPlatform, string> = { macos: '⌘', windows: '⊞', linux: '❖', unknown: '□' };


interface Candidate {
  key: string;
  name: string;
  platform: SlotPlatform;
  sessionId?: string;
  sessionState?: string;
  discoveryId?: string;
  deviceId?: string;
  deviceCode?: string;
  allowFlash: boolean;
  paired: boolean;
  connected: boolean;
  status: string;
}

const loadStoredSlots = (): Slots => {
  const r = loadSlots(readKey(SLOTS_KEY));
  if (r.rewrite) writeKey(SLOTS_KEY, JSON.stringify(r.slots));
  return r.slots;
};

export function TopologyView(p: TopologyProps) {
  const { t } = useLang();
  const [custom, setCustomState] = useState<Slots>(loadStoredSlots);
  const [preferred, setPreferredState] = useState(() => loadPreferred(readKey(PREFERRED_KEY)));
  const [dismissed, setDismissed] = useState<Set<string>>(() => new Set());
  const [pickerSide, setPickerSide] = useState<Side | null>(null);
  const [layoutError, setLayoutErrorState] = useState<string | null>(policy.layoutError);
  const [target, setTarget] = useState<PairingTarget | null>(null);
  const [controllerDir, setControllerDir] = useState<Side | null>(null);
  const [scale, setScale] = useState(1);
  const areaRef = useRef<HTMLElement>(null);
  const sideRefs = useRef<Partial<Record<Side, HTMLElement | null>>>({});

  // The core keeps the placements; every change goes to it, and its own changes come back.
  const customRef = useRef(custom);
  const preferredRef = useRef(preferred);
  const setCustom = useCallback((fn: (s: Slots) => Slots) => {
    setCustomState((cur) => {
      const next = fn(cur);
      if (next !== cur) {
        writeKey(SLOTS_KEY, JSON.stringify(next));
        customRef.current = next;
        savePlacements(next, preferredRef.current);
      }
      return next;
    });
  }, []);
  const savePreferred = useCallback((ids: (string | null | undefined)[], side: Side) => {
    setPreferredState((cur) => {
      const next = withPreferred(cur, ids, side);
      writeKey(PREFERRED_KEY, JSON.stringify(next));
      preferredRef.current = next;
      savePlacements(customRef.current, next);
      return next;
    });
  }, []);
  // The core's disconnects decide what the cards say; what it could not store is said.
  const [, setBlockedSeen] = useState(0);
  const tRef = useRef(t);
  tRef.current = t;
  useEffect(
    () =>
      startPlacementSync({
        read: readKey,
        write: writeKey,
        blocked: () => [...policy.blocked],
        adopt: (slots, pref) => {
          customRef.current = slots;
          preferredRef.current = pref;
          setCustomState(slots);
          setPreferredState(pref);
        },
        adoptDisconnected: (ids) => {
          if (adoptBlocked(ids)) setBlockedSeen((x) => x + 1);
        },
        notice: (n) => Toast.show({ message: placementNoticeText(n, tRef.current), type: n.kind === 'notSaved' ? 'error' : 'warning', duration: 8000 }),
      }),
    [],
  );
  const setLayoutError = useCallback((e: string | null) => {
    policy.layoutError = e;
    setLayoutErrorState(e);
  }, []);
  useEffect(() => {
    const fn = () => setLayoutErrorState(policy.layoutError);
    policy.listeners.add(fn);
    policy.statusSink = p.setSharing;
    return () => {
      policy.listeners.delete(fn);
      policy.statusSink = null;
    };
  }, []);

  // Stage scale within the view's area.
  useLayoutEffect(() => {
    const el = areaRef.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    // The notices above the stage take their height from it: a scaled stage never runs under them.
    const wrap = el.querySelector<HTMLElement>('.stage-wrap');
    const ro = new ResizeObserver(() => {
      const above = wrap ? wrap.getBoundingClientRect().top - el.getBoundingClientRect().top : 0;
      setScale(stageScale(el.clientWidth, el.clientHeight - Math.max(0, above)));
    });
    ro.observe(el);
    if (wrap) ro.observe(wrap);
    return () => ro.disconnect();
  }, []);

  const sessions = p.transport?.sessions ?? [];
  const active = useMemo(() => activeSessions(sessions, dismissed), [p.transport, dismissed]);
  const trusted = p.pairing?.trustedDevices;
  const trustedIds = useMemo(() => new Set((trusted ?? []).map((d) => d.deviceId)), [p.pairing]);
  const devices = p.scan?.devices ?? [];
  const slots = useMemo(() => currentSlots(custom, active, (s, slot) => sessionPlatform(s, slot.platform)), [custom, active, p.scan]);
  // The mark a session's computer last announced, as the card it is placed on keeps it.
  const keptMark = (s: TransportSession): SlotPlatform => SIDES.flatMap((x) => custom[x]).find((x) => sessionMatchesSlot(x, s))?.platform ?? 'unknown';

  // Receiver state.
  const incoming =
    sessions.find((s) => ['authenticated', 'authenticating'].includes(s.state) && !!s.controllerEdge) ??
    sessions.find((s) => s.direction === 'incoming' && ['authenticated', 'authenticating'].includes(s.state));
  const incomingEdge = (incoming?.controllerEdge as Side | null | undefined) ?? null;
  useEffect(() => {
    setControllerDir(incomingEdge && SIDES.includes(incomingEdge) ? incomingEdge : null);
  }, [incoming?.sessionId, incomingEdge]);
  const controlled = !!incoming && incoming.state === 'authenticated' && controllerDir !== null;
  const controlling = !!p.sharing?.active;
  const phase = p.sharing?.phase;
  const transition =
    phase === 'entering' ? t.matrix.statusEntering : phase === 'returning' ? t.matrix.statusReturning : phase === 'blocked' ? t.matrix.statusBlocked : null;
  // The pointer belongs to the other computer now: a card's tooltip must not stay behind.
  useEffect(() => {
    if (controlling || transition || controlled) hideTooltip();
  }, [controlling, !!transition, controlled]);

  // Layout synchronisation.
  // A computer that cannot be controlled keeps its card, without an edge.
  const inputlessIds = useMemo(() => new Set(active.filter(inputless).map((s) => s.remoteDeviceId ?? '')), [active]);
  const placements = useMemo(() => buildPlacements(slots, trustedIds, inputlessIds), [slots, trustedIds, inputlessIds]);
  // This computer's own session cannot capture (Wayland): it controls nothing.
  const localInputless = p.permissions?.unsupportedSession === 'wayland';
  const key = controlled ? '[]' : JSON.stringify(placements);
  const [resync, setResync] = useState(0);
  useEffect(() => {
    if (!p.sharing) return;
    if (policy.layout.observe(p.sharing)) setResync((x) => x + 1);
  }, [p.sharing]);
  const permReady = !!p.permissions?.captureReady && !!p.permissions?.injectionReady;
  const permSeen = useRef(false);
  useEffect(() => {
    if (!p.permissions) return;
    if (permReady && permSeen.current) {
      policy.layout.permissionsReady();
      setResync((x) => x + 1);
    }
    permSeen.current = true;
  }, [permReady]);
  useEffect(() => {
    if (!p.sharing) return;
    void policy.layout.sync(key, controlled ? [] : placements);
  }, [key, !!p.sharing, resync]);

  // Placement of sessions that authenticate.
  useEffect(() => {
    for (const s of active) {
      if (s.state !== 'authenticated') continue;
      const placed = SIDES.flatMap((x) => custom[x]).find((x) => isSameDevice(x, { sessionId: s.sessionId, deviceId: s.remoteDeviceId, discoveryId: s.discoveryId }) || (!!s.discoveryId && x.discoveryId === s.discoveryId));
      if (placed) {
        if (s.discoveryId && placed.discoveryId === s.discoveryId && s.remoteDeviceId && placed.deviceId !== s.remoteDeviceId) {
          setCustom((cur) => {
            const out = { ...cur };
            for (const side of SIDES) out[side] = cur[side].map((x) => (x.discoveryId === s.discoveryId ? { ...x, deviceId: s.remoteDeviceId! } : x));
            return out;
          });
        }
        continue;
      }
      const pref = (id?: string | null) => (id ? preferred[id.trim().toLowerCase()] : undefined);
      const side: Side | undefined =
        (target && s.discoveryId === target.discoveryId ? target.direction : undefined) ??
        pref(s.remoteDeviceId) ??
        pref(s.discoveryId) ??
        (s.controllerEdge as Side | undefined) ??
        undefined;
      if (!side || custom[side].length >= SIDE_CAPACITY || totalPlaced(custom) >= MAX_DEVICES) continue;
      const slot: SlotDevice = {
        id: s.sessionId,
        name: sessionName(s, trusted) || 'Remote Device',
        platform: sessionPlatform(s),
        sessionId: s.sessionId,
        deviceId: s.remoteDeviceId ?? undefined,
        discoveryId: s.discoveryId ?? undefined,
        isConnected: true,
        direction: side,
      };
      savePreferred([s.remoteName, s.remoteDeviceId, s.discoveryId], side);
      setCustom((cur) => placeSlot(cur, slot, side));
    }
  }, [active]);

  // Placement after pairing (on every pairing status while a target is set).
  useEffect(() => {
    if (!target) return;
    const r = pairingTargetStep(target, p.pairing, Date.now());
    if (r.kind === 'wait') return;
    if (r.kind === 'place') {
      const slot: SlotDevice = { id: r.slotId, name: target.name, platform: scanPlatform(target.platform), deviceId: r.deviceId, discoveryId: target.discoveryId, isConnected: false, direction: target.direction };
      setCustom((cur) => placeSlot(cur, slot, target.direction));
      void p.actions.connect(target.discoveryId);
    } else if (r.kind === 'fail') {
      Toast.error(getPairingErrorMessage(r.session, t), 5000);
    }
    setTarget(null);
  }, [p.pairing]);

  // Both sides show how a pairing ended, and a pairing the peer revoked.
  const outcomes = useRef<{ states: Map<string, string>; trusted: PairingStatus['trustedDevices'] | null }>({ states: new Map(), trusted: null });
  useEffect(() => {
    if (!p.pairing) return;
    const r = pairingOutcomes(outcomes.current.states, outcomes.current.trusted, p.pairing, policy.locallyDeleted);
    outcomes.current = { states: r.states, trusted: p.pairing.trustedDevices };
    for (const s of r.paired) Toast.success(fill(t.pairing.pairedWith, { name: s.remoteName || t.pairing.nearbyComputer }), 4000);
    for (const s of r.failed) if (!policy.rejectedByUser.has(s.sessionId)) Toast.error(getPairingErrorMessage(s, t), 5000);
    for (const d of r.revoked) Toast.warning(fill(t.pairing.pairingRevoked, { name: d.displayName || t.pairing.nearbyComputer }), 5000);
    // A computer that removed the pairing leaves the layout: its card could only pair anew.
    if (r.revoked.length) setCustom((cur) => r.revoked.reduce((acc, d) => removeSlot(acc, { deviceId: d.deviceId }), cur));
  }, [p.pairing]);

  // A placed computer's card follows the one name rule (see peers.ts): a trusted computer takes
  // its record's name, any other the name its own announcement carries (see slotAnnouncement);
  // the mark its session proved, else the one it announces now; while its session is
  // authenticated, the discovery id it was dialed at. The card keeps the last mark it was given.
  useEffect(() => {
    setCustom((cur) => {
      let changed = false;
      const out = { ...cur };
      for (const side of SIDES) {
        out[side] = cur[side].map((x) => {
          const s = active.find((v) => sessionMatchesSlot(x, v));
          const d = slotAnnouncement(devices, x, s);
          const known = trustedName(trusted, x.deviceId);
          const name = known || d?.name || x.name;
          const discoveryId = d && s?.state === 'authenticated' ? d.id : x.discoveryId;
          const announced = scanPlatform(d?.platform);
          const platform = s?.state === 'authenticated' ? sessionPlatform(s, x.platform) : announced !== 'unknown' ? announced : x.platform;
          if (name === x.name && discoveryId === x.discoveryId && platform === x.platform) return x;
          changed = true;
          return { ...x, name, discoveryId, platform };
        });
      }
      return changed ? out : cur;
    });
  }, [p.scan, active, p.pairing]);

  const scanFor = (d: { discoveryId?: string; deviceId?: string }) =>
    (d.discoveryId ? devices.find((x) => x.id === d.discoveryId) : undefined) ?? (d.deviceId ? devices.find((x) => x.deviceId === d.deviceId) : undefined);

  // Candidates for the picker.
  const candidates = useMemo<Candidate[]>(() => {
    // A session's candidate takes what its own announcement says; another entry that claims the
    // same device is left out.
    const own = new Map(active.map((s) => [s.sessionId, sessionAnnouncement(devices, s)]));
    const out: Candidate[] = active.map((s) => ({
      key: `s:${s.sessionId}`,
      name: sessionName(s, trusted) || t.workspace.pairedComputer,
      platform: sessionPlatform(s, keptMark(s)),
      deviceCode: s.state === 'authenticated' ? (s.remoteDeviceCode ?? undefined) : undefined,
      sessionId: s.sessionId,
      sessionState: s.state,
      discoveryId: s.discoveryId ?? undefined,
      deviceId: s.remoteDeviceId ?? undefined,
      allowFlash: true,
      paired: s.state === 'authenticated',
      connected: s.state === 'authenticated',
      status: s.state === 'authenticated' ? t.matrix.statusReadySlot : t.matrix.statusConnecting,
    }));
    for (const d of devices) {
      const same = out.find((c) => own.get(c.sessionId!) === d);
      if (same) {
        same.discoveryId = d.id;
        same.deviceCode = same.deviceCode ?? d.deviceCode ?? undefined;
        same.deviceId = same.deviceId ?? d.deviceId ?? undefined;
        same.allowFlash = d.allowFlash !== false;
        continue;
      }
      if (out.some((c) => c.sessionId && isSameDevice({ sessionId: c.sessionId, discoveryId: c.discoveryId, deviceId: c.deviceId }, { discoveryId: d.id, deviceId: d.deviceId }))) continue;
      const trusted = (p.pairing?.trustedDevices ?? []).find(
        (x) =>
          (p.pairing?.sessions ?? []).some((s) => s.discoveryId === d.id && s.remoteDeviceId === x.deviceId) ||
          (!!d.deviceId && x.deviceId === d.deviceId) ||
          x.displayName === d.name,
      );
      const saved = SIDES.flatMap((s) => custom[s]).find((x) => x.discoveryId === d.id);
      const paired = d.paired === true || !!trusted;
      out.push({
        key: `d:${d.id}`,
        name: (trusted && trustedName(p.pairing?.trustedDevices, trusted.deviceId)) || d.name,
        platform: scanPlatform(d.platform),
        discoveryId: d.id,
        deviceId: trusted?.deviceId ?? saved?.deviceId ?? d.deviceId ?? undefined,
        deviceCode: d.deviceCode ?? undefined,
        allowFlash: d.allowFlash !== false,
        paired,
        connected: false,
        status: paired ? t.matrix.statusPaired : t.matrix.statusOnlineLan,
      });
    }
    return out;
  }, [active, devices, p.pairing, custom, t]);

  const isTrusted = (c: Candidate) => c.connected || c.paired || (!!c.deviceId && trustedIds.has(c.deviceId));

  const placeCandidate = (c: Candidate, side: Side, viaCode?: string) => {
    const ident = { sessionId: c.sessionId, discoveryId: c.discoveryId, deviceId: c.deviceId };
    const at = sideOf(custom, ident);
    const close = () => setPickerSide(null);
    if (at === side && !viaCode) return close();
    if (custom[side].filter((x) => !isSameDevice(x, ident)).length >= SIDE_CAPACITY) {
      setLayoutError('ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED');
      return close();
    }
    if (!at && totalPlaced(custom) >= MAX_DEVICES) {
      setLayoutError('ERR_LAYOUT_MAX_DEVICES_EXCEEDED');
      return close();
    }
    if (!isTrusted(c)) {
      if (!c.discoveryId) return close();
      setTarget({ discoveryId: c.discoveryId, name: c.name, platform: c.platform, direction: side, createdAt: Date.now() });
      startPairing(c.discoveryId, c.allowFlash, viaCode ?? (c.deviceCode ? codeDigits(c.deviceCode) : null));
      return close();
    }
    const prior = SIDES.flatMap((s) => custom[s]).find((x) => isSameDevice(x, ident));
    const slot: SlotDevice = {
      id: c.sessionId || c.discoveryId || `${side}_${Date.now()}`,
      name: c.name,
      platform: c.platform,
      sessionId: c.sessionId,
      deviceId: c.deviceId ?? prior?.deviceId,
      discoveryId: c.discoveryId,
      isConnected: c.connected,
      direction: side,
    };
    savePreferred(viaCode ? [c.name, c.discoveryId] : [c.name, c.deviceId, c.discoveryId], side);
    setCustom((cur) => placeSlot(cur, slot, side));
    if (c.discoveryId && (viaCode || c.sessionState !== 'authenticated')) void p.actions.connect(c.discoveryId);
    close();
  };

  // Flash connect sends the code; a device that forbids it pairs by confirmation on both
  // computers, and the code the user knows only lets this side confirm on its own.
  const startPairing = (discoveryId: string, allowFlash: boolean, code: string | null) => {
    void p.actions.pair(discoveryId, allowFlash ? code || null : null, code || null);
    if (!code || !allowFlash) Toast.warning(t.matrix.firstTimePairHint, 3500);
  };

  // Unplugging a trusted computer forgets it, so the user is asked first.
  const [unplugAsk, setUnplugAsk] = useState<SlotDevice | null>(null);
  const doUnplug = (slot: SlotDevice) => {
    if (slot.sessionId) setDismissed((cur) => new Set(cur).add(slot.sessionId!));
    setCustom((cur) => removeSlot(cur, slot));
    void p.actions.unplug(slot);
  };
  const unplug = (slot: SlotDevice) => (slot.deviceId ? setUnplugAsk(slot) : doUnplug(slot));

  const slotConnect = (slot: SlotDevice) => {
    const d = cardAnnouncement(devices, slot);
    const discoveryId = d?.id ?? slot.discoveryId;
    if (!discoveryId) return;
    const trusted = slot.isConnected || (!!slot.deviceId && trustedIds.has(slot.deviceId)) || (!!d?.deviceId && trustedIds.has(d.deviceId));
    if (trusted) return void p.actions.connect(discoveryId);
    setTarget({ discoveryId, name: slot.name, platform: slot.platform, direction: slot.direction, createdAt: Date.now() });
    startPairing(discoveryId, d?.allowFlash !== false, d?.deviceCode ? codeDigits(d.deviceCode) : null);
  };

  // The controller is dialed once its session has ended: while that session lives, the core
  // would answer the dial with it.
  const takeControl = async () => {
    if (!controllerDir || !incoming) {
      setLayoutError('noControlDirectionReceived');
      return;
    }
    const dial = controllerDial(devices, incoming, trusted);
    const slot: SlotDevice = {
      id: incoming.remoteDeviceId || dial.discoveryId || `dev_${Date.now()}`,
      name: dial.name || t.matrix.remoteHostDefault,
      platform: sessionPlatform(incoming, keptMark(incoming)),
      deviceId: incoming.remoteDeviceId ?? undefined,
      // An entry dialed only for the address it names is not the slot's announcement.
      discoveryId: dial.address ? undefined : dial.discoveryId,
      isConnected: false,
      direction: controllerDir,
    };
    setCustom((cur) => placeSlot(cur, slot, controllerDir));
    await p.actions.disconnectSession(incoming.sessionId);
    if (dial.discoveryId && dial.address) pinDial(dial.discoveryId);
    if (dial.discoveryId) await p.actions.connect(dial.discoveryId, dial.address);
  };

  // Dragging a slot or the controller card between sides.
  const [drag, setDrag] = useState<{ from: Side; slot: SlotDevice | null; x: number; y: number; hover: Side | null } | null>(null);
  const startDrag = (e: PointerEvent, from: Side, slot: SlotDevice | null) => {
    if (e.button !== 0) return;
    const x0 = e.clientX;
    const y0 = e.clientY;
    let started = false;
    const hoverAt = (x: number, y: number): Side | null => {
      for (const s of SIDES) {
        if (s === from) continue;
        const r = sideRefs.current[s]?.getBoundingClientRect();
        if (!r) continue;
        const room = slot ? custom[s].filter((x2) => !isSameDevice(x2, slot)).length < SIDE_CAPACITY : true;
        if (room && x >= r.left - 14 && x <= r.right + 14 && y >= r.top - 14 && y <= r.bottom + 14) return s;
      }
      return null;
    };
    const move = (ev: PointerEvent) => {
      if (!started && Math.hypot(ev.clientX - x0, ev.clientY - y0) <= 3) return;
      if (!started) window.getSelection()?.removeAllRanges();
      started = true;
      document.body.classList.add('dragging');
      document.body.style.cursor = 'grabbing';
      setDrag({ from, slot, x: ev.clientX, y: ev.clientY, hover: hoverAt(ev.clientX, ev.clientY) });
    };
    const up = (ev: PointerEvent) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      document.body.classList.remove('dragging');
      document.body.style.cursor = '';
      setDrag(null);
      if (!started) return;
      window.getSelection()?.removeAllRanges();
      const over = hoverAt(ev.clientX, ev.clientY);
      if (over) {
        if (!slot) setControllerDir(over);
        else {
          savePreferred([slot.name, slot.deviceId, slot.discoveryId], over);
          setCustom((cur) => placeSlot(cur, slot, over));
        }
        return;
      }
      for (const s of SIDES) {
        if (s === from || !slot) continue;
        const r = sideRefs.current[s]?.getBoundingClientRect();
        if (r && ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top && ev.clientY <= r.bottom) setLayoutError('ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED');
      }
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const openPicker = (side: Side) => {
    if (controlled) return;
    if (candidates.length === 0 && !p.actions.scanning) void p.actions.scan();
    setPickerSide(side);
  };

  // Layout error banner.
  const permBlocked = !!p.permissions?.supported && !permReady;
  const errorView = layoutError
    ? layoutError === 'noControlDirectionReceived'
      ? { message: t.matrix.noControlDirectionReceived, kind: 'info' as const }
      : layoutErrorView(layoutError, t)
    : null;
  const hideError = !!layoutError && permBlocked && /ERR_PERMISSION|permission/i.test(layoutError);
  const portNotice = portInUseNotice(p.transport, t);
  const pairingNotice = pairingPortNotice(p.pairing, t);

  const pairingIncoming = (p.pairing?.sessions ?? []).find((s) => s.direction === 'incoming' && s.state === 'awaiting_confirmation');
  const pairingOutgoing = outgoingAwaitingUser(p.pairing, policy.confirmed)[0];
  const outgoingWaiting = (p.pairing?.sessions ?? []).find(
    (s) => s.direction === 'outgoing' && (['connecting', 'local_confirmed'].includes(s.state) || (s.state === 'awaiting_confirmation' && policy.confirmed.has(s.sessionId))),
  );

  const decide = async (s: PairingSession, accept: boolean) => {
    if (!accept) policy.rejectedByUser.add(s.sessionId);
    await p.runAction(() => (accept ? policyApi.confirmPairing(s.sessionId) : policyApi.rejectPairing(s.sessionId)), p.setPairing);
    policyApi.pairingStatus().then(p.setPairing, () => undefined);
  };

  // Connected computers not placed at any side (a peer that paired with this one and connected).
  const unplaced = active.filter(
    (s) => s.state === 'authenticated' && !SIDES.some((x) => slots[x].some((sl) => sl.sessionId === s.sessionId || (!!s.remoteDeviceId && sl.deviceId === s.remoteDeviceId))),
  );

  const incomingName = incoming ? sessionName(incoming, trusted) : '';

  // Armed only while a placed computer has a live session to cross to.
  const crossable = SIDES.some((x) => slots[x].some((sl) => sl.isConnected));
  // Until the core's first status arrives the page says nothing it does not know.
  const hostStatus = transition ?? (controlled ? t.matrix.statusControlled : !p.sharing ? UNKNOWN_STATUS : p.sharing.edgeArmed && crossable ? t.matrix.statusArmed : t.matrix.statusReady);

  return (
    <main class="home" data-region="topology" ref={areaRef}>
      {p.permissions?.unsupportedSession === 'wayland' && (
        <div class="banner notice-banner" role="status" data-testid="wayland-notice">
          <strong>{t.workspace.waylandTitle}</strong> <span>{t.workspace.waylandDesc}</span>
        </div>
      )}
      {p.permissions?.supported && !permReady && (
        <div class="banner notice-banner" data-testid="permission-notice">
          <strong>{t.workspace.permissionBlockedTitle}</strong> <span>{t.workspace.permissionBlockedDesc}</span>{' '}
          <button type="button" class="btn btn-small" onClick={() => p.openSystemSettings(p.permissions?.inputMonitoring.state === 'granted' ? 'accessibility' : 'input_monitoring')}>
            {t.workspace.openSystemSettings}
          </button>
        </div>
      )}
      {portNotice && (
        <div class="banner layout-error kind-info" role="status" data-testid="port-in-use">
          <span>{portNotice}</span>
        </div>
      )}
      {pairingNotice && (
        <div class="banner layout-error kind-info" role="status" data-testid="pairing-port-in-use">
          <span>{pairingNotice}</span>
        </div>
      )}
      {errorView && !hideError && (
        <div class={`banner layout-error kind-${errorView.kind}`} data-testid="layout-error" data-kind={errorView.kind}>
          <span>{errorView.message}</span>
          {errorView.kind === 'retryable' && (
            <button type="button" class="btn btn-small" data-testid="layout-retry" onClick={() => { policy.layout.forget(); setLayoutError(null); setResync((x) => x + 1); }}>
              {t.matrix.layoutRetryBtn}
            </button>
          )}
          <button type="button" class="close-inline" title={t.matrix.gotItBtn} aria-label={t.matrix.gotItBtn} data-testid="layout-error-close" onClick={() => setLayoutError(null)}>
            ×
          </button>
        </div>
      )}
      {!errorView && (controlled || controlling || transition) && (
        <div class="capsule" data-testid="status-capsule">
          {transition ?? (controlling ? t.matrix.controllingHotkey : t.matrix.escExitHint)}
        </div>
      )}
      <div class="stage-wrap">
        <div class="stage topo" style={{ transform: `scale(${scale})` }} data-testid="stage">
          {SIDES.map((side) => (
            <section
              key={side}
              class={`side side-${side}${drag && drag.hover === side ? ' hover' : ''}`}
              ref={(el) => {
                sideRefs.current[side] = el;
              }}
              data-testid={`side-${side}`}
            >
              {controlled && controllerDir === side ? (
                <div
                  class="card controller-card"
                  title={t.matrix.controllerCardTooltip}
                  data-testid="controller-card"
                  onPointerDown={(e) => startDrag(e as PointerEvent, side, null)}
                >
                  <span class="platform">{PLATFORM_ICON[sessionPlatform(incoming, keptMark(incoming))]}</span>
                  <bdi class="slot-name" title={incomingName ?? undefined}>
                    {incomingName || t.matrix.remoteHostDefault}
                  </bdi>
                  <span class="slot-status live">{t.matrix.controllerStreaming}</span>
                </div>
              ) : slots[side].length === 0 ? (
                controlled ? (
                  <div class="card add-card empty" />
                ) : (
                  <button type="button" class="card add-card" title={addTitle(t, side)} onClick={() => openPicker(side)} data-testid={`add-card-${side}`}>
                    + {addLabel(t, side)}
                  </button>
                )
              ) : (
                slots[side].map((slot, i) => (
                  <SlotCard
                    key={slot.id}
                    slot={slot}
                    side={side}
                    index={i}
                    count={slots[side].length}
                    sharing={p.sharing}
                    controlled={controlled}
                    transition={!!transition}
                    inputless={!!slot.deviceId && inputlessIds.has(slot.deviceId)}
                    noDirect={localInputless}
                    known={!!p.transport}
                    canConnect={!!(slot.discoveryId ?? scanFor(slot)?.id)}
                    announced={!!cardAnnouncement(devices, slot)}
                    onSwap={(j) => setCustom((cur) => swapSlots(cur, side, i, j))}
                    onUnplug={() => unplug(slot)}
                    onDirect={() => slot.sessionId && void p.runAction(() => policyApi.startRemoteControl(slot.sessionId!), p.setSharing)}
                    onConnect={() => slotConnect(slot)}
                    onPointerDown={(e) => startDrag(e, side, slot)}
                  />
                ))
              )}
              {drag && drag.from !== side && (
                <div class="drop-zone" data-testid={`drop-${side}`}>
                  {(drag.slot ? custom[side].filter((x) => !isSameDevice(x, drag.slot!)).length < SIDE_CAPACITY : true) ? t.matrix.dropHere : t.matrix.sideLockLabel}
                </div>
              )}
            </section>
          ))}
          <div class="host-card" data-testid="host-card">
            {!controlled &&
              SIDES.map((side) => (
                <button type="button" key={side} class={`edge-add edge-${side}`} title={addTitle(t, side)} aria-label={addTitle(t, side)} onClick={() => openPicker(side)} data-testid={`edge-add-${side}`}>
                  +
                </button>
              ))}
            <span class="badge" title={controlled ? t.matrix.controlledHostTitle : fill(t.matrix.hostTitle, { platform: p.platformLabel })}>
              {controlled ? t.matrix.controlledBadge : t.matrix.hostMachine}
            </span>
            <h2 class="host-name" data-testid="host-name">
              {p.hostName}
            </h2>
            {controlled && (
              <div class="receiver" data-testid="receiver">
                <p class="muted controlled-from" data-testid="controlled-from">
                  <NameText template={t.matrix.controlledFrom} name={incomingName || t.matrix.remoteHostDefault} />
                </p>
                <button type="button" class="btn btn-primary btn-small" title={t.matrix.takeControlTitle} disabled={!controllerDir} onClick={() => void takeControl()} data-testid="take-control">
                  {t.matrix.takeControlBtn}
                </button>
                <button type="button" class="btn btn-small" title={t.matrix.disconnectTitle} aria-label={t.matrix.disconnectTitle} onClick={() => incoming && void p.actions.disconnectSession(incoming.sessionId)} data-testid="receiver-disconnect">
                  ✕
                </button>
              </div>
            )}
            <p class="host-status" data-testid="host-status">
              {hostStatus}
            </p>
            {unplaced.length > 0 && !controlled && (
              <div class="peer-chips">
                {unplaced.map((s) => (
                  <span class="peer-chip" key={s.sessionId} data-testid="connected-peer">
                    <span class="dot-status on" />
                    <NameText template={t.matrix.connectedWith} name={sessionName(s, trusted) || t.workspace.pairedComputer} />
                  </span>
                ))}
              </div>
            )}
          </div>
        </div>
        {drag && (
          <div class="drag-ghost" style={{ left: `${drag.x + 8}px`, top: `${drag.y + 8}px` }}>
            {drag.slot?.name ?? incomingName}
          </div>
        )}
      </div>
      {pickerSide && (
        <Picker
          side={pickerSide}
          slots={slots}
          custom={custom}
          candidates={candidates}
          devices={devices}
          scanning={p.actions.scanning}
          localCode={p.deviceCode}
          onClose={() => setPickerSide(null)}
          onScan={() => void p.actions.scan()}
          onPlace={(c, viaCode) => placeCandidate(c, pickerSide, viaCode)}
          onUnplug={unplug}
          onLimit={(code) => {
            setLayoutError(code);
            setPickerSide(null);
          }}
        />
      )}
      {unplugAsk && (
        <ConfirmDialog
          open
          variant="danger"
          title={t.matrix.unplugTitle}
          message={<NameText template={t.matrix.unplugConfirm} name={unplugAsk.name} />}
          confirmText={t.matrix.unplugConfirmBtn}
          cancelText={t.common.cancel}
          onConfirm={() => {
            const slot = unplugAsk;
            setUnplugAsk(null);
            doUnplug(slot);
          }}
          onClose={() => setUnplugAsk(null)}
          testId="unplug-confirm"
        />
      )}
      {/* A pairing request sits above everything else of the view. */}
      {pairingIncoming ? (
        <PairingBanner s={pairingIncoming} busy={p.busy} error={p.error} onDecide={decide} outgoing={false} />
      ) : pairingOutgoing ? (
        <PairingBanner s={pairingOutgoing} busy={p.busy} error={p.error} onDecide={decide} outgoing={true} />
      ) : (
        outgoingWaiting && (
          <div class="banner pairing-banner" role="status" data-testid="pairing-waiting">
            <div class="pairing-title">
              <NameText template={t.pairing.waitingForPeer} name={outgoingWaiting.remoteName || t.pairing.nearbyComputer} />
            </div>
            <VerificationCode s={outgoingWaiting} />
          </div>
        )
      )}
    </main>
  );
}

// A text with a peer's name in it: the name isolated from the text around it and cut with an
// ellipsis when long, the whole name in its tooltip.
function NameText({ template, name }: { template: string; name: string }) {
  const at = template.indexOf('{name}');
  if (at < 0) return <>{template}</>;
  return (
    <>
      {template.slice(0, at)}
      <bdi class="peer-name" title={name}>
        {name}
      </bdi>
      {template.slice(at + '{name}'.length)}
    </>
  );
}

function VerificationCode({ s }: { s: PairingSession }) {
  const { t } = useLang();
  const code = typeof s.verificationCode === 'string' ? s.verificationCode : '';
  if (!code) return null;
  return (
    <span class="verify" title={t.pairing.compareCodeHint} data-testid="verification-code">
      {t.pairing.verificationCodeLabel}: <strong>{code}</strong>
    </span>
  );
}

function PairingBanner(p: { s: PairingSession; busy: boolean; error: string | null; outgoing: boolean; onDecide: (s: PairingSession, accept: boolean) => void }) {
  const { t } = useLang();
  const name = p.s.remoteName || t.pairing.nearbyComputer;
  const code = typeof p.s.remoteDeviceCode === 'string' && p.s.remoteDeviceCode.length === 9 ? p.s.remoteDeviceCode : '';
  // A request takes the focus to its buttons (the first, Reject, so a stray Enter pairs nothing)
  // and gives it back when it is answered or gone.
  const actions = useRef<HTMLDivElement>(null);
  const sessionId = p.s.sessionId;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    actions.current?.querySelector<HTMLElement>('button')?.focus();
    return () => {
      if (before && before.isConnected && before !== document.body) before.focus();
    };
  }, [sessionId]);
  return (
    <div class="banner pairing-banner" role="alertdialog" aria-modal="false" aria-label={t.pairing.requestTitle} data-testid="pairing-banner">
      <div class="pairing-title" data-testid="pairing-title">
        <NameText template={p.outgoing ? t.pairing.confirmOutgoing : t.pairing.wantsToPair} name={name} />
      </div>
      {code && (
        <div class="muted" title={t.header.deviceCodeTooltip}>
          {t.header.deviceCodeLabel}: <span data-testid="pairing-device-code">{groupedCode(code)}</span>
        </div>
      )}
      <VerificationCode s={p.s} />
      <div class="banner-actions" ref={actions}>
        <button type="button" class="btn btn-small" disabled={p.busy} onClick={() => p.onDecide(p.s, false)} data-testid="pairing-reject">
          {t.pairing.reject}
        </button>
        <button type="button" class="btn btn-primary btn-small" disabled={p.busy} onClick={() => p.onDecide(p.s, true)} data-testid="pairing-accept">
          {t.pairing.acceptPairing}
        </button>
      </div>
      {p.error && <div class="error-text">{mapCoreError(p.error, t)}</div>}
    </div>
  );
}

function SlotCard(p: {
  slot: SlotDevice;
  side: Side;
  index: number;
  count: number;
  sharing: SharingStatus | null;
  controlled: boolean;
  transition: boolean;
  // The computer cannot be controlled (it said so); this one cannot control (Wayland here).
  inputless: boolean;
  noDirect: boolean;
  // The core's first transport status has arrived: before it, no link is known.
  known: boolean;
  canConnect: boolean;
  announced: boolean;
  onSwap: (j: number) => void;
  onUnplug: () => void;
  onDirect: () => void;
  onConnect: () => void;
  onPointerDown: (e: PointerEvent) => void;
}) {
  const { t } = useLang();
  const s = p.slot;
  const vertical = p.side === 'left' || p.side === 'right';
  const configured = Array.isArray(p.sharing?.configuredDeviceIds) && !!s.deviceId && (p.sharing!.configuredDeviceIds as string[]).includes(s.deviceId);
  const streaming = !!p.sharing?.active && !!s.sessionId && p.sharing?.sessionId === s.sessionId;
  const unreachable = Array.isArray(p.sharing?.unreachableSessionIds) ? (p.sharing!.unreachableSessionIds as string[]) : [];
  const link = slotLink(s, policy.blocked, p.announced, unreachable);
  const linkText = link === 'connecting' ? t.matrix.pendingConnection : link === 'disconnected' ? t.matrix.statusDisconnected : t.matrix.statusOffline;
  const status = !p.known
    ? UNKNOWN_STATUS
    : streaming
    ? t.matrix.controllerStreaming
    : link === 'unreachable'
      ? t.matrix.statusUnreachable
      : s.isConnected && s.sessionId && p.inputless
      ? fill(t.matrix.peerWayland, { name: s.name })
      : s.isConnected && s.sessionId
      ? configured
        ? fill(t.matrix.pushToCross, { dir: shortDir(t, p.side) })
        : t.matrix.statusPaired
      : linkText;
  const stop = (e: Event) => e.stopPropagation();
  return (
    <div
      class={`card slot-card${s.isConnected ? ' connected' : ''}`}
      title={fill(t.matrix.slotDragHint, { name: s.name, status: s.isConnected ? t.matrix.statusReadySlot : linkText })}
      onPointerDown={(e) => p.onPointerDown(e as PointerEvent)}
      data-testid="slot-card"
      data-side={p.side}
    >
      <div class="slot-head">
        <span class={`dot-status${s.isConnected ? ' on' : ''}`} />
        <span class="platform">{PLATFORM_ICON[s.platform]}</span>
        <bdi class="slot-name" title={s.name} data-testid="slot-name">
          {s.name}
        </bdi>
        <button type="button" class="icon-btn" title={t.matrix.disconnectSlotTitle} aria-label={t.matrix.disconnectSlotTitle} onPointerDown={stop} onClick={p.onUnplug} data-testid="slot-unplug">
          ×
        </button>
      </div>
      <div class="slot-status" title={configured && !streaming && s.isConnected ? t.matrix.pushToCrossTooltip : undefined} data-testid="slot-status">
        {status}
      </div>
      <div class="slot-actions">
        {p.count > 1 && (
          <>
            <button type="button" class="icon-btn" disabled={p.index === 0} onPointerDown={stop} onClick={() => p.onSwap(p.index - 1)} title={vertical ? t.matrix.moveUpSlot : t.matrix.moveLeftSlot} aria-label={vertical ? t.matrix.moveUpSlot : t.matrix.moveLeftSlot} data-testid="slot-move-earlier">
              {vertical ? '↑' : '←'}
            </button>
            <button type="button" class="icon-btn" disabled={p.index === p.count - 1} onPointerDown={stop} onClick={() => p.onSwap(p.index + 1)} title={vertical ? t.matrix.moveDownSlot : t.matrix.moveRightSlot} aria-label={vertical ? t.matrix.moveDownSlot : t.matrix.moveRightSlot} data-testid="slot-move-later">
              {vertical ? '↓' : '→'}
            </button>
          </>
        )}
        {s.isConnected && !p.controlled && s.sessionId ? (
          p.inputless || p.noDirect ? null : (
          <button type="button" class="btn btn-small" disabled={p.transition} title={t.matrix.directControlTitle} onPointerDown={stop} onClick={p.onDirect} data-testid="direct-control">
            {t.matrix.directControl}
          </button>
          )
        ) : !s.isConnected && p.canConnect ? (
          <button type="button" class="btn btn-small" title={t.matrix.flashConnectTooltip} onPointerDown={stop} onClick={p.onConnect} data-testid="slot-connect">
            {t.matrix.flashConnect}
          </button>
        ) : null}
      </div>
    </div>
  );
}

function Picker(p: {
  side: Side;
  slots: Slots;
  custom: Slots;
  candidates: Candidate[];
  devices: ScanDevice[];
  scanning: boolean;
  localCode: string;
  onClose: () => void;
  onScan: () => void;
  onPlace: (c: Candidate, viaCode?: string) => void;
  onUnplug: (s: SlotDevice) => void;
  onLimit: (code: string) => void;
}) {
  const { t } = useLang();
  const [query, setQuery] = useState('');
  const [manualOpen, setManualOpen] = useState(false);
  const [code, setCode] = useState('');
  const [codeError, setCodeError] = useState<string | null>(null);
  const codeRef = useRef<HTMLInputElement>(null);
  const placed = p.slots[p.side];
  const full = p.custom[p.side].length >= SIDE_CAPACITY;
  // The list turning empty while open starts one more scan per opening.
  const rescanned = useRef(false);
  const hadCandidates = useRef(p.candidates.length > 0);
  useEffect(() => {
    if (p.candidates.length > 0) hadCandidates.current = true;
    else if (hadCandidates.current && !rescanned.current && !p.scanning) {
      rescanned.current = true;
      p.onScan();
    }
  }, [p.candidates.length]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (manualOpen) setManualOpen(false);
      else p.onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [manualOpen]);
  const manualRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!manualOpen) return;
    const timer = setTimeout(() => codeRef.current?.focus(), 50);
    // A press outside the popover (and outside its toggle) closes it.
    const onPress = (e: MouseEvent) => {
      const el = e.target as Node | null;
      if (manualRef.current?.contains(el) || (el instanceof Element && el.closest('[data-testid="manual-open"]'))) return;
      setManualOpen(false);
    };
    document.addEventListener('mousedown', onPress, true);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onPress, true);
    };
  }, [manualOpen]);
  useEffect(() => {
    if (manualOpen) return;
    setCode('');
    setCodeError(null);
  }, [manualOpen]);

  const q = query.trim().toLowerCase();
  const shown = p.candidates.filter((c) => !q || c.name.toLowerCase().includes(q) || (c.deviceCode ?? '').includes(q));
  const codeOf = (s: SlotDevice) => {
    const c = p.candidates.find((x) => isSameDevice({ sessionId: x.sessionId, discoveryId: x.discoveryId, deviceId: x.deviceId }, s));
    return c?.deviceCode ?? p.devices.find((d) => d.id === s.discoveryId)?.deviceCode ?? null;
  };
  const copy = (digits: string) => {
    navigator.clipboard?.writeText(digits).then(() => Toast.success(t.header.deviceCodeCopied, 2000), () => undefined);
  };

  const submitCode = () => {
    const digits = codeDigits(code);
    if (digits.length !== 9) return setCodeError(t.matrix.manualAddInvalidFormat);
    if (digits === codeDigits(p.localCode)) return setCodeError(t.matrix.manualAddCannotSelf);
    if (full) return p.onLimit('ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED');
    if (totalPlaced(p.custom) >= MAX_DEVICES) return p.onLimit('ERR_LAYOUT_MAX_DEVICES_EXCEEDED');
    const found =
      p.candidates.find((c) => c.deviceCode && codeDigits(c.deviceCode) === digits) ??
      (() => {
        const d = p.devices.find((x) => x.deviceCode && codeDigits(x.deviceCode) === digits);
        return d ? p.candidates.find((c) => c.discoveryId === d.id) : undefined;
      })();
    if (!found || !found.discoveryId) return setCodeError(t.matrix.manualAddNotFound);
    p.onPlace(found, digits);
  };

  return (
    <Overlay onClose={p.onClose} testId="picker">
      <div class="panel picker" role="dialog" aria-modal="true" aria-label={t.matrix.pickerTitle}>
        <CloseButton onClick={p.onClose} title={t.common.close} />
        <h2>{t.matrix.pickerTitle}</h2>
        <p class="muted">
          {t.matrix.pickerSubtitle}
          {sideLabel(t, p.side)}
          {t.matrix.pickerSubtitleSuffix}
        </p>
        <div class="picker-cols">
          <div class="picker-left">
            <h3>
              {t.matrix.currentPlacedTitle} {placed.length} / {SIDE_CAPACITY}
            </h3>
            {placed.length === 0 && <p class="muted">{t.matrix.currentPlacedDesc}</p>}
            {placed.map((s) => {
              const c = codeOf(s);
              return (
                <div class="picker-row" key={s.id} data-testid="placed-row">
                  <span class={`dot-status${s.isConnected ? ' on' : ''}`} />
                  <bdi class="slot-name" title={s.name}>
                    {s.name}
                  </bdi>
                  <span class="muted code" title={c ? t.matrix.clickToCopyCode : undefined}>
                    {c ? groupedCode(codeDigits(c)) : s.isConnected ? t.matrix.statusReadySlot : t.matrix.pendingConnection}
                  </span>
                  <button type="button" class="btn btn-small" onClick={() => p.onUnplug(s)} data-testid="placed-remove">
                    {t.matrix.removeDeviceFromSlot}
                  </button>
                </div>
              );
            })}
            {full && <p class="notice">{fill(t.matrix.layoutSideLimitError, { max: SIDE_CAPACITY })}</p>}
          </div>
          <div class="picker-right">
            <div class="picker-tools">
              <input type="search" placeholder={t.matrix.searchPlaceholder} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} data-testid="picker-search" />
              <button type="button" class="btn btn-small" disabled={p.scanning} title={p.scanning ? t.matrix.scanning : t.matrix.rescanLan} onClick={p.onScan} data-testid="rescan">
                {t.matrix.rescan}
              </button>
              <button type="button" class="btn btn-small" onClick={() => setManualOpen((v) => !v)} data-testid="manual-open">
                {t.matrix.manualAddTitle}
              </button>
            </div>
            {manualOpen && (
              <div class="manual" ref={manualRef} data-testid="manual-add">
                <p class="muted">{t.matrix.manualAddHint}</p>
                <div class="manual-row">
                  <input
                    ref={codeRef}
                    inputMode="numeric"
                    placeholder={t.matrix.manualAddPlaceholder}
                    value={code}
                    onInput={(e) => {
                      const v = formatManualCode((e.target as HTMLInputElement).value);
                      (e.target as HTMLInputElement).value = v;
                      setCode(v);
                      setCodeError(null);
                    }}
                    onKeyDown={(e) => e.key === 'Enter' && submitCode()}
                    data-testid="manual-code"
                  />
                  <button type="button" class="btn btn-primary btn-small" title={t.matrix.flashConnectTooltip} disabled={!code || full} onClick={submitCode} data-testid="manual-submit">
                    {t.matrix.manualAddBtn}
                  </button>
                </div>
                {codeError && (
                  <p class="error-text" data-testid="manual-error">
                    {codeError}
                  </p>
                )}
              </div>
            )}
            {p.candidates.length === 0 ? (
              <div class="empty-state" data-testid="picker-empty">
                <p>{p.scanning ? t.matrix.searchingLan : t.matrix.noDevicesFound}</p>
                <p class="muted">{t.matrix.noDevicesDesc}</p>
              </div>
            ) : shown.length === 0 ? (
              <p class="muted">{t.matrix.noMatchingDevices}</p>
            ) : (
              shown.map((c) => {
                const at = sideOf(p.custom, { sessionId: c.sessionId, discoveryId: c.discoveryId, deviceId: c.deviceId });
                const here = at === p.side;
                const sideFull = !here && full;
                const status = at && !here ? `${c.status} · ${fill(t.matrix.currentlyAt, { dir: sideLabel(t, at) })}` : c.status;
                return (
                  <div class="picker-row" key={c.key} data-testid="candidate">
                    <span class="platform">{PLATFORM_ICON[c.platform]}</span>
                    <span class="cand-main">
                      <bdi class="slot-name" title={c.name} data-testid="candidate-name">
                        {c.name}
                      </bdi>
                      <span class="muted cand-status" title={status} data-testid="candidate-status">
                        {status}
                      </span>
                    </span>
                    {c.deviceCode && (
                      <span
                        class="code copyable"
                        role="button"
                        tabIndex={0}
                        title={t.matrix.clickToCopyCode}
                        onClick={() => copy(codeDigits(c.deviceCode!))}
                        onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && copy(codeDigits(c.deviceCode!))}
                      >
                        {groupedCode(codeDigits(c.deviceCode))}
                      </span>
                    )}
                    <button
                      type="button"
                      class="btn btn-small btn-primary"
                      disabled={here || sideFull}
                      title={sideFull ? t.matrix.slotLimitReachedNotice : undefined}
                      onClick={() => p.onPlace(c)}
                      data-testid="candidate-action"
                    >
                      {here ? t.matrix.alreadyAtPosition : sideFull ? t.matrix.sideFullButton : at ? t.matrix.moveToHere : t.matrix.flashConnect}
                    </button>
                  </div>
                );
              })
            )}
          </div>
        </div>
      </div>
    </Overlay>
  );
}

