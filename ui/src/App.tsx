import { holdPage } from './core/hold';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { on } from './bridge';
import { documentLang, LANG_KEY, LangContext, startLanguage, storedLanguage, tables, type Lang } from './i18n';
import {
  api,
  type DeviceIdentitySummary,
  type DisplayTopology,
  type PairingStatus,
  type PermissionStatus,
  type RuntimeStatus,
  type SharingStatus,
  type TransportStatus,
} from './core/commands';
import { busyOperating, localDeviceName, newerStatus, pendingPairingSessions, platformOf, type Platform } from './core/derive';
import { displayedError, isNoticeError, isWarningError, keptErrorHolds, mapCoreError } from './core/errors';
import { logger } from './core/logger';
import { isLateScanReport, sameScanReport, type ScanReport } from './core/scan';
import { DEFAULT_VERSION, shell, type AppInfo } from './core/shell';
import { Toast } from './core/toast';
import { terminateAllActiveSessions } from './core/policies';
import { Dock, Header } from './components/Chrome';
import { TopologyView } from './home/TopologyView';
import { TransferDrawer } from './drawer/TransferDrawer';
import { usePolicies } from './policies/usePolicies';
import { terminateHooks } from './policies/runtime';
import { Toaster } from './components/Toaster';
import { appConfig } from './config/config';
import { useLazyView } from './components/lazy';
import { CloseConfirmModal, QUIT_WAIT_MS } from './components/CloseConfirmModal';

const KEY = {
  name: 'danvelo_cached_device_name',
  id: 'danvelo_cached_device_id',
  fingerprint: 'danvelo_cached_fingerprint',
  code: 'danvelo_cached_device_code',
};

