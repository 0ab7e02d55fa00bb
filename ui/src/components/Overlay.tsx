import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';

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
  return (
    <div class={`overlay ${props.class ?? ''}`} {...backdrop} data-testid={props.testId}>
      {props.children}
    </div>
  );
}
