import { useEffect, useRef, useState } from 'preact/hooks';
import { useLang } from '../i18n';
import { Toast, type ToastRecord } from '../core/toast';

const EXIT_MS = 200;

function ToastCard({ toast }: { toast: ToastRecord }) {
  const { t } = useLang();
  const [leaving, setLeaving] = useState(false);
  const remaining = useRef(toast.duration);
  const timer = useRef<number | null>(null);
  const startedAt = useRef(0);

  const close = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setLeaving(true);
    setTimeout(() => Toast.dismiss(toast.id), EXIT_MS);
  };
  const start = (ms: number) => {
    if (timer.current !== null) clearTimeout(timer.current);
    startedAt.current = Date.now();
    timer.current = setTimeout(close, ms) as unknown as number;
  };

  // A repeated toast arrives with a new creation time: the timer restarts from its duration.
  useEffect(() => {
    remaining.current = toast.duration;
    if (toast.duration > 0) start(toast.duration);
    return () => {
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, [toast.createdAt, toast.duration]);

  const pause = () => {
    if (timer.current === null) return;
    clearTimeout(timer.current);
    timer.current = null;
    remaining.current = Math.max(0, remaining.current - (Date.now() - startedAt.current));
  };
  const resume = () => {
    if (toast.duration <= 0 || leaving || timer.current !== null) return;
    if (remaining.current <= 0) close();
    else start(remaining.current);
  };

  return (
    <div
      class={`toast toast-${toast.type}${leaving ? ' leaving' : ''}`}
      role={toast.type === 'error' ? 'alert' : 'status'}
      data-testid="toast"
      data-type={toast.type}
      onMouseEnter={pause}
      onMouseLeave={resume}
    >
      {toast.type === 'loading' && <span class="spinner" aria-hidden="true" />}
      <span class="toast-message">{toast.message}</span>
      {toast.closable && (
        <button type="button" class="toast-close" title={t.common.close} aria-label={t.common.close} onClick={close} data-testid="toast-close">
          ×
        </button>
      )}
    </div>
  );
}

export function Toaster() {
  const [toasts, setToasts] = useState<ToastRecord[]>([]);
  useEffect(() => Toast.subscribe(setToasts), []);
  return (
    <div class="toaster" aria-live="polite">
      {toasts.map((x) => (
        <ToastCard key={x.id} toast={x} />
      ))}
    </div>
  );
}
