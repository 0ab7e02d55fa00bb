import { describe, expect, it } from 'vitest';
import { CORE_BILINGUAL_TEXTS, displayedError, errorRule, isNoticeError, isWarningError, keptErrorHolds, mapCoreError, switchSaveError } from './errors';
import { en } from '../i18n/en';
import { zh } from '../i18n/zh';

describe('mapCoreError', () => {
  it('applies the rules in order', () => {
    const cases: [string, string | null][] = [
      ['', null],
      ['ERR_SHARING_PEER_ENDED_CONTROL', 'peerEndedControl'],
      ['ERR_TRANSPORT_UNTRUSTED_DEVICE: peer abc is not trusted', 'untrustedDevice'],
      ['err_identity_unavailable', 'identityUnavailable'],
      ['ERR_TRANSPORT_SELF_CONNECTION', 'selfConnection'],
      ['ERR_TRANSPORT_LEASE_EXPIRED', 'leaseConflict'],
      ['ERR_SHARING_QUEUE_FULL', 'queueFull'],
      ['ERR_TRANSPORT_RELEASE_FAILED', 'releaseFailed'],
      ['ERR_PAIRING_TIMEOUT', 'transportTimeout'],
      ['ERR_CLIPBOARD_IMAGE_STREAM_TIMEOUT', 'transportTimeout'],
      ['ERR_TRANSPORT_NO_ACTIVE_SESSION', 'transportDisconnected'],
      ['ERR_HANDOFF_CANCELLED', 'sharingCancelled'],
      ['ERR_SHARING_STOPPED', 'sharingStopped'],
      ['ERR_SHARING_NO_TARGET', 'sharingNoTarget'],
      ['ERR_TRANSPORT_NO_AUTHED_SESSION', 'sharingNotAuthed'],
      ['ERR_SHARING_NO_PLACEMENT', 'sharingNoPlacement'],
      ['ERR_TRANSPORT_UNSUPPORTED_HANDOFF', 'sharingUnsupportedVersion'],
      ['ERR_SHARING_TOPOLOGY_CHANGED', 'topologyChanged'],
      ['ERR_CAPTURE_STOPPED', 'captureStopped'],
      ['ERR_CAPTURE_QUEUE_DESYNC', 'captureTapDisabled'],
      ['ERR_USER_EMERGENCY_STOP', 'userEmergencyStop'],
      ['ERR_USER_CANCELLED', 'userCancelled'],
      ['ERR_PERMISSION_DENIED', 'permissionRequired'],
      ['ERR_DISCOVERY_CACHE_LOCKED', 'discoveryOffline'],
      ['ERR_DISCOVERY_BROWSE_FAILED', 'discoveryFailed'],
      ['ERR_FILE_NOT_SHARED', 'transferFailed'],
      ['ERR_FILE_NOT_FOUND', 'fileNotFound'],
      ['ERR_CLIPBOARD_TOO_LARGE', 'clipboardFailed'],
      ['ERR_VALIDATION_BUSY', 'validationFailed'],
      ['ERR_PAIRING_BUSY', 'pairingFailed'],
      ['ERR_TRUSTED_STORE_LOCKED', 'trustedStore'],
      ['ERR_CONTROL_CLOSED', 'transportDisconnected'],
      ['ERR_TRANSPORT_BIND', 'transportDisconnected'],
      ['device untrusted', 'untrustedDevice'],
      ['trust revoked by peer', 'transportDisconnected'],
      ['ERR_HANDOFF_LEAVE_EDGE', 'generic'],
      ['连接已断开', 'text'],
    ];
    for (const [text, key] of cases) expect(errorRule(text), text).toBe(key);
  });

  it('gives the texts of the active table, or the original text unchanged', () => {
    expect(mapCoreError('ERR_PAIRING_TIMEOUT', en)).toBe('Connection timed out. Check your network and retry');
    expect(mapCoreError('ERR_PAIRING_TIMEOUT', zh)).toBe('连接超时，请检查网络后重试');
    expect(mapCoreError('ERR_HANDOFF_LEAVE_EDGE', en)).toBe('Operation failed. Please try again');
    // No code: the original text, not its upper-cased copy.
    expect(mapCoreError('Peer name mixedCase 已断开', en)).toBe('Peer name mixedCase 已断开');
    expect(mapCoreError('', en)).toBeNull();
    expect(mapCoreError(null, en)).toBeNull();
  });

  it('classes connection ends and user stops as warnings', () => {
    expect(isWarningError('控制已恢复到本机')).toBe(true);
    expect(isWarningError('ERR_USER_EMERGENCY_STOP')).toBe(true);
    expect(isWarningError('ERR_TRANSPORT_QUEUE_FULL')).toBe(false);
    // The other computer ending control is a notice, not a failure.
    expect(isNoticeError('ERR_SHARING_PEER_ENDED_CONTROL')).toBe(true);
    expect(isNoticeError('ERR_CAPTURE_OR_REMOTE_DISCONNECTED')).toBe(false);
  });

  it('shows the action error first, then the sharing and the scan error', () => {
    expect(displayedError('a', 'b', 'c')).toBe('a');
    expect(displayedError(null, 'b', 'c')).toBe('b');
    expect(displayedError(null, null, 'c')).toBe('c');
    expect(displayedError(null, undefined, undefined)).toBeNull();
  });
});

