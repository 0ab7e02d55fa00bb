// The edge layout pushed to the core: placements built from the displayed slots, submitted
// through a serial queue with a revision above every revision the core has reported.
import type { SharingStatus } from '../core/commands';
import { fill } from '../i18n';
import type { Table } from '../i18n/en';
import { MAX_DEVICES, SIDE_CAPACITY, type Side, type Slots } from './slots';

export interface Placement {
  deviceId: string;
  direction: Side;
  order: number;
}

const ORDER: Side[] = ['left', 'right', 'top', 'bottom'];

// Only trusted devices count, and none in `off` (a computer that cannot be controlled); orders
// count the slots that count on a side from 0.
export function buildPlacements(slots: Slots, trustedIds: ReadonlySet<string>, off: ReadonlySet<string> = new Set()): Placement[] {
  const out: Placement[] = [];
  for (const side of ORDER) {
    let order = 0;
    for (const slot of slots[side]) {
      if (!slot.deviceId || !trustedIds.has(slot.deviceId) || off.has(slot.deviceId)) continue;
      out.push({ deviceId: slot.deviceId, direction: side, order: order++ });
    }
  }
  return out;
}

export function limitError(placements: Placement[]): string | null {
  if (placements.length > MAX_DEVICES) return 'ERR_LAYOUT_MAX_DEVICES_EXCEEDED';
  for (const side of ORDER) {
    if (placements.filter((p) => p.direction === side).length > SIDE_CAPACITY) return 'ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED';
  }
  return null;
}

export type Configure = (layout: { revision: number; placements: Placement[] }) => Promise<SharingStatus>;

export class LayoutQueue {
  revision = 0;
  submitted: string | null = null;
  private lastReported = 0;
  private tail: Promise<void> = Promise.resolve();

  constructor(
    private readonly configure: Configure,
    private readonly onError: (text: string | null) => void,
    private readonly onStatus: (s: SharingStatus) => void = () => {},
  ) {}

  // A status from the core. True when the core's layout was reset and must be sent again.
  observe(status: SharingStatus): boolean {
    const reported = typeof status.layoutRevision === 'number' ? status.layoutRevision : 0;
    const reset = reported === 0 && this.lastReported > 0;
    this.lastReported = reported;
    if (reported > this.revision) this.revision = reported;
    if (reset) this.submitted = null;
    return reset;
  }

  // The permission status turned ready: send again, forget the error.
  permissionsReady(): void {
    this.submitted = null;
    this.onError(null);
  }

  forget(): void {
    this.submitted = null;
  }

  // Queues a submission when the key differs from the last submitted one.
  sync(key: string, placements: Placement[]): Promise<void> | null {
    if (key === this.submitted) return null;
    this.submitted = key;
    const job = async () => {
      if (this.submitted !== key) return; // superseded before it started
      const limit = limitError(placements);
      if (limit) {
        this.failed(key, limit);
        return;
      }
      this.revision += 1;
      try {
        const status = await this.configure({ revision: this.revision, placements });
        const reported = typeof status?.layoutRevision === 'number' ? status.layoutRevision : 0;
        if (reported > this.revision) this.revision = reported;
        this.onStatus(status);
        this.onError(null);
      } catch (e) {
        this.failed(key, String(e));
      }
    };
    this.tail = this.tail.then(job, job);
    return this.tail;
  }

  // The revision for a layout sent outside the queue (terminate-all).
  nextRevision(): number {
    this.revision = Math.max(this.revision, this.lastReported) + 1;
    return this.revision;
  }

  private failed(key: string, text: string): void {
    if (this.submitted === key) this.submitted = null;
    if (!/permission/i.test(text)) this.onError(text);
  }
}

export type LayoutErrorKind = 'sideLimit' | 'capacity' | 'info' | 'retryable';

export function layoutErrorView(text: string, t: Table): { message: string; kind: LayoutErrorKind } {
  if (text.includes('ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED') || text.includes('per side'))
    return { message: fill(t.matrix.layoutSideLimitError, { max: SIDE_CAPACITY }), kind: 'sideLimit' };
  if (text.includes('ERR_LAYOUT_MAX_DEVICES_EXCEEDED') || text === t.matrix.layoutCapacityError || text.includes('Maximum 8 devices'))
    return { message: fill(t.matrix.layoutUltraMaxError, { max: MAX_DEVICES }), kind: 'capacity' };
  if (text.includes('ERR_LAYOUT_UNTRUSTED_DEVICE')) return { message: t.matrix.layoutUntrustedError, kind: 'info' };
  if (text.includes('ERR_LAYOUT_REVISION_OUTDATED')) return { message: t.matrix.layoutRevisionOutdated, kind: 'retryable' };
  return { message: text.trim(), kind: 'retryable' };
}
