import { useState } from 'preact/hooks';
import { useLang } from '../i18n';
import { ConfirmDialog } from './ConfirmDialog';

export const QUIT_WAIT_MS = 1000;

export function CloseConfirmModal(p: {
  open: boolean;
  onClose: () => void;
  onContinue: () => void;
  // Rejects pending pairings, ends remote control and exits; the exit closes the sessions.
  onForceQuit: () => Promise<void>;
}) {
  const { t } = useLang();
  const [quitting, setQuitting] = useState(false);
  return (
    <ConfirmDialog
      open={p.open}
      variant="warning"
      confirmVariant="danger"
      title={t.closeConfirm.title}
      message={t.closeConfirm.message}
      confirmText={t.closeConfirm.forceQuit}
      cancelText={t.closeConfirm.continueUsing}
      loading={quitting}
      onCancel={p.onContinue}
      onClose={p.onClose}
      onConfirm={() => {
        setQuitting(true);
        void p.onForceQuit();
      }}
      testId="close-dialog"
    />
  );
}
