// The command client: status queries never fail (they answer fixed placeholders, so a page
// without a core still renders); actions reject with the core's error text.
import { invoke } from '../bridge';
import type { ScanReport } from './scan';

export interface Capability {
  id: string;
  label: string;
  state: string;
  detail: string;
}
export interface RuntimeStatus {
  deviceName: string;
  platform: string;
  appVersion: string;
  nativeRuntime: boolean;
  capabilities: Capability[];
  [k: string]: unknown;
}
export interface DeviceIdentitySummary {
  deviceId: string;
  displayName: string;
  fingerprint: string;
  keyAlgorithm: string;
  protection: string;
  createdAtMillis: number;
  [k: string]: unknown;
}
export interface PermissionEntry {
  state: string;
  detail: string;
}
export interface PermissionStatus {
  supported: boolean;
  inputMonitoring: PermissionEntry;
  postEvent: PermissionEntry;
  accessibility: PermissionEntry;
  captureReady: boolean;
  injectionReady: boolean;
  // 'wayland' when this session can neither capture nor inject.
  unsupportedSession?: string | null;
  [k: string]: unknown;
}
export interface PairingSession {
  sessionId: string;
  direction: string;
  state: string;
  discoveryId?: string | null;
  remoteDeviceId?: string | null;
  remoteName?: string | null;
  error?: string | null;
  errorCode?: string | null;
  [k: string]: unknown;
}
export interface PairingStatus {
  listenerReady: boolean;
  listenerError: string | null;
  // The pairing port while another program holds it (the core keeps trying to bind it).
  listenerPortInUse?: number | null;
  sessions: PairingSession[];
  trustedDevices: { deviceId: string; displayName: string; fingerprint: string; [k: string]: unknown }[];
  statusRevision?: number;
}
export interface TransportSession {
  sessionId: string;
  state: string;
  direction: string;
  remoteDeviceId?: string | null;
  discoveryId?: string | null;
  remoteName?: string | null;
  // The system the peer proved it runs, and its device code.
  remotePlatform?: string | null;
  remoteDeviceCode?: string | null;
  createdAtMillis?: number;
  [k: string]: unknown;
}
export interface TransportStatus {
  endpointReady: boolean;
  endpointError: string | null;
  udpPort: number;
  sessions: TransportSession[];
  // This computer's UDP ports that another program holds; the core keeps trying to bind them.
  portsInUse?: number[];
  [k: string]: unknown;
}
export interface SharingStatus {
  phase: string;
  revision: number;
  // The core's snapshot counter: of two statuses the higher was read later. The page's own
  // placeholder has none.
  statusRevision?: number;
  active: boolean;
  edgeArmed: boolean;
  lastError: string | null;
  [k: string]: unknown;
}
export interface DisplayTopology {
  monitors: unknown[];
  [k: string]: unknown;
}

export const PLACEHOLDER_RUNTIME: RuntimeStatus = {
  deviceName: 'Browser Preview Mode',
  platform: 'browser',
  appVersion: '0.1.0',
  nativeRuntime: false,
  capabilities: [{ id: 'native-runtime', label: 'Native runtime', state: 'planned', detail: 'The desktop core is not connected' }],
};

const notApplicable = (): PermissionEntry => ({ state: 'not_applicable', detail: '当前平台不需要此权限' });
export const placeholderPermissions = (): PermissionStatus => ({
  supported: false,
  inputMonitoring: notApplicable(),
  postEvent: notApplicable(),
  accessibility: notApplicable(),
  captureReady: true,
  injectionReady: true,
});
export const placeholderPairing = (): PairingStatus => ({
  listenerReady: false,
  listenerError: 'ERR_PAIRING_UNAVAILABLE',
  sessions: [],
  trustedDevices: [],
});
export const placeholderTransport = (): TransportStatus => ({
  endpointReady: false,
  endpointError: 'ERR_TRANSPORT_UNAVAILABLE',
  udpPort: 24816,
  sessions: [],
});
export const placeholderSharing = (): SharingStatus => ({
  phase: 'local',
  revision: 0,
  active: false,
  edgeArmed: false,
  routeEpoch: 0,
  activeSessionId: null,
  activeDeviceId: null,
  armedEdge: null,
  lastError: null,
  controllerSessionId: null,
  controllerName: null,
});
export const placeholderScan = (now: number): ScanReport => ({
  devices: [],
  scannedAtMillis: now,
  discoveryReady: false,
  lastError: 'ERR_DISCOVERY_UNAVAILABLE',
  ignoredAnnouncements: 0,
});