// Every error code the core can answer has a text in both tables (generic counts).
describe('core error codes', () => {
  const sources = import.meta.glob('../../../src/**/*.{cpp,h}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
  const codes = new Set<string>();
  for (const text of Object.values(sources)) for (const m of text.matchAll(/"(ERR_[A-Z0-9_]+)/g)) codes.add(m[1]);

  it('finds the codes and maps each to a text', () => {
    expect(codes.size).toBeGreaterThan(10);
    for (const code of codes) {
      for (const table of [en, zh]) {
        const text = mapCoreError(`${code}: detail`, table);
        expect(text, code).toBeTruthy();
        expect(text, code).not.toContain('ERR_');
      }
    }
  });
});

// The core's plain failure texts (no code): each reaches the page as a text of the active table,
// or as a Chinese text or bilingual text of the core itself, never as an English internal.
describe('core plain texts', () => {
  const sources = import.meta.glob('../../../src/**/*.cpp', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
  const texts = new Set<string>();
  for (const [file, text] of Object.entries(sources)) {
    for (const m of text.matchAll(/fail\((?:fmt::format\()?"((?:[^"\\]|\\.)+)"/g)) if (!m[1].startsWith('ERR_')) texts.add(m[1]);
    if (file.endsWith('_error.cpp')) for (const m of text.matchAll(/return "((?:[^"\\]|\\.)+)"/g)) texts.add(m[1]);
  }
  texts.add('the release manifest answered HTTP 404 Not Found');

  it('finds them and maps each to a table text or a text of the core in that language', () => {
    expect(texts.size).toBeGreaterThan(50);
    expect(texts).toContain('device name must contain 1 to 64 visible characters');
    const cjk = /[\u3400-\u9fff]/;
    for (const text of texts) {
      const zhText = mapCoreError(text, zh)!;
      expect(Object.values(zh.errorCodes).includes(zhText) || (cjk.test(zhText) && zhText === text), text).toBe(true);
      const enText = mapCoreError(text, en)!;
      expect(Object.values(en.errorCodes).includes(enText) || CORE_BILINGUAL_TEXTS.some((b) => text.startsWith(b)) || cjk.test(text), text).toBe(true);
    }
  });

  it('gives the families their own texts', () => {
    const cases: [string, string][] = [
      ['device name must contain 1 to 64 visible characters', '设备名称需为 1 至 64 个可见字符'],
      ['the release manifest answered HTTP 404 Not Found', '更新服务暂时不可用'],
      ['trusted comment signature verification failed', '更新包未通过签名校验'],
      ['FILE_NOT_FOUND', '文件不存在或已被移动'],
      ['cannot open X display :0', '操作失败，请重试'],
      ['所选显示器已不存在，请刷新后重试', '所选显示器已不存在，请刷新后重试'],
    ];
    for (const [text, want] of cases) expect(mapCoreError(text, zh), text).toBe(want);
    expect(mapCoreError('Failed to open default system browser', en)).toBe('Failed to open default system browser');
  });
});

describe('switchSaveError', () => {
  it('names the reason and what holds, in either language', () => {
    const reason = 'could not write clipboard_sync.json: Read-only file system (os error 30)';
    expect(switchSaveError(`ERR_SETTING_NOT_SAVED: ${reason}; the setting is unchanged`, en)).toBe(`Not saved (${reason}). The setting is unchanged.`);
    expect(switchSaveError(`ERR_SETTING_UNTIL_RESTART: ${reason}; the setting holds until the program restarts`, zh)).toBe(
      `未能保存（${reason}）。本次运行期间仍然生效；开关显示的是重启后的状态。`,
    );
    // Any other refusal is mapped as the core's errors are.
    expect(switchSaveError('ERR_TRANSPORT_SESSION_LOCKED', en)).toBe(en.errorCodes.transportDisconnected);
  });
});

// A failure kept from before the page was made, which no page showed, comes back only while what
// it speaks of holds.
describe('keptErrorHolds', () => {
  const status = (unreachableSessionIds?: string[]) => ({ phase: 'local', revision: 1, active: false, edgeArmed: false, lastError: 'x', unreachableSessionIds });
  it.each<[string, string[] | undefined, boolean]>([
    ['ERR_TRANSPORT_HANDOFF_TIMEOUT: no answer', [], false],
    ['ERR_TRANSPORT_HANDOFF_TIMEOUT: no answer', undefined, false],
    ['ERR_TRANSPORT_HANDOFF_TIMEOUT: no answer', ['t1'], true],
    ['ERR_TRANSPORT_LEASE_UNCONFIRMED', [], false],
    ['ERR_SHARING_NO_TARGET', [], false],
    ['ERR_SHARING_PEER_ENDED_CONTROL', ['t1'], false],
    ['ERR_CAPTURE_TAP_DISABLED', [], true],
    ['ERR_PERMISSION: input capture', [], true],
    ['所选显示器已不存在，请刷新后重试', [], true],
  ])('%s with %j unreachable: %s', (raw, unreachable, holds) => {
    expect(keptErrorHolds(raw, status(unreachable))).toBe(holds);
  });
});
