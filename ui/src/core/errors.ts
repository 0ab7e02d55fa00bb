// Core error codes turned into texts: ordered substring rules over the upper-cased text.
import type { Table } from '../i18n/en';
import type { SharingStatus } from './commands';
import { fill } from '../i18n';

export type ErrorKey = keyof Table['errorCodes'];

const RULES: [string[], ErrorKey][] = [
  [['ERR_SHARING_PEER_ENDED_CONTROL'], 'peerEndedControl'],
  [['ERR_TRANSPORT_UNTRUSTED_DEVICE'], 'untrustedDevice'],
  [['ERR_IDENTITY_UNAVAILABLE'], 'identityUnavailable'],
  [['ERR_TRANSPORT_SELF_CONNECTION'], 'selfConnection'],
  [['ERR_TRANSPORT_LEASE_CONFLICT', 'ERR_TRANSPORT_LEASE_EXPIRED'], 'leaseConflict'],
  [['ERR_TRANSPORT_QUEUE_FULL', 'ERR_SHARING_QUEUE_FULL'], 'queueFull'],
  [['ERR_TRANSPORT_RELEASE_FAILED'], 'releaseFailed'],
  [['ERR_TRANSPORT_HEARTBEAT_TIMEOUT', 'ERR_TRANSPORT_RENEWAL_TIMEOUT', 'TIMEOUT'], 'transportTimeout'],
  [['ERR_TRANSPORT_TRUST_REVOKED', 'ERR_TRANSPORT_SESSION_LOCKED', 'ERR_TRANSPORT_NO_ACTIVE_SESSION'], 'transportDisconnected'],
  [['ERR_SHARING_CANCELLED', 'ERR_HANDOFF_CANCELLED'], 'sharingCancelled'],
  [['ERR_SHARING_STOPPED'], 'sharingStopped'],
  [['ERR_SHARING_NO_TARGET'], 'sharingNoTarget'],
  [['ERR_SHARING_NOT_AUTHED', 'ERR_TRANSPORT_NO_AUTHED_SESSION'], 'sharingNotAuthed'],
  [['ERR_SHARING_NO_PLACEMENT'], 'sharingNoPlacement'],
  [['ERR_SHARING_UNSUPPORTED_VERSION', 'ERR_TRANSPORT_UNSUPPORTED_HANDOFF'], 'sharingUnsupportedVersion'],
  [['ERR_SHARING_TOPOLOGY_CHANGED'], 'topologyChanged'],
  [['ERR_CAPTURE_STOPPED'], 'captureStopped'],
  [['ERR_CAPTURE_TAP_DISABLED', 'ERR_CAPTURE_QUEUE_DESYNC'], 'captureTapDisabled'],
  [['ERR_USER_EMERGENCY_STOP'], 'userEmergencyStop'],
  [['ERR_USER_CANCELLED'], 'userCancelled'],
  [['ERR_PERMISSION'], 'permissionRequired'],
  [['ERR_DISCOVERY_DEVICE_OFFLINE', 'ERR_DISCOVERY_CACHE_LOCKED'], 'discoveryOffline'],
  [['ERR_DISCOVERY'], 'discoveryFailed'],
  [['ERR_TRANSFER', 'ERR_FILE_NOT_SHARED'], 'transferFailed'],
  [['ERR_FILE_NOT_FOUND'], 'fileNotFound'],
  [['ERR_CLIPBOARD'], 'clipboardFailed'],
  [['ERR_VALIDATION'], 'validationFailed'],
  [['ERR_PAIRING'], 'pairingFailed'],
  [['ERR_TRUSTED_STORE'], 'trustedStore'],
  [['ERR_TRANSPORT', 'ERR_CONTROL'], 'transportDisconnected'],
  [['UNTRUSTED'], 'untrustedDevice'],
  [['REVOKED'], 'transportDisconnected'],
];

