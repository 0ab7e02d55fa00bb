import type { ComponentChildren } from 'preact';
import { useLayoutEffect } from 'preact/hooks';
import { useLang } from '../i18n';
import { CloseButton, Overlay } from './Overlay';

export type Variant = 'warning' | 'success' | 'danger' | 'info';

export interface ConfirmDialogProps {
  open: boolean;
  title?: string;
  variant?: Variant;
  confirmVariant?: Variant;
  icon?: ComponentChildren;
  content?: ComponentChildren;
  message?: ComponentChildren;
  description?: ComponentChildren;
  confirmText?: string;
  cancelText?: string;
  onConfirm?: () => void;
  onCancel?: () => void;
  onClose: () => void;
  loading?: boolean;
  showCloseButton?: boolean;
  closeOnBackdrop?: boolean;
  testId?: string;
}

const ICONS: Record<Variant, string> = { success: '✓', danger: '!', info: 'i', warning: '⚠' };

export function ConfirmDialog(p: ConfirmDialogProps) {
  const { t } = useLang();
  const variant = p.variant ?? 'warning';
  const loading = p.loading ?? false;
  useLayoutEffect(() => {
    if (!p.open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !loading) {
        e.stopPropagation();
        p.onClose();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [p.open, loading, p.onClose]);
  if (!p.open) return null;
  const title =
    p.title ??
    (variant === 'danger'
      ? t.common.dangerTitle
      : variant === 'warning'
        ? t.common.warningTitle
        : variant === 'success'
          ? t.common.successTitle
          : t.common.noticeTitle);
  return (
    <Overlay onClose={p.onClose} closeOnBackdrop={(p.closeOnBackdrop ?? true) && !loading} class="top" testId={p.testId ?? 'confirm-dialog'}>
      <div class={`panel dialog dialog-${variant}`} role="dialog" aria-modal="true" aria-label={title}>
        {(p.showCloseButton ?? true) && <CloseButton onClick={() => !loading && p.onClose()} title={t.common.close} />}
        <div class={`dialog-icon icon-${variant}`} aria-hidden="true">
          {p.icon ?? ICONS[variant] ?? ICONS.warning}
        </div>
        <h2 class="dialog-title">{title}</h2>
        <div class="dialog-content">{p.content ?? p.message}</div>
        {p.description && <p class="dialog-desc">{p.description}</p>}
        <div class="dialog-actions">
          {p.cancelText && (
            <button type="button" class="btn" disabled={loading} onClick={() => (p.onCancel ?? p.onClose)()} data-testid="dialog-cancel">
              {p.cancelText}
            </button>
          )}
          {p.confirmText && (
            <button
              type="button"
              class={`btn btn-${p.confirmVariant ?? variant}`}
              disabled={loading}
              onClick={() => p.onConfirm?.()}
              data-testid="dialog-confirm"
            >
              {loading && <span class="spinner" aria-hidden="true" />}
              {p.confirmText}
            </button>
          )}
        </div>
      </div>
    </Overlay>
  );
}
