// The placed computers live in the core: the page sends every change of its slots, preferred
// sides and deliberate disconnects once it has taken the core's placements, takes them at start
// and whenever the core changes them (a controller kept on the side it entered from), and on the
// first start of this version hands over what its own storage still holds, once.
import { invoke, on } from '../bridge';
import { loadPreferred, loadSlots, PREFERRED_KEY, SIDES, SLOTS_KEY, type Side, type Slots } from './slots';

export const HANDED_OVER_KEY = 'danvelo_placements_handed_over';

export interface CorePlacements {
  slots: Record<string, unknown[]>;
  preferred: Record<string, string>;
  disconnected: string[];
  imported?: boolean;
}

// The core's form of the page's slots: what identifies and names each card.
export function slotsForCore(slots: Slots): Record<Side, unknown[]> {
  const out = {} as Record<Side, unknown[]>;
  for (const side of SIDES)
    out[side] = slots[side].map((s) => ({
      id: s.id,
      name: s.name,
      platform: s.platform,
      ...(s.deviceId ? { deviceId: s.deviceId } : {}),
      ...(s.discoveryId ? { discoveryId: s.discoveryId } : {}),
    }));
  return out;
}

export function slotsFromCore(p: CorePlacements): Slots {
  return loadSlots(JSON.stringify(p.slots ?? {})).slots;
}

export interface PlacementSync {
  read: (key: string) => string | null;
  write: (key: string, value: string) => void;
  blocked: () => string[];
  // The core's placements, taken into the page (its storage and its view).
  adopt: (slots: Slots, preferred: Record<string, Side>) => void;
}

let sending: Promise<unknown> = Promise.resolve();
let pendingSaves = 0;
// Until the page has taken the core's placements its own may be older than the core's: none of
// them is sent before.
let taken = false;
// A change of the core's that came while a save was under way: looked at once the saves are done.
let missed: (() => void) | null = null;

// Sends the page's placements; the saves run one after the other, in order.
export function savePlacements(slots: Slots, preferred: Record<string, Side>): void {
  if (!taken) return;
  pendingSaves += 1;
  sending = sending
    .then(() => invoke('save_placements', { placements: { slots: slotsForCore(slots), preferred } }))
    .catch(() => undefined)
    .finally(() => {
      pendingSaves -= 1;
      if (pendingSaves === 0 && missed) {
        const again = missed;
        missed = null;
        again();
      }
    });
}

export function saveDisconnected(ids: string[], disconnected: boolean): void {
  if (ids.length === 0) return;
  void invoke('set_placement_disconnected', { ids, disconnected }).catch(() => undefined);
}

// Hands the stored layout over once, then follows the core. Returns the unlisten function.
export function startPlacementSync(s: PlacementSync): () => void {
  taken = false;
  let stopped = false;
  const adopt = (p: CorePlacements | null | undefined) => {
    if (stopped || !p || typeof p !== 'object') return;
    if (pendingSaves > 0) {
      // The core's answer to the saves under way may be newer than this: asked for once they end.
      missed = () => {
        invoke<CorePlacements>('placements_status').then(adopt, () => undefined);
      };
      return;
    }
    const slots = slotsFromCore(p);
    const preferred = loadPreferred(JSON.stringify(p.preferred ?? {}));
    s.write(SLOTS_KEY, JSON.stringify(slots));
    s.write(PREFERRED_KEY, JSON.stringify(preferred));
    s.adopt(slots, preferred);
    taken = true;
  };
  const off = on<CorePlacements>('placements-changed', adopt);
  void (async () => {
    try {
      if (s.read(HANDED_OVER_KEY) !== 'true') {
        const slots = loadSlots(s.read(SLOTS_KEY)).slots;
        const preferred = loadPreferred(s.read(PREFERRED_KEY));
        await invoke('import_page_placements', { placements: { slots: slotsForCore(slots), preferred, disconnected: s.blocked() } });
        s.write(HANDED_OVER_KEY, 'true');
      }
      adopt(await invoke<CorePlacements>('placements_status'));
    } catch {
      /* a core without placements: the page keeps its own */
      taken = true;
    }
  })();
  return () => {
    stopped = true;
    off();
  };
}
