// The slot arrangement of the home view: computers placed on the four sides of the local screen,
// kept in local storage, joined with the live transport sessions for display.
import type { TransportSession } from '../core/commands';
import type { ScanDevice } from '../core/scan';

export type Side = 'top' | 'bottom' | 'left' | 'right';
export const SIDES: Side[] = ['top', 'bottom', 'left', 'right'];
export const SIDE_CAPACITY = 4;
export const MAX_DEVICES = 32;
export const SLOTS_KEY = 'danvelo_topology_slots_v2';
export const PREFERRED_KEY = 'danvelo_topology_preferred_positions';

export type SlotPlatform = 'windows' | 'macos' | 'linux' | 'unknown';

export interface SlotDevice {
  id: string;
  name: string;
  platform: SlotPlatform;
  sessionId?: string;
  deviceId?: string;
  discoveryId?: string;
  isConnected: boolean;
  direction: Side;
}

export type Slots = Record<Side, SlotDevice[]>;

export const emptySlots = (): Slots => ({ top: [], bottom: [], left: [], right: [] });
export const isSide = (v: unknown): v is Side => typeof v === 'string' && (SIDES as string[]).includes(v);

const str = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);

function readSlot(v: unknown, side: Side): SlotDevice | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  const id = str(o.id);
  if (!id) return null;
  const platform = (['windows', 'macos', 'linux'] as const).find((p) => p === o.platform) ?? 'unknown';
  return {
    id,
    name: typeof o.name === 'string' ? o.name : '',
    platform,
    sessionId: str(o.sessionId),
    deviceId: str(o.deviceId),
    discoveryId: str(o.discoveryId),
    isConnected: o.isConnected === true,
    direction: side,
  };
}

// Stored slots: at most four per side; `rewrite` tells when the shortened object must be stored.
export function loadSlots(raw: string | null): { slots: Slots; rewrite: boolean } {
  const slots = emptySlots();
  if (raw === null) return { slots, rewrite: false };
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return { slots, rewrite: false };
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return { slots, rewrite: false };
  let rewrite = false;
  for (const side of SIDES) {
    const list = (parsed as Record<string, unknown>)[side];
    if (!Array.isArray(list)) continue;
    if (list.length > SIDE_CAPACITY) rewrite = true;
    slots[side] = list
      .slice(0, SIDE_CAPACITY)
      .map((v) => readSlot(v, side))
      .filter((s): s is SlotDevice => s !== null);
  }
  return { slots, rewrite };
}

export const totalPlaced = (slots: Slots) => SIDES.reduce((n, s) => n + slots[s].length, 0);

// Identity of two placed or found devices: any shared non-empty id; names never count.
export interface DeviceIds {
  id?: string | null;
  deviceId?: string | null;
  sessionId?: string | null;
  discoveryId?: string | null;
}
export function isSameDevice(a: DeviceIds, b: DeviceIds): boolean {
  const same = (x?: string | null, y?: string | null) => !!x && !!y && x === y;
  return same(a.deviceId, b.deviceId) || same(a.sessionId, b.sessionId) || same(a.discoveryId, b.discoveryId) || same(a.id, b.id);
}

const ACTIVE = new Set(['authenticated', 'connecting', 'authenticating']);
export function activeSessions(sessions: TransportSession[], dismissed: ReadonlySet<string>): TransportSession[] {
  return sessions.filter((s) => ACTIVE.has(s.state) && !dismissed.has(s.sessionId));
}

// The platform an announcement names.
export function scanPlatform(p: string | null | undefined): SlotPlatform {
  const v = (p ?? '').toLowerCase();
  if (v.includes('mac')) return 'macos';
  if (v.includes('win')) return 'windows';
  if (v.includes('linux')) return 'linux';
  return 'unknown';
}

export function sessionMatchesSlot(slot: SlotDevice, s: TransportSession): boolean {
  return (
    slot.sessionId === s.sessionId ||
    (!!slot.deviceId && slot.deviceId === s.remoteDeviceId) ||
    (!!slot.discoveryId && slot.discoveryId === s.discoveryId)
  );
}

// The displayed slots: stored slots joined with the first active session of the same device.
// `platformOf` names a session's platform (by default the mark the slot keeps).
export function currentSlots(
  custom: Slots,
  active: TransportSession[],
  platformOf: (s: TransportSession, slot: SlotDevice) => SlotPlatform = (_s, slot) => slot.platform,
): Slots {
  const out = emptySlots();
  for (const side of SIDES) {
    out[side] = custom[side].slice(0, SIDE_CAPACITY).map((slot) => {
      const s = active.find((x) => sessionMatchesSlot(slot, x));
      if (!s) return { ...slot, sessionId: undefined, isConnected: false };
      const authed = s.state === 'authenticated';
      return {
        ...slot,
        sessionId: s.sessionId,
        deviceId: (authed && s.remoteDeviceId) || slot.deviceId,
        isConnected: authed,
        platform: platformOf(s, slot),
      };
    });
  }
  return out;
}

