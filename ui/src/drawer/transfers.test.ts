import { describe, expect, it } from 'vitest';
import {
  downloadReason,
  badgeText,
  cancelDownload,
  emptyQueue,
  fileKey,
  fileKind,
  finishDownload,
  formatSize,
  formatTime,
  isDownloaded,
  isValidFolderPath,
  loadDownloaded,
  pathsFromDropEvent,
  pathsFromUriList,
  peersSignature,
  repeatedDrop,
  SAME_DROP_MS,
  readFiles,
  refOfEvent,
  refOfKey,
  RefreshGate,
  requestDownload,
  revealPath,
  type TransferFileInfo,
} from './transfers';

const file = (over: Partial<TransferFileInfo> = {}): TransferFileInfo => ({
  fileId: 'f1', fileName: 'a.txt', fileSize: 1, fastHash: 'h', createdAtMillis: 0, isInstant: false,
  cachePath: '/cache/a', sourcePath: '', uploaderDeviceId: '', uploaderDeviceName: '', ...over,
});

describe('download queue', () => {
  it('runs three downloads one after another; cancelling a queued one needs no command', () => {
    let q = emptyQueue();
    const starts: (string | null)[] = [];
    for (const id of ['a', 'b', 'c', 'a']) {
      const r = requestDownload(q, id);
      q = r.q;
      starts.push(r.start);
    }
    expect(starts).toEqual(['a', null, null, null]);
    expect(q).toEqual({ active: 'a', queue: ['b', 'c'] });
    const c = cancelDownload(q, 'b');
    expect(c.cancelActive).toBe(false);
    q = c.q;
    expect(cancelDownload(q, 'a').cancelActive).toBe(true);
    const f1 = finishDownload(q);
    expect(f1.start).toBe('c');
    expect(finishDownload(f1.q)).toEqual({ q: { active: null, queue: [] }, start: null });
  });
});

describe('records', () => {
  it('never treats a peer record as local, whatever paths it carries', () => {
    const peer = file({ uploaderDeviceId: 'kv-peer', sourcePath: '/home/victim/.ssh/id_ed25519' });
    expect(isDownloaded(peer, 'kv-me', {}, new Set())).toBe(false);
    expect(revealPath(peer, 'kv-me', {})).toBeNull();
    expect(revealPath(peer, 'kv-me', { [fileKey(peer)]: '/dl/a.txt' })).toBe('/dl/a.txt');
    const mine = file({ uploaderDeviceId: 'kv-me', sourcePath: '/home/me/a.txt' });
    expect(isDownloaded(mine, 'kv-me', {}, new Set())).toBe(true);
    expect(isDownloaded(mine, 'kv-me', {}, new Set([fileKey(mine)]))).toBe(false);
    expect(revealPath(mine, 'kv-me', {})).toBe('/home/me/a.txt');
  });
  it('reads only records from a listing', () => {
    expect(readFiles([{ fileId: 'x', fileSize: 'big' }, 3, null]).map((f) => [f.fileId, f.fileSize])).toEqual([['x', 0]]);
    expect(readFiles('no')).toEqual([]);
  });
});

describe('file keys', () => {
  it('tell apart two devices offering the same id, everywhere a file is looked up', () => {
    const a = file({ uploaderDeviceId: 'kv-a' });
    const m = file({ uploaderDeviceId: 'kv-m' });
    expect(fileKey(a)).not.toBe(fileKey(m));
    expect(refOfKey(fileKey(m))).toEqual({ uploaderDeviceId: 'kv-m', fileId: 'f1' });
    // A copy downloaded from A is not M's.
    const downloaded = { [fileKey(a)]: '/dl/a.txt' };
    expect(isDownloaded(a, 'kv-me', downloaded, new Set())).toBe(true);
    expect(isDownloaded(m, 'kv-me', downloaded, new Set())).toBe(false);
    expect(revealPath(m, 'kv-me', downloaded)).toBeNull();
    // Separators in either part cannot make one key look like another.
    expect(fileKey({ uploaderDeviceId: 'a","b', fileId: 'c' })).not.toBe(fileKey({ uploaderDeviceId: 'a', fileId: 'b","c' }));
  });

  it('read events and stored maps only in their keyed form', () => {
    expect(refOfEvent({ fileId: 'f1', uploaderDeviceId: 'kv-a', received: 1 })).toEqual({ fileId: 'f1', uploaderDeviceId: 'kv-a' });
    for (const bad of ['f1', null, { fileId: 'f1' }, { fileId: 1, uploaderDeviceId: 'kv-a' }]) expect(refOfEvent(bad)).toBeNull();
    for (const bad of ['f1', '[1,2]', '["a"]', 'not json']) expect(refOfKey(bad)).toBeNull();
    const key = fileKey({ uploaderDeviceId: 'kv-a', fileId: 'f1' });
    expect(loadDownloaded(JSON.stringify({ f1: '/old/bare/id', [key]: '/dl/a.txt', [fileKey({ uploaderDeviceId: 'x', fileId: 'y' })]: 3 }))).toEqual({
      [key]: '/dl/a.txt',
    });
  });
});

