// The placed computers live in the core: the page sends every change of its slots, preferred
// sides and deliberate disconnects once it has taken the core's placements, takes them at start
// and whenever the core changes them (a controller kept on the side it entered from, the other
// computer's Disconnect), and on the first start of this version hands over what its own storage
// still holds, once. What the core could not store is said: a layout it refused (the cards go
// back to what it keeps), a Disconnect that holds only until the program ends, a file it could
// not read at start (once per start of the core).
import { invoke, on } from '../bridge';
import { newerStatus } from '../core/derive';
import type { Table } from '../i18n/en';
import { fill } from '../i18n';
import { loadPreferred, loadSlots, PREFERRED_KEY, SIDES, SLOTS_KEY, type Side, type Slots } from './slots';

export const HANDED_OVER_KEY = 'danvelo_placements_handed_over';
// The last load problem of the core's file this page showed ("{kind}:{at}").
export const PROBLEM_SHOWN_KEY = 'danvelo_placements_problem_shown';

export interface CorePlacements {
  slots: Record<string, unknown[]>;
  preferred: Record<string, string>;
  disconnected: string[];
  statusRevision?: number; // grows with every change of the core's in its run
  imported?: boolean;
  notKept?: string; // why the core's file does not hold what it holds for this run
  problem?: { kind: string; detail: string; keptAs?: string; at?: number };
}

export type PlacementNotice =
  | { kind: 'notSaved' | 'disconnectNotKept' | 'notKept'; reason: string }
  | { kind: 'unreadable' | 'damaged' | 'newer'; reason: string; keptAs?: string };

// The reason of a core failure without its code ("ERR_PLACEMENTS_NOT_SAVED: Read-only file system").
const reasonOf = (e: unknown) => String(e instanceof Error ? e.message : e).replace(/^(Error: )?ERR_[A-Z_]+: /, '');

export function placementNoticeText(n: PlacementNotice, t: Table): string {
  const text = fill(t.placements[n.kind], { reason: n.reason });
  return 'keptAs' in n && n.keptAs ? `${text} ${fill(t.placements.keptAs, { name: n.keptAs })}` : text;
}

// The notice a Disconnect's answer carries (disconnect_transport's "placementsNotKept").
export function disconnectAnswerNotice(answer: unknown): PlacementNotice | null {
  const why = (answer as { placementsNotKept?: unknown } | null)?.placementsNotKept;
  return typeof why === 'string' && why ? { kind: 'disconnectNotKept', reason: reasonOf(why) } : null;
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
  // The core's deliberate disconnects (this side's and the other side's): they decide.
  adoptDisconnected?: (ids: string[]) => void;
  // What the core could not store, for the user.
  notice?: (n: PlacementNotice) => void;
}

let notify: (n: PlacementNotice) => void = () => undefined;
export function reportPlacementNotice(n: PlacementNotice | null): void {
  if (n) notify(n);
}

let sending: Promise<unknown> = Promise.resolve();
let pendingSaves = 0;
// Until the page has taken the core's placements its own may be older than the core's: none of
// them is sent before.
let taken = false;
// A change of the core's that came while a save was under way: looked at once the saves are done.
let missed: (() => void) | null = null;
// Whether the core keeps the placements (it answered with them): only then is a failed change one
// the core could not store; a core without them leaves the page its own.
let coreKeeps = false;

// Sends the page's placements; the saves run one after the other, in order.
export function savePlacements(slots: Slots, preferred: Record<string, Side>): void {
  if (!taken) return;
  pendingSaves += 1;
  sending = sending
    .then(() => invoke('save_placements', { placements: { slots: slotsForCore(slots), preferred } }))
    .catch((e) => {
      // Refused (a read-only or full disk): said, and the cards go back to what the core keeps.
      if (!coreKeeps) return;
      notify({ kind: 'notSaved', reason: reasonOf(e) });
      missed ??= () => {
        invoke<CorePlacements>('placements_status').then(adoptNow, () => undefined);
      };
    })
    .finally(() => {
      pendingSaves -= 1;
      if (pendingSaves === 0 && missed) {
        const again = missed;
        missed = null;
        again();
      }
    });
}

// A disconnect holds in the core for the run whatever the disk does; its answer says when it is
// not kept across a restart.
export function saveDisconnected(ids: string[], disconnected: boolean): void {
  if (ids.length === 0) return;
  invoke<CorePlacements>('set_placement_disconnected', { ids, disconnected }).then(
    (answer) => {
      if (disconnected && answer?.notKept) notify({ kind: 'disconnectNotKept', reason: reasonOf(answer.notKept) });
      adoptNow(answer);
    },
    (e) => {
      if (coreKeeps) notify({ kind: disconnected ? 'disconnectNotKept' : 'notSaved', reason: reasonOf(e) });
    },
  );
}

let adoptNow: (p: CorePlacements | null | undefined) => void = () => undefined;

// Hands the stored layout over once, then follows the core. Returns the unlisten function.
export function startPlacementSync(s: PlacementSync): () => void {
  taken = false;
  coreKeeps = false;
  let stopped = false;
  let first = true;
  let newest: CorePlacements | null = null;
  notify = (n) => {
    if (!stopped) s.notice?.(n);
  };
  const adopt = (p: CorePlacements | null | undefined) => {
    if (stopped || !p || typeof p !== 'object') return;
    // A report older than the one taken (an answer that arrives after a newer event) changes nothing.
    if (newerStatus(newest, p) !== p) return;
    newest = p;
    if (Array.isArray(p.disconnected)) s.adoptDisconnected?.(p.disconnected.filter((x): x is string => typeof x === 'string'));
    if (first) {
      first = false;
      const problem = p.problem;
      const key = problem ? `${problem.kind}:${problem.at ?? ''}` : null;
      if (problem && key !== s.read(PROBLEM_SHOWN_KEY) && ['unreadable', 'damaged', 'newer'].includes(problem.kind)) {
        s.write(PROBLEM_SHOWN_KEY, key!);
        notify({ kind: problem.kind as 'unreadable', reason: problem.detail, keptAs: problem.keptAs });
      } else if (p.notKept) notify({ kind: 'notKept', reason: reasonOf(p.notKept) });
    }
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
    coreKeeps = true;
  };
  adoptNow = adopt;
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
