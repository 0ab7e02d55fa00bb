import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { fill, useLang, type Lang } from '../i18n';
import { api, type DeviceIdentitySummary, type PermissionEntry, type PermissionStatus, type RuntimeStatus } from '../core/commands';
import { Toast } from '../core/toast';
import { applyDownloadEvent, barWidth, installerTookOver, isNoUpdateMessage, NO_PROGRESS, progressText, type Progress } from '../core/update';
import type { UpdateInfo } from '../core/shell';
import type { Platform } from '../core/derive';
import { logger } from '../core/logger';
import { mapCoreError, switchSaveError } from '../core/errors';
import { openSwitch, serialSwitch, type SwitchSetting, type SwitchView } from '../core/switches';
import { CloseButton, Overlay } from './Overlay';

export const NAME_MAX = 16;
const SAVED_BADGE_MS = 2500;
const MIN_CHECK_MS = 2000;
export const CACHED_NAME_KEY = 'danvelo_cached_device_name';

export interface SettingsProps {
  runtime: RuntimeStatus | null;
  identity: DeviceIdentitySummary | null;
  permissions: PermissionStatus | null;
  busy: boolean;
  error: string | null;
  platform: Platform;
  updatesAvailable: boolean;
  onClose: () => void;
  onIdentity: (id: DeviceIdentitySummary) => void;
  setBusy: (b: boolean) => void;
  setError: (e: string | null) => void;
  runAction: <T>(action: () => Promise<T>, apply: (v: T) => void) => Promise<void>;
  onPermissions: (p: PermissionStatus) => void;
  openSystemSettings: (kind: 'input_monitoring' | 'accessibility') => Promise<void>;
}

function Switch(p: { checked: boolean; onChange: (v: boolean) => void; label: string; testId: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={p.checked}
      aria-label={p.label}
      class={p.checked ? 'switch on' : 'switch'}
      onClick={() => p.onChange(!p.checked)}
      data-testid={p.testId}
    >
      <span class="knob" />
    </button>
  );
}

// Shared by every opening of the page, so a reopened page's read waits for the last one's writes.
const clipboardSetting = serialSwitch(api.clipboardSync, api.setClipboardSync);
const noFlashSetting = serialSwitch(api.disallowFlash, api.setDisallowFlash);

// The switch's value and the refusal of its last write, if the core could not save it.
function useSwitch(setting: SwitchSetting): [boolean, (value: boolean) => void, string | null] {
  const [value, setValue] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const view = useRef<SwitchView | null>(null);
  useLayoutEffect(() => {
    const opened = openSwitch(setting, setValue, setError);
    view.current = opened;
    return () => opened.close();
  }, [setting]);
  return [value, (v) => view.current?.change(v), error];
}

function SwitchError(p: { error: string | null; testId: string }) {
  const { t } = useLang();
  if (!p.error) return null;
  return (
    <p class="error-text" role="alert" data-testid={p.testId}>
      {switchSaveError(p.error, t)}
    </p>
  );
}

function Help({ tip }: { tip: string }) {
  return (
    <span class="help" title={tip} aria-label={tip} tabIndex={0}>
      ?
    </span>
  );
}

function pillKey(state: string) {
  switch (state) {
    case 'granted':
      return 'permGranted';
    case 'not_requested':
      return 'permNotRequested';
    case 'waiting_for_user':
      return 'permWaiting';
    case 'restart_required':
      return 'permRestart';
    case 'not_applicable':
      return 'permNotApplicable';
    default:
      return 'permDenied';
  }
}