function store(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
function read(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function write(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    /* storage unavailable */
  }
}

function cachedIdentity(): DeviceIdentitySummary | null {
  const name = read(KEY.name);
  if (name === null) return null;
  return { displayName: name, deviceId: read(KEY.id) ?? 'local', fingerprint: read(KEY.fingerprint) ?? '', keyAlgorithm: 'Ed25519', protection: 'DPAPI', createdAtMillis: 0 };
}

const PLATFORM_LABEL: Record<Platform, string> = { macos: 'macOS', linux: 'Linux', windows: 'Windows' };

// The first animation frame after the first render: logged and reported to the core. Registered
// right after the first render, before the start-up queries.
export function reportFirstFrame(): void {
  requestAnimationFrame(() => {
    const elapsed = performance.now();
    void api.markWindowShown(elapsed);
    // In the page's language: the stored choice, else the one the core detected.
    const stored = storedLanguage(store());
    void (stored ? Promise.resolve(stored) : api.desktopLanguage().then((d) => startLanguage(null, d), () => 'en' as Lang)).then((l) =>
      logger.info({
        module: 'perf',
        method: 'App.mount',
        message:
          l === 'en'
            ? `[PERF] [3/3] Main window displayed | front end first frame: ${elapsed.toFixed(1)}ms`
            : `[PERF] [3/3] 主窗口正常显示完成 | 前端首帧渲染耗时: ${elapsed.toFixed(1)}ms`,
        data: { frontendElapsed: elapsed },
      }),
    );
  });
}

export function App() {
  const [lang, setLang] = useState<Lang>(() => storedLanguage(store()) ?? 'en');
  const t = tables[lang];
  const [runtime, setRuntime] = useState<RuntimeStatus | null>(null);
  const [identity, setIdentity] = useState<DeviceIdentitySummary | null>(cachedIdentity);
  const [, setTopology] = useState<DisplayTopology>({ monitors: [] });
  const [scanReport, setScanReport] = useState<ScanReport | null>(null);
  const [pairing, setPairingState] = useState<PairingStatus | null>(null);
  // Every pairing status goes through here: one read before a pairing completed must not take
  // back its trusted device (the page would take that for the peer's revocation).
  const setPairing = useCallback((s: PairingStatus) => setPairingState((held) => newerStatus(held, s)), []);
  const [permissions, setPermissions] = useState<PermissionStatus | null>(null);
  const [transport, setTransport] = useState<TransportStatus | null>(null);
  const [sharing, setSharingState] = useState<SharingStatus | null>(null);
  // Every sharing status (answers, events, the layout queue's) goes through here. The core's first
  // status may carry a failure from before this page, which no page showed (a shown one is
  // forgotten at once, below): it is kept only while what it speaks of holds (keptErrorHolds).
  const firstSharing = useRef(true);
  const setSharing = useCallback((s: SharingStatus) => {
    if (firstSharing.current && typeof s.statusRevision === 'number') {
      firstSharing.current = false;
      if (s.lastError && !keptErrorHolds(s.lastError, s)) {
        void api.clearSharingError().then(setSharing, () => undefined);
        s = { ...s, lastError: null };
      }
    }
    setSharingState((held) => newerStatus(held, s));
  }, []);
  const [deviceCode, setDeviceCode] = useState(() => read(KEY.code) ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [view, setView] = useState<'home' | 'settings'>('home');
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [closeOpen, setCloseOpen] = useState(false);
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  // Views off the first screen load on first use.
  const SettingsPage = useLazyView('settings', () => import('./components/SettingsPage').then((m) => m.SettingsPage), view === 'settings');
  const FeedbackModal = useLazyView('feedback', () => import('./components/FeedbackModal').then((m) => m.FeedbackModal), feedbackOpen);

  // A pairing under way keeps the page of a hidden window.
  const pairingOpen = pendingPairingSessions(pairing).length > 0;
  useEffect(() => holdPage('pairing', pairingOpen), [pairingOpen]);

  // Latest values for event handlers installed once.
  const live = useRef({ pairing, sharing, transport, t });
  live.current = { pairing, sharing, transport, t };

  const setLanguage = useCallback((l: Lang) => {
    setLang(l);
    write(LANG_KEY, l);
    document.documentElement.lang = documentLang(l);
    void api.setDesktopLanguage(l);
  }, []);

  const applyIdentity = useCallback((id: DeviceIdentitySummary | null) => {
    if (!id) return;
    setIdentity(id);
    write(KEY.name, id.displayName);
    write(KEY.id, id.deviceId);
    write(KEY.fingerprint, id.fingerprint);
  }, []);

  const applyScan = useCallback(
    (r: ScanReport) => setScanReport((cur) => (sameScanReport(cur, r) || isLateScanReport(cur, r) ? cur : r)),
    [],
  );

  const runAction = useCallback(async <T,>(action: () => Promise<T>, apply: (v: T) => void) => {
    setBusy(true);
    try {
      const v = await action();
      setError(null);
      apply(v);
    } catch (e) {
      const text = String(e);
      setError((cur) => (cur === text ? cur : text));
    } finally {
      setBusy(false);
    }
  }, []);

  const openSystemSettings = useCallback(async (kind: 'input_monitoring' | 'accessibility') => {
    setBusy(true);
    setError(null);
    const p = permissions;
    if (p && !p.captureReady) void api.requestPermissions('control_remote').catch(() => undefined);
    if (p && !p.injectionReady) void api.requestPermissions('accept_control').catch(() => undefined);
    try {
      await api.openPermissionSettings(kind);
      setPermissions(await api.permissionStatus());
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
    }
  }, [permissions]);

  // Start-up: every query at once; each answer is applied when it arrives.
  useEffect(() => {
    // With no stored choice the page follows the language the core detected (not stored, so a
    // later desktop language is followed too).
    const stored = storedLanguage(store());
    const applyStart = (l: Lang) => {
      setLang(l);
      document.documentElement.lang = documentLang(l);
      void api.setDesktopLanguage(l);
    };
    if (stored) applyStart(stored);
    else void api.desktopLanguage().then((d) => applyStart(startLanguage(null, d)), () => applyStart('en'));
    void api.deviceCode().then((code) => {
      if (code) {
        setDeviceCode(code);
        write(KEY.code, code);
      }
    });
    const offs: (() => void)[] = [];
    const listen = <T,>(name: string, fn: (p: T) => void) => {
      try {
        offs.push(on<T>(name, fn));
      } catch {
        /* a listener that cannot be installed is ignored */
      }
    };
    listen<string>('device-code-changed', (code) => {
      if (typeof code === 'string' && code) {
        setDeviceCode(code);
        write(KEY.code, code);
      }
    });
    shell.appInfo().then(setAppInfo, () => undefined);
    listen('window-close-requested', () => {
      const { pairing: pa, sharing: sh, transport: tr } = live.current;
      if (busyOperating(pa, sh, tr)) setCloseOpen(true);
      else void api.exitApp();
    });
    listen<PairingStatus>('pairing-status-changed', setPairing);
    listen<TransportStatus>('transport-status-changed', setTransport); // the drawer re-reads its list, coalesced
    listen<SharingStatus>('sharing-status-changed', setSharing);
    listen<DisplayTopology | string>('display-topology-changed', (d) => {
      if (typeof d === 'object' && d !== null) setTopology(d);
    });
    listen<PermissionStatus>('permission-status-changed', setPermissions);
    listen<ScanReport>('scan-report-changed', applyScan);
    void api.runtimeStatus().then((r) => {
      setRuntime(r);
      if (r.deviceName && read(KEY.name) === null) write(KEY.name, r.deviceName);
    });
    void api.deviceIdentity().then(applyIdentity);
    void api.displayTopology().then(setTopology);
    void api.pairingStatus().then(setPairing);
    void api.permissionStatus().then(setPermissions);
    void api.transportStatus().then(setTransport);
    void api.sharingStatus().then(setSharing);
    void api.scanLan().then(applyScan);
    const onFocus = () => void api.permissionStatus().then(setPermissions);
    window.addEventListener('focus', onFocus);
    return () => {
      offs.forEach((off) => off());
      window.removeEventListener('focus', onFocus);
    };
  }, []);

  // The error display: one toast per new failure; closing it dismisses that failure. The core
  // forgets a sharing failure as soon as it is shown, so no later page shows it again.
  const shownError = displayedError(error, sharing?.lastError, scanReport?.lastError);
  useEffect(() => {
    if (!shownError) return;
    const raw = shownError;
    if (live.current.sharing?.lastError === raw && error !== raw) void api.clearSharingError().then(setSharing, () => undefined);
    const dismiss = () => {
      setError((cur) => (cur === raw ? null : cur));
      setScanReport((r) => (r && r.lastError === raw ? { ...r, lastError: null } : r));
      if (live.current.sharing?.lastError === raw) void api.clearSharingError().then(setSharing);
    };
    const text = mapCoreError(raw, live.current.t) ?? raw;
    Toast.show({ message: text, type: isNoticeError(raw) ? 'info' : isWarningError(raw) ? 'warning' : 'error', duration: 5000, onClose: dismiss });
  }, [shownError]);

  const platform = platformOf(runtime?.platform, navigator.userAgent);
  const hostName = localDeviceName(identity, runtime, read(KEY.name), platform);
  const policies = usePolicies({
    pairing,
    transport,
    scan: scanReport,
    sharing,
    setPairing,
    setTransport,
    applyScan,
    setSharing,
    setError,
    setBusy,
    runAction,
  });
  const langContext = useMemo(() => ({ lang, setLanguage, t }), [lang, setLanguage, t]);

  const forceQuit = async () => {
    for (const s of pendingPairingSessions(live.current.pairing)) {
      await api.rejectPairing(s.sessionId).catch(() => undefined);
    }
    const terminate = terminateAllActiveSessions({
      sharing: setSharing,
      transport: setTransport,
      ...terminateHooks,
    }).catch((e) => logger.error({ module: 'app', method: 'forceQuit', message: String(e) }));
    await Promise.race([terminate, new Promise((r) => setTimeout(r, QUIT_WAIT_MS))]);
    await api.exitApp();
  };

  // The brand opens the address of the build's configuration; a build without one shows no link.
  const website = appConfig.urls.officialWebsite;
  const openWebsite = website ? () => void api.openExternalUrl(website).catch(() => window.open(website, '_blank', 'noopener')) : null;

  return (
    <LangContext.Provider value={langContext}>
      <div class="app">
        <Header deviceCode={deviceCode} onBrand={openWebsite} />
        <TopologyView
          hostName={hostName}
          platformLabel={PLATFORM_LABEL[platform]}
          deviceCode={deviceCode}
          scan={scanReport}
          pairing={pairing}
          permissions={permissions}
          transport={transport}
          sharing={sharing}
          busy={busy}
          error={error}
          actions={policies}
          setPairing={setPairing}
          setSharing={setSharing}
          runAction={runAction}
          openSystemSettings={openSystemSettings}
        />
        <TransferDrawer localDeviceId={identity?.deviceId} />
        <Dock onSettings={() => setView('settings')} onFeedback={() => setFeedbackOpen(true)} />
        {view === 'settings' && SettingsPage && (
          <SettingsPage
            runtime={runtime}
            identity={identity}
            permissions={permissions}
            busy={busy}
            error={error}
            platform={platform}
            updatesAvailable={appInfo?.updatesAvailable ?? false}
            onClose={() => setView('home')}
            onIdentity={applyIdentity}
            setBusy={setBusy}
            setError={setError}
            runAction={runAction}
            onPermissions={setPermissions}
            openSystemSettings={openSystemSettings}
          />
        )}
        {FeedbackModal && (
          <FeedbackModal
            open={feedbackOpen}
            onClose={() => setFeedbackOpen(false)}
            available={appInfo?.feedbackAvailable ?? false}
            url={appInfo?.feedbackUrl ?? ''}
            version={appInfo?.version ?? DEFAULT_VERSION}
            platform={platform}
            deviceName={hostName}
            fingerprint={identity?.fingerprint}
          />
        )}
        <CloseConfirmModal
          open={closeOpen}
          onClose={() => setCloseOpen(false)}
          onContinue={() => {
            setCloseOpen(false);
            void api.minimizeWindow();
          }}
          onForceQuit={forceQuit}
        />
        <Toaster />
      </div>
    </LangContext.Provider>
  );
}