// What a card says of its computer: connected; connecting only while an attempt is under way (a
// session is connecting or authenticating); else, while the computer is announced, disconnected
// when the core keeps a deliberate disconnect of it (made on either side: `blocked`), and offline
// when it is not announced. A connected computer whose peer let a handoff go unanswered is not
// reachable until heard again.
export type SlotLink = 'connected' | 'unreachable' | 'connecting' | 'disconnected' | 'offline';
export function slotLink(slot: SlotDevice, blocked: ReadonlySet<string>, announced: boolean, unreachable: readonly string[] = []): SlotLink {
  if (slot.isConnected) return slot.sessionId && unreachable.includes(slot.sessionId) ? 'unreachable' : 'connected';
  if (slot.sessionId) return 'connecting';
  if (!announced) return 'offline';
  const keys = [slot.deviceId, slot.discoveryId, slot.id].filter((k): k is string => !!k && !!k.trim()).map(idKey);
  return keys.some((k) => blocked.has(k)) ? 'disconnected' : 'offline';
}

// Removes the device from every side and appends it to `side`; unchanged when that side or the
// total is full by then.
export function placeSlot(slots: Slots, slot: SlotDevice, side: Side): Slots {
  const out = emptySlots();
  for (const s of SIDES) out[s] = slots[s].filter((x) => !isSameDevice(x, slot));
  if (out[side].length >= SIDE_CAPACITY || totalPlaced(out) >= MAX_DEVICES) return slots;
  out[side] = [...out[side], { ...slot, direction: side }];
  return out;
}

export function removeSlot(slots: Slots, slot: DeviceIds): Slots {
  const out = emptySlots();
  for (const s of SIDES) out[s] = slots[s].filter((x) => !isSameDevice(x, slot));
  return out;
}

// Where a card's Connect dials: the announcement under the discovery id the card was saved with;
// else, for a computer known by its device id (one that restarted announces under a new discovery
// id), an announcement carrying that id, one with the card's name first. Each dial must prove the
// device's key, so an entry that only claims the id can only fail.
export function cardAnnouncement(devices: readonly ScanDevice[], slot: SlotDevice): ScanDevice | undefined {
  const saved = slot.discoveryId ? devices.find((d) => d.id === slot.discoveryId) : undefined;
  if (saved && (!slot.deviceId || !saved.deviceId || saved.deviceId === slot.deviceId)) return saved;
  if (!slot.deviceId) return undefined;
  const claims = devices.filter((d) => d.deviceId === slot.deviceId);
  return claims.find((d) => idKey(d.name ?? '') === idKey(slot.name)) ?? claims[0];
}

export function swapSlots(slots: Slots, side: Side, i: number, j: number): Slots {
  const list = [...slots[side]];
  if (i < 0 || j < 0 || i >= list.length || j >= list.length) return slots;
  [list[i], list[j]] = [list[j], list[i]];
  return { ...slots, [side]: list };
}

export function sideOf(slots: Slots, device: DeviceIds): Side | null {
  return SIDES.find((s) => slots[s].some((x) => isSameDevice(x, device))) ?? null;
}

// Preferred sides, keyed by lower-cased trimmed names and ids.
export const idKey = (v: string) => v.trim().toLowerCase();
export function loadPreferred(raw: string | null): Record<string, Side> {
  const out: Record<string, Side> = {};
  if (!raw) return out;
  try {
    const o = JSON.parse(raw);
    if (typeof o !== 'object' || o === null || Array.isArray(o)) return out;
    for (const [k, v] of Object.entries(o)) if (isSide(v)) out[k] = v;
  } catch {
    /* unreadable: none */
  }
  return out;
}
export function withPreferred(pref: Record<string, Side>, ids: (string | null | undefined)[], side: Side): Record<string, Side> {
  const out = { ...pref };
  for (const id of ids) if (id && id.trim()) out[idKey(id)] = side;
  return out;
}

// Device codes: nine digits, typed with any separators.
export const codeDigits = (v: string) => v.replace(/\D/g, '');
// A device code is written one way everywhere: three groups of three digits joined by "-".
export const groupedCode = (digits: string) => (digits.match(/.{1,3}/g) ?? []).join('-');
export const formatManualCode = (input: string) => groupedCode(codeDigits(input).slice(0, 9));