function DeviceName(p: SettingsProps) {
  const { t } = useLang();
  const shown = p.identity?.displayName || p.runtime?.deviceName || '';
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(shown);
  const [saved, setSaved] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!editing) setValue(shown);
  }, [shown]);

  // Focus and select as the field appears, so keys typed right after the click are not lost to
  // a late select().
  useLayoutEffect(() => {
    if (!editing) return;
    input.current?.focus();
    input.current?.select();
  }, [editing]);

  const start = () => {
    setValue(shown);
    setEditing(true);
  };
  // Cancelling drops the edit and the failure it left.
  const cancel = () => {
    setEditing(false);
    p.setError(null);
  };
  const save = async () => {
    const name = value.trim();
    if (!name || p.busy) return;
    if (name === shown && name === (p.identity?.displayName ?? '')) {
      setEditing(false);
      return;
    }
    p.setBusy(true);
    p.setError(null);
    try {
      const id = await api.renameDevice(name);
      p.onIdentity(id);
      try {
        localStorage.setItem(CACHED_NAME_KEY, id.displayName);
      } catch {
        /* storage unavailable */
      }
      setEditing(false);
      setSaved(true);
      setTimeout(() => setSaved(false), SAVED_BADGE_MS);
    } catch (e) {
      p.setError(String(e));
    } finally {
      p.setBusy(false);
    }
  };

  return (
    <div class="row" data-testid="device-name-row">
      <span class="row-label">{t.settings.deviceNameLabel}</span>
      {editing ? (
        <span class="row-edit">
          <input
            ref={input}
            data-testid="device-name-input"
            value={value}
            maxLength={NAME_MAX}
            placeholder={t.settings.deviceNamePlaceholder}
            onInput={(e) => {
              const v = (e.currentTarget as HTMLInputElement).value.slice(0, NAME_MAX);
              (e.currentTarget as HTMLInputElement).value = v;
              setValue(v);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                cancel();
              } else if (e.key === 'Enter') {
                void save();
              }
            }}
          />
          <button type="button" class="btn btn-small" title={t.settings.clearDeviceName} onClick={() => setValue('')}>
            {t.settings.clearDeviceName}
          </button>
          <button type="button" class="btn btn-small btn-primary" disabled={p.busy || !value.trim()} onClick={() => void save()} data-testid="device-name-save">
            {t.common.save}
          </button>
          <button type="button" class="btn btn-small" onClick={cancel} data-testid="device-name-cancel">
            {t.common.cancel}
          </button>
        </span>
      ) : (
        <span class="row-value">
          <span class="device-name" data-testid="device-name">
            {shown}
          </span>
          {saved && (
            <span class="pill pill-ok" data-testid="saved-badge">
              ✓ {t.common.saved}
            </span>
          )}
          <button type="button" class="btn btn-small" onClick={start} data-testid="device-name-edit">
            {t.common.edit}
          </button>
        </span>
      )}
    </div>
  );
}

