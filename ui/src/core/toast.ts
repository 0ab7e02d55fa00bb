// One toast at a time. A repeated toast (same message and type) only restarts its timer; a
// different one replaces it. A replaced toast still runs its close callback: the error display's
// toast dismisses its failure that way, so a later identical failure toasts again.
export type ToastType = 'success' | 'warning' | 'error' | 'loading' | 'info';

export interface ToastRecord {
  id: string;
  type: ToastType;
  message: string;
  duration: number; // ms, 0 = until closed
  closable: boolean;
  createdAt: number;
  onClose?: () => void;
}

export interface ToastOptions {
  message: string;
  type?: ToastType;
  duration?: number;
  closable?: boolean;
  onClose?: () => void;
}

type Listener = (toasts: ToastRecord[]) => void;

export class ToastManager {
  private toasts: ToastRecord[] = [];
  private listeners = new Set<Listener>();

  constructor(
    private readonly now: () => number = () => Date.now(),
    private readonly random: () => number = Math.random,
  ) {}

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    fn(this.toasts);
    return () => void this.listeners.delete(fn);
  }

  list(): ToastRecord[] {
    return this.toasts;
  }

  show(input: string | ToastOptions): string {
    const o: ToastOptions = typeof input === 'string' ? { message: input } : input;
    const type = o.type ?? 'warning';
    const duration = o.duration ?? 3000;
    const current = this.toasts[0];
    if (current && current.message === o.message && current.type === type) {
      this.toasts = [{ ...current, duration, createdAt: this.now() }];
      this.notify();
      return current.id;
    }
    const record: ToastRecord = {
      id: this.newId(),
      type,
      message: o.message,
      duration,
      closable: o.closable ?? true,
      createdAt: this.now(),
      onClose: o.onClose,
    };
    const replaced = this.toasts;
    this.toasts = [record];
    for (const old of replaced) this.runClose(old);
    this.notify();
    return record.id;
  }

  success(message: string, duration = 3000, closeOrFlag?: boolean | (() => void)): string {
    return this.typed('success', message, duration, closeOrFlag, true);
  }
  warning(message: string, duration = 3000, closeOrFlag?: boolean | (() => void)): string {
    return this.typed('warning', message, duration, closeOrFlag, true);
  }
  error(message: string, duration = 3000, closeOrFlag?: boolean | (() => void)): string {
    return this.typed('error', message, duration, closeOrFlag, true);
  }
  info(message: string, duration = 3000, closeOrFlag?: boolean | (() => void)): string {
    return this.typed('info', message, duration, closeOrFlag, true);
  }
  loading(message: string, duration = 0, closeOrFlag?: boolean | (() => void)): string {
    return this.typed('loading', message, duration, closeOrFlag, false);
  }

  dismiss(id: string): void {
    const t = this.toasts.find((x) => x.id === id);
    if (!t) return;
    this.toasts = this.toasts.filter((x) => x.id !== id);
    this.runClose(t);
    this.notify();
  }

  clear(): void {
    const all = this.toasts;
    this.toasts = [];
    for (const t of all) this.runClose(t);
    this.notify();
  }

  clearLoading(): void {
    const loading = this.toasts.filter((t) => t.type === 'loading');
    if (loading.length === 0) return;
    this.toasts = this.toasts.filter((t) => t.type !== 'loading');
    for (const t of loading) this.runClose(t);
    this.notify();
  }

  private typed(type: ToastType, message: string, duration: number, closeOrFlag: boolean | (() => void) | undefined, closable: boolean) {
    if (typeof closeOrFlag === 'function') return this.show({ message, type, duration, closable, onClose: closeOrFlag });
    return this.show({ message, type, duration, closable: closeOrFlag ?? closable });
  }

  private runClose(t: ToastRecord): void {
    try {
      t.onClose?.();
    } catch (err) {
      console.error('[toast] close callback failed', err);
    }
  }

  private newId(): string {
    let suffix = '';
    for (let i = 0; i < 5; i++) suffix += Math.floor(this.random() * 36).toString(36);
    return `toast_${this.now()}_${suffix}`;
  }

  private notify(): void {
    for (const fn of [...this.listeners]) fn(this.toasts);
  }
}

export const Toast = new ToastManager();
