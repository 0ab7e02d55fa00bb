import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useLang } from '../i18n';
import { api } from '../core/commands';
import type { Platform } from '../core/derive';
import {
  buildRecord,
  buildRequest,
  checkResponse,
  CONTACT_MAX,
  CONTENT_MAX,
  contentValid,
  failureText,
  FEEDBACK_TIMEOUT_MS,
  FeedbackError,
  guestId,
  gzip,
  shellFailure,
  timeoutError,
  toBase64,
  type Attachment,
  type FeedbackCategory,
} from '../core/feedback';
import { shell } from '../core/shell';
import { logger } from '../core/logger';
import { CloseButton, Overlay } from './Overlay';

const SUCCESS_CLOSE_MS = 3500;
const CATEGORIES: FeedbackCategory[] = ['bug', 'feature', 'question', 'other'];

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function randomUuid(): string {
  return crypto.randomUUID();
}

export function FeedbackModal(p: {
  open: boolean;
  onClose: () => void;
  available: boolean;
  url: string;
  version: string;
  platform: Platform;
  deviceName: string;
  fingerprint: string | null | undefined;
}) {
  const { t } = useLang();
  const [category, setCategory] = useState<FeedbackCategory>('bug');
  const [content, setContent] = useState('');
  const [contact, setContact] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const successTimer = useRef<number | null>(null);

  const closeClearing = () => {
    if (successTimer.current !== null) clearTimeout(successTimer.current);
    successTimer.current = null;
    setContent('');
    setContact('');
    setDone(false);
    setMessage(null);
    p.onClose();
  };
  const closeKeeping = () => {
    setMessage(null);
    p.onClose();
  };

  useLayoutEffect(() => {
    if (!p.open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') closeKeeping();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [p.open]);

  if (!p.open) return null;
  const trimmed = content.trim().length;
  const valid = contentValid(content);

  const submit = async () => {
    if (!valid) {
      setMessage(t.feedback.minCharsTip);
      return;
    }
    setSubmitting(true);
    setMessage(null);
    try {
      const logs = await api.recentLogs();
      let attachment: Attachment | null = null;
      if (logs) {
        const packed = await gzip(logs);
        attachment = packed ? { bytes: packed, type: 'application/gzip' } : { bytes: new TextEncoder().encode(logs), type: 'text/plain' };
      }
      const record = buildRecord({ category, content, contact, platform: p.platform, version: p.version, deviceName: p.deviceName, fingerprint: p.fingerprint });
      const boundary = `----danvelo${randomUuid().replace(/-/g, '')}`;
      const request = buildRequest(record, guestId(storage(), randomUuid), attachment, boundary);
      let timer: number | undefined;
      const timeout = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(timeoutError(p.url, FEEDBACK_TIMEOUT_MS)), FEEDBACK_TIMEOUT_MS) as unknown as number;
      });
      try {
        const sent = shell.sendFeedback(request.contentType, toBase64(request.body)).catch((e: unknown) => {
          throw shellFailure(String(e), p.url);
        });
        checkResponse(await Promise.race([sent, timeout]));
      } finally {
        clearTimeout(timer);
      }
      setDone(true);
      successTimer.current = setTimeout(closeClearing, SUCCESS_CLOSE_MS) as unknown as number;
    } catch (err) {
      const e = err instanceof FeedbackError ? err : new FeedbackError(String(err), null);
      logger.warn({ module: 'feedback', method: 'submit', message: 'feedback upload failed', data: { code: e.code, message: e.message } });
      setMessage(failureText(e, t.feedback));
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <Overlay onClose={closeKeeping} testId="feedback-dialog">
      <div class="panel feedback" role="dialog" aria-modal="true" aria-label={t.feedback.title}>
        <CloseButton onClick={closeClearing} title={t.common.close} />
        {!p.available ? (
          // A build without a feedback service says so and offers nothing to fill in.
          <div data-testid="feedback-unavailable-view">
            <h2>{t.feedback.title}</h2>
            <p class="notice" data-testid="feedback-unavailable">
              {t.feedback.unavailable}
            </p>
            <div class="dialog-actions">
              <button type="button" class="btn" onClick={closeKeeping} data-testid="feedback-cancel">
                {t.common.close}
              </button>
            </div>
          </div>
        ) : done ? (
          <div class="feedback-success" data-testid="feedback-success">
            <div class="dialog-icon icon-success" aria-hidden="true">
              ✓
            </div>
            <h2>{t.feedback.successTitle}</h2>
            <p>{t.feedback.successDesc}</p>
            <span class="pill pill-ok">{t.feedback.logsAttached}</span>
            <button type="button" class="btn btn-primary" onClick={closeClearing}>
              {t.feedback.gotIt}
            </button>
          </div>
        ) : (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void submit();
            }}
          >
            <h2>{t.feedback.title}</h2>
            <div class="field">
              <span class="label">{t.feedback.category}</span>
              <div class="segmented" role="radiogroup">
                {CATEGORIES.map((c) => (
                  <button
                    type="button"
                    key={c}
                    role="radio"
                    aria-checked={category === c}
                    class={category === c ? 'seg active' : 'seg'}
                    onClick={() => setCategory(c)}
                  >
                    {t.feedback[c === 'bug' ? 'catBug' : c === 'feature' ? 'catFeature' : c === 'question' ? 'catQuestion' : 'catOther']}
                  </button>
                ))}
              </div>
            </div>
            <label class="field">
              <span class="label">{t.feedback.contentLabel}</span>
              <textarea
                data-testid="feedback-content"
                maxLength={CONTENT_MAX}
                placeholder={t.feedback.contentPlaceholder}
                value={content}
                onInput={(e) => setContent((e.currentTarget as HTMLTextAreaElement).value.slice(0, CONTENT_MAX))}
              />
              <span class="field-foot">
                <span class="hint">{t.feedback.minCharsTip}</span>
                <span class={valid ? 'counter valid' : 'counter'} data-testid="feedback-counter">
                  {trimmed} / {CONTENT_MAX}
                </span>
              </span>
            </label>
            <label class="field">
              <span class="label">{t.feedback.contactLabel}</span>
              <input
                data-testid="feedback-contact"
                maxLength={CONTACT_MAX}
                placeholder={t.feedback.contactPlaceholder}
                value={contact}
                onInput={(e) => setContact((e.currentTarget as HTMLInputElement).value.slice(0, CONTACT_MAX))}
              />
            </label>
            <p class="notice">{t.feedback.deviceInfoNotice}</p>
            {message && (
              <p class="error-text" role="alert" data-testid="feedback-error">
                {message}
              </p>
            )}
            <div class="dialog-actions">
              <button type="button" class="btn" onClick={closeKeeping} data-testid="feedback-cancel">
                {t.common.cancel}
              </button>
              <button type="submit" class="btn btn-primary" disabled={submitting || !valid} data-testid="feedback-submit">
                {submitting ? t.feedback.submitting : t.feedback.submit}
              </button>
            </div>
          </form>
        )}
      </div>
    </Overlay>
  );
}
