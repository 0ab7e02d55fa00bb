// Whether the page holds its window: while a pairing, a dialog or a download it drives is under
// way, the desktop shell keeps the page of a hidden window (else it lets the page go after a while
// and makes it again when the window comes back). The shell asks through window.__danveloPageHeld.
const holders = new Set<string>();

export function holdPage(reason: string, held: boolean): void {
  if (held) holders.add(reason);
  else holders.delete(reason);
}

export function pageHeld(doc: Pick<Document, 'querySelector'> | null = typeof document === 'undefined' ? null : document): boolean {
  if (holders.size > 0) return true;
  // Every open dialog declares itself modal.
  return !!doc?.querySelector('[aria-modal="true"]');
}

export function installPageHeld(target: Record<string, unknown>): void {
  target.__danveloPageHeld = () => pageHeld();
}