describe('formatting', () => {
  it.each([
    [0, '0 B'], [-5, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048576 * 5.25, '5.3 MB'], [1024 ** 4 * 2, '2.0 TB'],
  ])('%d bytes is %s', (n, s) => {
    expect(formatSize(n)).toBe(s);
  });
  it('shows month/day hours:minutes, nothing for 0', () => {
    const d = new Date(2026, 2, 5, 7, 4).getTime();
    expect(formatTime(d)).toBe('3/5 07:04');
    expect(formatTime(0)).toBe('');
  });
  it('picks icons by extension and caps the badge', () => {
    expect(['x.ZIP', 'm.tsx', 'p.jpeg', 'v.webm', 's.flac', 'd.pptx', 'noext', 'y.bin'].map(fileKind)).toEqual([
      'archive', 'code', 'image', 'video', 'audio', 'document', 'file', 'file',
    ]);
    expect([badgeText(99), badgeText(100)]).toEqual(['99', '99+']);
  });
});

describe('folder paths', () => {
  it.each([
    ['C:\\Users\\me\\Downloads', true], ['D:/dl', true], ['\\\\nas\\share', true], ['/home/me/Downloads', true],
    ['C:', false], ['/', false], ['x', false], ['relative/dir', false], ['[WARN] /tmp', false], ['/tmp\n/etc', false], [42, false],
  ])('%j is valid: %s', (p, ok) => {
    expect(isValidFolderPath(p)).toBe(ok);
  });
});

describe('coalesced refresh', () => {
  it('refreshes at most once a second and skips statuses with the same peers', () => {
    let now = 0;
    const timers: { at: number; fn: () => void }[] = [];
    let runs = 0;
    const gate = new RefreshGate(() => runs++, () => now, 1000, (fn, ms) => {
      timers.push({ at: now + ms, fn });
      return 0 as unknown as ReturnType<typeof setTimeout>;
    });
    const tick = (to: number) => {
      now = to;
      const due = timers.filter((x) => x.at <= to);
      timers.splice(0, timers.length, ...timers.filter((x) => x.at > to));
      for (const t of due) t.fn();
    };
    const sig = peersSignature([{ sessionId: 'a', state: 'authenticated' }]);
    gate.request(sig);
    expect(runs).toBe(1);
    for (let s = 1; s <= 10; s++) {
      tick(s * 1000);
      gate.request(sig); // the 1 Hz status with nothing new
    }
    expect(runs).toBe(1);
    gate.request(); // a peer file arrived
    gate.request();
    gate.request(peersSignature([]));
    expect(runs).toBe(2);
    tick(10500);
    gate.request();
    expect(runs).toBe(2);
    tick(11000);
    expect(runs).toBe(3);
  });
});

describe('dropped files', () => {
  it('takes local file paths from a uri-list', () => {
    const list = '# comment\r\nfile:///home/me/My%20File.txt\r\nfile://localhost/tmp/a%23b\r\nhttp://example.invalid/x\r\nfile://otherhost/share/x\r\nnot a uri\r\nfile:///tmp/nul%00x\r\n';
    expect(pathsFromUriList(list)).toEqual(['/home/me/My File.txt', '/tmp/a#b']);
  });
  it("reads the shell's drop event and counts one drop once", () => {
    expect(pathsFromDropEvent({ paths: ['/tmp/a b', 7, 'relative', null] })).toEqual(['/tmp/a b']);
    for (const bad of [null, 'x', {}, { paths: '/tmp/a' }]) expect(pathsFromDropEvent(bad)).toEqual([]);
    const last = { key: '/a\n/b', at: 1000 };
    expect(repeatedDrop(last, ['/a', '/b'], 1000 + SAME_DROP_MS - 1)).toBe(true);
    expect(repeatedDrop(last, ['/a', '/b'], 1000 + SAME_DROP_MS)).toBe(false);
    expect(repeatedDrop(last, ['/a'], 1001)).toBe(false);
    expect(repeatedDrop(null, ['/a', '/b'], 1001)).toBe(false);
  });
});

describe('downloadReason', () => {
  it.each([
    ['ERR_TRANSFER_DISK_FULL: need 2048, available 512', 'need 2048, available 512'],
    ['Error: ERR_TRANSFER_CREATE_FILE: Permission denied (os error 13)', 'Permission denied (os error 13)'],
    ['ERR_TRANSFER_HASH_MISMATCH', 'hash mismatch'],
    ['ERR_NO_PEER_SESSION', 'no peer session'],
    ['the peer closed the connection', 'the peer closed the connection'],
  ])('%s', (text, reason) => expect(downloadReason(text)).toBe(reason));
});