// Plain texts of the core that carry no code, by family (lower-cased substrings).
const PLAIN_RULES: [string[], ErrorKey][] = [
  [['device name must contain'], 'deviceNameInvalid'],
  [['signature', 'public key', 'update key'], 'updateUnverified'],
  [['release manifest', 'update', 'package', 'installer', 'program file'], 'updateUnavailable'],
  [['file_not_found', 'not found', 'no such file', 'does not exist'], 'fileNotFound'],
  [['clipboard'], 'clipboardFailed'],
  [['timed out', 'timeout', 'no answer'], 'transportTimeout'],
  [['cancel'], 'userCancelled'],
];

// The core's own bilingual texts: they follow the language the page gave it and pass unchanged.
export const CORE_BILINGUAL_TEXTS = [
  'Only HTTP/HTTPS URLs are supported',
  'Failed to open default system browser',
  'The selected display no longer exists. Please refresh and try again',
  'Failed to initialize Danvelo runtime',
];

const HAS_CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

// The key of the first matching rule; 'text' for a text shown as it is (a Chinese text of the
// core, or one of its bilingual texts), 'generic' for anything else, null for an empty text.
export function errorRule(text: string): ErrorKey | 'text' | null {
  if (!text) return null;
  const upper = text.toUpperCase();
  for (const [needles, key] of RULES) {
    if (needles.some((n) => upper.includes(n))) return key;
  }
  if (upper.includes('ERR_')) return 'generic';
  if (HAS_CJK.test(text) || CORE_BILINGUAL_TEXTS.some((b) => text.startsWith(b))) return 'text';
  const lower = text.toLowerCase();
  for (const [needles, key] of PLAIN_RULES) {
    if (needles.some((n) => lower.includes(n))) return key;
  }
  return 'generic';
}

// The text shown for a core failure: its mapped text, or the original text when it is shown as
// it is (never the upper-cased working copy).
export function mapCoreError(text: string | null | undefined, table: Table): string | null {
  const raw = text ?? '';
  const rule = errorRule(raw);
  if (rule === null) return null;
  if (rule === 'text') return raw;
  return table.errorCodes[rule];
}

// A switch the core could not save: its reason and what holds until a restart.
export function switchSaveError(text: string, table: Table): string {
  const m = /^(ERR_SETTING_NOT_SAVED|ERR_SETTING_UNTIL_RESTART): (.*?)(?:; the setting [^;]*)?$/s.exec(text);
  if (!m) return mapCoreError(text, table) ?? table.errorCodes.generic;
  const key = m[1] === 'ERR_SETTING_NOT_SAVED' ? 'switchNotSaved' : 'switchUntilRestart';
  return fill(table.settings[key], { reason: m[2] });
}

const WARNING_MARKERS = ['已断开', '控制已恢复', '已恢复', 'ERR_SHARING_CANCELLED', 'ERR_CAPTURE_STOPPED', 'ERR_USER_EMERGENCY_STOP', '已退出'];

// Connection ends and user stops toast as warnings; everything else as errors.
// Notices the core keeps as its last error that tell of no failure.
const NOTICE_MARKERS = ['ERR_SHARING_PEER_ENDED_CONTROL'];
export function isNoticeError(raw: string): boolean {
  return NOTICE_MARKERS.some((m) => raw.includes(m));
}

export function isWarningError(raw: string): boolean {
  return WARNING_MARKERS.some((m) => raw.includes(m));
}

// A failure the core kept from before this page was made, which no page showed: shown only while
// what it speaks of still holds. A notice and the failure of a crossing toward another computer
// tell of a moment, which holds only while that computer is still marked not reachable; any other
// failure (capture, permissions, the displays) speaks of a state that may well last.
export function keptErrorHolds(raw: string, sharing: SharingStatus): boolean {
  if (isNoticeError(raw)) return false;
  const upper = raw.toUpperCase();
  if (!['ERR_TRANSPORT', 'ERR_SHARING', 'ERR_HANDOFF', 'ERR_CONTROL'].some((f) => upper.includes(f))) return true;
  return Array.isArray(sharing.unreachableSessionIds) && sharing.unreachableSessionIds.length > 0;
}

// The error shown to the user: the first of the action error, the sharing error and the scan error.
export function displayedError(
  error: string | null,
  sharingLastError: string | null | undefined,
  scanLastError: string | null | undefined,
): string | null {
  return error ?? sharingLastError ?? scanLastError ?? null;
}