async function orElse<T>(name: string, fallback: () => T, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await invoke<T>(name, args)) ?? fallback();
  } catch {
    return fallback();
  }
}

export const api = {
  runtimeStatus: () => orElse<RuntimeStatus>('runtime_status', () => PLACEHOLDER_RUNTIME),
  deviceIdentity: () => orElse<DeviceIdentitySummary | null>('device_identity', () => null),
  displayTopology: () => orElse<DisplayTopology>('display_topology', () => ({ monitors: [] })),
  pairingStatus: () => orElse('pairing_status', placeholderPairing),
  permissionStatus: () => orElse('permission_status', placeholderPermissions),
  transportStatus: () => orElse('transport_status', placeholderTransport),
  sharingStatus: () => orElse('sharing_status', placeholderSharing),
  clearSharingError: () => orElse('clear_sharing_error', placeholderSharing),
  scanLan: () => orElse<ScanReport>('scan_lan', () => placeholderScan(Date.now())),
  deviceCode: () => orElse<string>('get_device_code', () => ''),
  clipboardSync: () => orElse<boolean>('get_clipboard_sync', () => false),
  disallowFlash: () => orElse<boolean>('get_disallow_flash', () => false),
  recentLogs: () => orElse<string>('chronik_read_recent_logs', () => ''),
  logDir: () => orElse<string>('chronik_get_log_dir', () => ''),
  cachedTransfers: () => orElse<unknown[]>('get_cached_transfers', () => []),

  desktopLanguage: () => orElse<string>('get_desktop_language', () => 'en'),

  // Ignored failures.
  setDesktopLanguage: (lang: string) =>
    invoke('set_desktop_language', { lang }).catch((e) => console.warn('[i18n] set_desktop_language failed', e)),
  markWindowShown: (frontendElapsedMs: number) =>
    invoke('mark_window_shown', { frontendElapsedMs }).catch((e) => console.warn('[perf] mark_window_shown failed', e)),
  minimizeWindow: () => invoke('minimize_window').catch((e) => console.warn('[window] minimize_window failed', e)),
  exitApp: () => invoke('exit_app').catch((e) => console.warn('[window] exit_app failed', e)),
  openLogDir: () => invoke('chronik_open_log_dir'),

  // Actions: reject with the error text.
  // A switch that could not be saved rejects with the core's reason.
  setClipboardSync: (enabled: boolean) => invoke('set_clipboard_sync', { enabled }).then(() => undefined),
  setDisallowFlash: (enabled: boolean) => invoke('set_disallow_flash', { enabled }).then(() => undefined),
  renameDevice: (displayName: string) => invoke<DeviceIdentitySummary>('rename_device', { displayName }),
  requestPermissions: (role: 'control_remote' | 'accept_control') => invoke<PermissionStatus>('request_macos_permissions', { role }),
  openPermissionSettings: (kind: 'input_monitoring' | 'accessibility') => invoke<null>('open_macos_permission_settings', { kind }),
  rejectPairing: (sessionId: string) => invoke<PairingStatus>('reject_pairing', { sessionId }),
  stopRemoteControl: () => invoke<SharingStatus>('stop_remote_control'),
  configureLayout: (layout: { revision: number; placements: unknown[] }) => invoke('configure_sharing_layout', { layout }),
  disconnectTransport: (sessionId: string) => invoke<TransportStatus>('disconnect_transport', { sessionId }),
  openExternalUrl: (url: string) => invoke<null>('open_external_url', { url }),
};
