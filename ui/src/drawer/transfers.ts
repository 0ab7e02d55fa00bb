// The file-transfer drawer's logic: file records, formatting, the one-at-a-time download queue,
// the coalesced list refresh and the paths of dropped files.
export interface TransferFileInfo {
  fileId: string;
  fileName: string;
  fileSize: number;
  fastHash: string;
  createdAtMillis: number;
  isInstant: boolean;
  cachePath: string;
  sourcePath: string;
  uploaderDeviceId: string;
  uploaderDeviceName: string;
}

export const TRIGGER_TOP_KEY = 'danvelo_flash_transfer_trigger_top';
export const DOWNLOAD_DIR_KEY = 'danvelo_download_dir';
export const ALWAYS_ASK_KEY = 'danvelo_download_always_ask';
export const DOWNLOADED_KEY = 'danvelo_downloaded_files_map';
export const OLDER_THAN_MS = 259200000;

// A shared file is named by its uploader and its id together: two devices may offer the same id.
export interface FileRef {
  fileId: string;
  uploaderDeviceId: string;
}
export const fileKey = (f: FileRef): string => JSON.stringify([f.uploaderDeviceId, f.fileId]);
export function refOfKey(key: string): FileRef | null {
  try {
    const v: unknown = JSON.parse(key);
    if (Array.isArray(v) && v.length === 2 && typeof v[0] === 'string' && typeof v[1] === 'string') return { uploaderDeviceId: v[0], fileId: v[1] };
  } catch {
    /* not a key */
  }
  return null;
}
// The file an event names ({fileId, uploaderDeviceId}); null for anything else.
export function refOfEvent(v: unknown): FileRef | null {
  const o = v as { fileId?: unknown; uploaderDeviceId?: unknown } | null;
  return o && typeof o === 'object' && typeof o.fileId === 'string' && typeof o.uploaderDeviceId === 'string'
    ? { fileId: o.fileId, uploaderDeviceId: o.uploaderDeviceId }
    : null;
}

// A peer's record is never local, whatever paths it carries.
export const isLocalFile = (f: TransferFileInfo, localDeviceId: string | null | undefined) =>
  !f.uploaderDeviceId || (!!localDeviceId && f.uploaderDeviceId === localDeviceId);

// `downloaded` and `missing` are keyed by fileKey.
export function isDownloaded(f: TransferFileInfo, localDeviceId: string | null | undefined, downloaded: Record<string, string>, missing: ReadonlySet<string>): boolean {
  const key = fileKey(f);
  if (missing.has(key)) return false;
  return !!downloaded[key] || (isLocalFile(f, localDeviceId) && !!f.sourcePath);
}

// The path to reveal: the recorded copy, else the source of a local file.
export function revealPath(f: TransferFileInfo, localDeviceId: string | null | undefined, downloaded: Record<string, string>): string | null {
  return downloaded[fileKey(f)] || (isLocalFile(f, localDeviceId) && f.sourcePath ? f.sourcePath : null);
}

export function isValidFolderPath(v: unknown): v is string {
  if (typeof v !== 'string') return false;
  if (v.trim().length < 2) return false;
  if (['[WARNING]', '[WARN]', '\r', '\n'].some((s) => v.includes(s))) return false;
  return /^[A-Za-z]:[\\/]/.test(v) || v.startsWith('\\\\') || v.startsWith('/');
}

// The stored map fileKey -> path; entries under other keys (a bare file id of an earlier
// version) are dropped, as they cannot tell whose file they were.
export function loadDownloaded(raw: string | null): Record<string, string> {
  try {
    const o = JSON.parse(raw ?? '{}');
    if (typeof o !== 'object' || o === null || Array.isArray(o)) return {};
    return Object.fromEntries(Object.entries(o).filter((e): e is [string, string] => typeof e[1] === 'string' && refOfKey(e[0]) !== null));
  } catch {
    return {};
  }
}

// Record lists from the core: anything that is not a record is left out.
export function readFiles(v: unknown): TransferFileInfo[] {
  if (!Array.isArray(v)) return [];
  const s = (x: unknown) => (typeof x === 'string' ? x : '');
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  return v
    .filter((x): x is Record<string, unknown> => typeof x === 'object' && x !== null && typeof (x as { fileId?: unknown }).fileId === 'string')
    .map((x) => ({
      fileId: x.fileId as string,
      fileName: s(x.fileName),
      fileSize: n(x.fileSize),
      fastHash: s(x.fastHash),
      createdAtMillis: n(x.createdAtMillis),
      isInstant: x.isInstant === true,
      cachePath: s(x.cachePath),
      sourcePath: s(x.sourcePath),
      uploaderDeviceId: s(x.uploaderDeviceId),
      uploaderDeviceName: s(x.uploaderDeviceName),
    }));
}

// ---- Formatting ------------------------------------------------------------------------------

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
// A peer's text without the bidirectional controls that could show it in another order
// ("invoice\u202Efdp.exe" read as "invoiceexe.pdf").
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
// The last part of a path.
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.at(-1) ?? path;
}

export function withoutBidiControls(text: string): string {
  return text.replace(BIDI_CONTROLS, '');
}

export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  let i = 0;
  while (i < UNITS.length - 1 && bytes >= 1024 ** (i + 1)) i++;
  const v = bytes / 1024 ** i;
  return `${i === 0 ? v.toFixed(0) : v.toFixed(1)} ${UNITS[i]}`;
}