function LanguageRow() {
  const { t, lang, setLanguage } = useLang();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);
  const pick = (l: Lang) => {
    setLanguage(l);
    setOpen(false);
  };
  // A menu by keyboard: the arrow keys, Home and End move between its items (the open menu starts
  // on the chosen one); Escape closes it and gives the focus back to its button.
  const items = () => Array.from(box.current?.querySelectorAll<HTMLButtonElement>('[role="menuitemradio"]') ?? []);
  useLayoutEffect(() => {
    if (open) items().find((b) => b.getAttribute('aria-checked') === 'true')?.focus();
  }, [open]);
  const onMenuKey = (e: KeyboardEvent) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const next =
      e.key === 'ArrowDown' ? (at + 1) % list.length : e.key === 'ArrowUp' ? (at - 1 + list.length) % list.length : e.key === 'Home' ? 0 : e.key === 'End' ? list.length - 1 : -1;
    if (next >= 0) {
      e.preventDefault();
      list[next]?.focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      box.current?.querySelector<HTMLButtonElement>('[data-testid="language-button"]')?.focus();
    }
  };
  return (
    <div class="row">
      <span class="row-label">{t.settings.language}</span>
      <div class="menu-box" ref={box}>
        <button type="button" class="btn btn-small" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="language-button">
          {lang === 'zh' ? t.settings.languageZh : t.settings.languageEn} ▾
        </button>
        {open && (
          <div class="menu" role="menu" onKeyDown={onMenuKey}>
            {(['zh', 'en'] as Lang[]).map((l) => (
              <button type="button" role="menuitemradio" aria-checked={lang === l} key={l} onClick={() => pick(l)} data-testid={`language-${l}`}>
                {lang === l ? '✓ ' : ''}
                {l === 'zh' ? t.settings.languageZh : t.settings.languageEn}
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

function PermissionItem(p: { label: string; entry: PermissionEntry; busy: boolean; onAuthorize: () => void }) {
  const { t } = useLang();
  const granted = p.entry.state === 'granted';
  return (
    <div class="row">
      <span class="row-label">{p.label}</span>
      <span class="row-value">
        <span class={granted ? 'pill pill-ok' : 'pill pill-warn'}>{t.settings[pillKey(p.entry.state)]}</span>
        {!granted && (
          <button type="button" class="btn btn-small" disabled={p.busy} onClick={p.onAuthorize}>
            {t.settings.goToAuthorize}
          </button>
        )}
      </span>
    </div>
  );
}

function Permissions(p: SettingsProps) {
  const { t } = useLang();
  const s = p.permissions;
  if (s?.unsupportedSession === 'wayland') {
    return (
      <div class="row" data-testid="permissions-unsupported">
        <span class="row-label">{t.settings.permissionsTitle}</span>
        <span class="pill">{t.settings.permUnsupported}</span>
      </div>
    );
  }
  if (!s || !s.supported) {
    return (
      <div class="row" data-testid="permissions-ready">
        <span class="row-label">{t.settings.winReadyTitle}</span>
        <span class="pill pill-ok">{t.settings.permGranted}</span>
      </div>
    );
  }
  if (s.captureReady && s.injectionReady) {
    return (
      <div class="row" data-testid="permissions-ready">
        <span class="row-label">{t.settings.permissionsTitle}</span>
        <span class="pill pill-ok">{t.settings.permGranted}</span>
      </div>
    );
  }
  const authorize = (role: 'control_remote' | 'accept_control', kind: 'input_monitoring' | 'accessibility') => {
    void p.runAction(() => api.requestPermissions(role), p.onPermissions).then(() => p.openSystemSettings(kind));
  };
  return (
    <>
      <PermissionItem label={t.settings.inputMonitoringLabel} entry={s.inputMonitoring} busy={p.busy} onAuthorize={() => authorize('control_remote', 'input_monitoring')} />
      <PermissionItem label={t.settings.accessibilityLabel} entry={s.accessibility} busy={p.busy} onAuthorize={() => authorize('accept_control', 'accessibility')} />
    </>
  );
}

function UpdateSection(p: SettingsProps) {
  const { t } = useLang();
  const current = p.runtime?.appVersion ?? '';
  const [checking, setChecking] = useState(false);
  const [found, setFound] = useState<UpdateInfo | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [progress, setProgress] = useState<Progress>(NO_PROGRESS);

  const check = async () => {
    const started = Date.now();
    setChecking(true);
    try {
      const { updater } = await import('../core/updater');
      const update = await updater.checkUpdate();
      if (update && update.version) {
        setFound(update);
        Toast.info(fill(t.settings.newVersionFound, { version: update.version }), 4000);
      } else {
        Toast.success(fill(t.settings.latestVersion, { version: current }), 3000);
      }
    } catch (e) {
      const msg = String(e ?? '');
      if (isNoUpdateMessage(msg)) Toast.success(fill(t.settings.latestVersion, { version: current }), 3000);
      else Toast.error(fill(t.settings.updateCheckError, { msg: mapCoreError(msg, t) ?? t.errorCodes.transportTimeout }), 5000);
    } finally {
      const left = MIN_CHECK_MS - (Date.now() - started);
      if (left > 0) setTimeout(() => setChecking(false), left);
      else setChecking(false);
    }
  };

  const install = async () => {
    setDownloading(true);
    setProgress(NO_PROGRESS);
    try {
      const { updater } = await import('../core/updater');
      await updater.downloadAndInstall((e) => setProgress((prev) => applyDownloadEvent(prev, e)));
      // The package is verified and in place: this platform restarts into it.
      Toast.info(t.settings.updateReadyRestarting, 3000);
      const { processControl } = await import('../core/process');
      await processControl.restart();
    } catch (e) {
      const msg = String(e ?? '');
      if (installerTookOver(msg)) {
        Toast.info(t.settings.installerStarted, 3000);
      } else {
        Toast.error(fill(t.settings.installFailed, { msg: mapCoreError(msg, t) ?? t.errorCodes.generic }), 5000);
        setDownloading(false);
        setProgress(NO_PROGRESS);
      }
    }
  };

  return (
    <div class="update" data-testid="update-section">
      <div class="row">
        <span class="row-label">
          {t.settings.versionLabel} <span class="tag" data-testid="version-tag">v{current}</span>
          {found && <span class="dot" data-testid="update-dot" aria-hidden="true" />}
        </span>
        {!p.updatesAvailable ? (
          <span class="muted" data-testid="updates-unavailable">
            {t.settings.updatesUnavailable}
          </span>
        ) : found ? (
          <button type="button" class="btn btn-small btn-primary" disabled={downloading} onClick={() => void install()} data-testid="upgrade-button">
            {downloading ? `${progress.percentage}%` : t.settings.upgradeNow}
          </button>
        ) : (
          <button type="button" class="btn btn-small" disabled={checking} onClick={() => void check()} data-testid="check-update">
            {checking ? t.settings.checkingUpdate : t.settings.checkUpdate}
          </button>
        )}
      </div>
      {downloading && (
        <div class="progress" data-testid="update-progress">
          <div class="progress-line">
            <span>{progress.percentage >= 100 ? t.settings.updateReadyRestarting : t.settings.installingUpdate}</span>
            <span data-testid="progress-text">{progressText(progress)}</span>
          </div>
          <div class="bar">
            <div class="bar-fill" style={{ width: `${barWidth(progress)}%` }} />
          </div>
        </div>
      )}
    </div>
  );
}

export function SettingsPage(p: SettingsProps) {
  const { t } = useLang();
  const [clipboard, changeClipboard, clipboardError] = useSwitch(clipboardSetting);
  const [noFlash, changeNoFlash, noFlashError] = useSwitch(noFlashSetting);
  const [logDir, setLogDir] = useState('');

  useLayoutEffect(() => {
    void api.logDir().then(setLogDir);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') p.onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (!p.runtime) {
    return (
      <Overlay onClose={p.onClose} testId="settings">
        <div class="panel settings loading">{t.settings.openingSettings}</div>
      </Overlay>
    );
  }

  return (
    <Overlay onClose={p.onClose} testId="settings">
      <div class="panel settings" role="dialog" aria-modal="true" aria-label={t.settings.title}>
        <CloseButton onClick={p.onClose} title={t.settings.closeEsc} />
        <h2>{t.settings.title}</h2>
        <section>
          <h3>{t.settings.generalSync}</h3>
          <DeviceName {...p} />
          <LanguageRow />
          <div class="row">
            <span class="row-label">
              {t.settings.clipboardSync} <Help tip={t.settings.clipboardSyncRuleTip} />
            </span>
            <Switch
              checked={clipboard}
              label={t.settings.clipboardSync}
              testId="clipboard-switch"
              onChange={changeClipboard}
            />
          </div>
          <SwitchError error={clipboardError} testId="clipboard-switch-error" />
          <div class="row">
            <span class="row-label">
              {t.settings.disallowFlash} <Help tip={t.settings.disallowFlashRuleTip} />
            </span>
            <Switch
              checked={noFlash}
              label={t.settings.disallowFlash}
              testId="flash-switch"
              onChange={changeNoFlash}
            />
          </div>
          <SwitchError error={noFlashError} testId="flash-switch-error" />
        </section>
        <section>
          <h3>{t.settings.systemAbout}</h3>
          <Permissions {...p} />
          <UpdateSection {...p} />
          <div class="row">
            <span class="row-label">{t.settings.openLogDir}</span>
            <button
              type="button"
              class="btn btn-small"
              title={logDir}
              data-testid="open-log-dir"
              onClick={() =>
                void api.openLogDir().then(undefined, (e) => {
                  logger.warn({ module: 'settings', message: String(e) });
                  Toast.error(t.settings.openLogDirFailed, 4000);
                })
              }
            >
              {t.settings.openLogDir}
            </button>
          </div>
        </section>
        {p.error && (
          <p class="error-text" data-testid="settings-error">
            {mapCoreError(p.error, t)}
          </p>
        )}
      </div>
    </Overlay>
  );
}
