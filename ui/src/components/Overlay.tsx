import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusablesIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
}

// The open dialogs, the newest last: only the newest keeps the focus.
const openDialogs: HTMLElement[] = [];

// While mounted, the element takes the focus (its [data-autofocus] element, else its dialog
// panel, from where Tab reaches the first control), keeps Tab and
// Shift+Tab inside, pulls back a focus that moved behind it, and on unmount gives the focus back
// to where it was.
export function useFocusTrap(ref: { current: HTMLElement | null }, active = true) {
  useEffect(() => {
    const root = ref.current;
    if (!active || !root) return;
    const before = document.activeElement as HTMLElement | null;
    openDialogs.push(root);
    const top = () => openDialogs[openDialogs.length - 1] === root;
    const enter = () => {
      const panel = root.querySelector<HTMLElement>('[role="dialog"]') ?? root;
      const target = root.querySelector<HTMLElement>('[data-autofocus]') ?? panel;
      if (target === panel && !panel.hasAttribute('tabindex')) panel.setAttribute('tabindex', '-1');
      target.focus({ preventScroll: true });
    };
    if (!root.contains(document.activeElement)) enter();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !top()) return;
      const all = focusablesIn(root);
      if (all.length === 0) {
        e.preventDefault();
        return;
      }
      const at = all.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at < 0 || at === all.length - 1 ? 0 : at + 1;
      e.preventDefault();
      all[next].focus();
    };
    const onFocusIn = (e: FocusEvent) => {
      if (!top() || root.contains(e.target as Node)) return;
      // Toasts live outside every dialog and may keep the focus.
      if (e.target instanceof Element && e.target.closest('.toaster')) return;
      enter();
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
      const i = openDialogs.lastIndexOf(root);
      if (i >= 0) openDialogs.splice(i, 1);
      if (before && before.isConnected && before !== document.body) before.focus();
    };
  }, [active]);
}

// Closes on a primary-button click only when both the press and the release landed on the
// backdrop itself: a press that starts in the panel and ends outside does not close.
export function useBackdropClose(onClose: () => void, enabled = true) {
  const pressedOnBackdrop = useRef(false);
  return {
    onMouseDown: (e: MouseEvent) => {
      pressedOnBackdrop.current = e.button === 0 && e.target === e.currentTarget;
    },
    onMouseUp: (e: MouseEvent) => {
      const close = enabled && pressedOnBackdrop.current && e.button === 0 && e.target === e.currentTarget;
      pressedOnBackdrop.current = false;
      if (close) onClose();
    },
  };
}

export function CloseButton({ onClick, title }: { onClick: () => void; title: string }) {
  return (
    <button type="button" class="close-x" title={title} aria-label={title} onClick={onClick} data-testid="close-x">
      ×
    </button>
  );
}

export function Overlay(props: { onClose: () => void; closeOnBackdrop?: boolean; children: ComponentChildren; testId?: string; class?: string }) {
  const backdrop = useBackdropClose(props.onClose, props.closeOnBackdrop ?? true);
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref);
  return (
    <div ref={ref} class={`overlay ${props.class ?? ''}`} {...backdrop} data-testid={props.testId}>
      {props.children}
    </div>
  );
}