export function formatTime(millis: number): string {
  if (!millis) return '';
  const d = new Date(millis);
  const two = (x: number) => String(x).padStart(2, '0');
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export const percentOf = (received: number, total: number) => Math.min(100, Math.round((received / total) * 100));
export const badgeText = (n: number) => (n > 99 ? '99+' : String(n));

const KINDS: [string, string[]][] = [
  ['archive', ['zip', 'rar', '7z', 'tar', 'gz', 'bz2']],
  ['code', ['ts', 'tsx', 'js', 'jsx', 'rs', 'py', 'go', 'json', 'html', 'css', 'c', 'cpp']],
  ['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp']],
  ['video', ['mp4', 'mkv', 'avi', 'mov', 'webm']],
  ['audio', ['mp3', 'wav', 'flac', 'aac', 'ogg']],
  ['document', ['pdf', 'doc', 'docx', 'txt', 'md', 'xls', 'xlsx', 'ppt', 'pptx']],
];
export function fileKind(name: string): string {
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  return KINDS.find(([, exts]) => exts.includes(ext))?.[0] ?? 'file';
}

// ---- Download queue (of fileKeys) -------------------------------------------------------------

export interface DownloadQueue {
  active: string | null;
  queue: string[];
}
export const emptyQueue = (): DownloadQueue => ({ active: null, queue: [] });

export function requestDownload(q: DownloadQueue, key: string): { q: DownloadQueue; start: string | null } {
  if (q.active === key || q.queue.includes(key)) return { q, start: null };
  if (!q.active) return { q: { ...q, active: key }, start: key };
  return { q: { ...q, queue: [...q.queue, key] }, start: null };
}

export function finishDownload(q: DownloadQueue): { q: DownloadQueue; start: string | null } {
  const [next, ...rest] = q.queue;
  return { q: { active: next ?? null, queue: rest }, start: next ?? null };
}

// A queued file leaves the queue; the active one needs the core's cancel.
export function cancelDownload(q: DownloadQueue, key: string): { q: DownloadQueue; cancelActive: boolean } {
  if (q.active === key) return { q, cancelActive: true };
  return { q: { ...q, queue: q.queue.filter((x) => x !== key) }, cancelActive: false };
}

export const dropFromQueue = (q: DownloadQueue, key: string): DownloadQueue => ({ ...q, queue: q.queue.filter((x) => x !== key) });

// Why a download failed, in the core's words: the text after its code, else the code's words
// ("ERR_TRANSFER_HASH_MISMATCH" gives "hash mismatch").
export function downloadReason(text: string): string {
  const m = /^(?:Error: )?(ERR_[A-Z0-9_]+)(?::\s*([\s\S]*))?$/.exec(text.trim());
  if (!m) return text.trim();
  if (m[2] && m[2].trim()) return m[2].trim();
  return m[1].replace(/^ERR_(TRANSFER_)?/, '').toLowerCase().replace(/_/g, ' ');
}

export const isCancelText = (text: string) => text.includes('取消') || /cancel/i.test(text);
export const isNotFoundText = (text: string) => text.includes('FILE_NOT_FOUND') || text.includes('目标文件不存在') || /not found/i.test(text);

// ---- Coalesced refresh -----------------------------------------------------------------------

// Refreshes at most once a second; a transport status that changes nothing the list depends on
// (the set of authenticated peers) is skipped.
export class RefreshGate {
  private last = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private signature: string | null = null;

  constructor(
    private readonly run: () => void,
    private readonly now: () => number = () => Date.now(),
    private readonly minIntervalMs = 1000,
    private readonly schedule: (fn: () => void, ms: number) => ReturnType<typeof setTimeout> = (fn, ms) => setTimeout(fn, ms),
  ) {}

  // `signature`: the relevant part of a transport status; absent for events that always count.
  request(signature?: string): void {
    if (signature !== undefined) {
      if (signature === this.signature) return;
      this.signature = signature;
    }
    if (this.timer !== null) return;
    const wait = this.last + this.minIntervalMs - this.now();
    if (wait <= 0) this.fire();
    else this.timer = this.schedule(() => this.fire(), wait);
  }

  private fire(): void {
    this.timer = null;
    this.last = this.now();
    this.run();
  }
}

export function peersSignature(sessions: { sessionId: string; state: string }[] | undefined): string {
  return (sessions ?? [])
    .filter((s) => s.state === 'authenticated')
    .map((s) => s.sessionId)
    .sort()
    .join('|');
}

// ---- Dropped files ---------------------------------------------------------------------------

// Local paths from a drop's text/uri-list: file URIs of this machine only, percent-decoded.
export function pathsFromUriList(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    let url: URL;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    if (url.protocol !== 'file:' || (url.hostname !== '' && url.hostname !== 'localhost')) continue;
    let path: string;
    try {
      path = decodeURIComponent(url.pathname);
    } catch {
      continue;
    }
    if (!path.startsWith('/') || path.includes('\0')) continue;
    out.push(path);
  }
  return out;
}

// The shell's event with the files dropped on the window: {paths}.
export const FILES_DROPPED_EVENT = 'window-files-dropped';

export function pathsFromDropEvent(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p.startsWith('/')) : [];
}

// One drop can reach the page twice, as the web view's drop event and as the shell's: the same
// paths again within this time count once.
export const SAME_DROP_MS = 2000;
export interface LastDrop {
  key: string;
  at: number;
}
export function repeatedDrop(last: LastDrop | null, paths: string[], now: number): boolean {
  return last !== null && last.key === paths.join('\n') && now - last.at < SAME_DROP_MS;
}
