// The file-transfer drawer and its floating trigger button. The listeners live as long as the
// page; the rows exist only while the drawer is open.
import { holdPage } from '../core/hold';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, on } from '../bridge';
import type { TransportStatus } from '../core/commands';
import { Toast } from '../core/toast';
import { fill, useLang } from '../i18n';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { readKey, writeKey } from '../policies/runtime';
import {
  downloadReason,
  ALWAYS_ASK_KEY,
  badgeText,
  cancelDownload,
  DOWNLOAD_DIR_KEY,
  DOWNLOADED_KEY,
  dropFromQueue,
  emptyQueue,
  FILES_DROPPED_EVENT,
  fileKey,
  fileKind,
  finishDownload,
  formatSize,
  formatTime,
  isCancelText,
  isDownloaded,
  isLocalFile,
  isNotFoundText,
  isValidFolderPath,
  loadDownloaded,
  OLDER_THAN_MS,
  pathsFromDropEvent,
  pathsFromUriList,
  peersSignature,
  repeatedDrop,
  type LastDrop,
  percentOf,
  readFiles,
  refOfEvent,
  refOfKey,
  RefreshGate,
  requestDownload,
  revealPath,
  TRIGGER_TOP_KEY,
  type DownloadQueue,
  type FileRef,
  type TransferFileInfo,
  baseName,
  withoutBidiControls,
} from './transfers';

const KIND_ICON: Record<string, string> = { archive: 'ZIP', code: '</>', image: 'IMG', video: 'VID', audio: '♪', document: 'DOC', file: 'FILE' };

const transferApi = {
  list: () => invoke<unknown>('get_cached_transfers').then(readFiles, () => [] as TransferFileInfo[]),
  refreshPeers: () => invoke('refresh_transfer_files').catch((e) => console.warn('[transfer] refresh_transfer_files failed', e)),
  upload: (paths: string[]) => invoke<unknown>('upload_files_to_cache', { paths }).then(readFiles),
  pick: () => invoke<unknown>('pick_transfer_files').then((v) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []), () => []),
  save: (f: FileRef, targetDir: string | null, askLocation: boolean) =>
    invoke<string>('save_transfer_file', { fileId: f.fileId, uploaderDeviceId: f.uploaderDeviceId, targetDir, askLocation }),
  cancel: (f: FileRef) => invoke<boolean>('cancel_transfer_download', { fileId: f.fileId, uploaderDeviceId: f.uploaderDeviceId }).catch(() => false),
  reveal: (path: string) => invoke('show_file_in_folder', { path }),
  remove: (f: FileRef) => invoke('delete_cached_file', { fileId: f.fileId, uploaderDeviceId: f.uploaderDeviceId }),
  clearAll: () => invoke('clear_all_cached_transfers'),
  clearOlder: (days: number) => invoke<number>('clear_older_transfers', { days }),
  defaultDir: () => invoke<string>('get_default_downloads_dir').catch(() => ''),
  pickDir: () => invoke<string | null>('pick_download_directory').catch(() => null),
};

const TRIGGER_SIZE = 44;
const HEADER_BOTTOM = 72; // before the header is laid out

// Between the page header's bottom + 8 px and the window height - 44 - 12 px, never below the first.
function clampTop(top: number): number {
  const header = typeof document !== 'undefined' ? document.querySelector('.header')?.getBoundingClientRect().bottom : undefined;
  const min = (header ?? HEADER_BOTTOM) + 8;
  const max = window.innerHeight - TRIGGER_SIZE - 12;
  return Math.max(min, Math.min(top, max));
}

function initialCustomDir(): string | null {
  const v = readKey(DOWNLOAD_DIR_KEY);
  if (v === null) return null;
  if (isValidFolderPath(v)) return v;
  writeKey(DOWNLOAD_DIR_KEY, null);
  return null;
}

interface Progress {
  received: number;
  total: number;
  percent: number;
}

export function TransferDrawer(p: { localDeviceId: string | null | undefined }) {
  const { t } = useLang();
  const [open, setOpen] = useState(false);
  const [files, setFiles] = useState<TransferFileInfo[]>([]);
  const [uploading, setUploading] = useState(false);
  const [defaultDir, setDefaultDir] = useState('');
  const [customDir, setCustomDir] = useState<string | null>(initialCustomDir);
  const [alwaysAsk, setAlwaysAsk] = useState(() => readKey(ALWAYS_ASK_KEY) === 'true');
  const [queue, setQueueState] = useState<DownloadQueue>(emptyQueue);
  const [progress, setProgress] = useState<Record<string, Progress>>({});
  const [downloaded, setDownloadedState] = useState<Record<string, string>>(() => loadDownloaded(readKey(DOWNLOADED_KEY)));
  const [missing, setMissing] = useState<Set<string>>(() => new Set());
  // Files the sharing computer no longer has (a download was refused for it), keyed by fileKey.
  const [gone, setGone] = useState<Set<string>>(() => new Set());
  const [refreshing, setRefreshing] = useState(false);
  const [menu, setMenu] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [confirm, setConfirm] = useState<null | { kind: 'delete'; file: TransferFileInfo } | { kind: 'clear' } | { kind: 'older' }>(null);
  const [top, setTop] = useState(() => {
    const v = Number(readKey(TRIGGER_TOP_KEY) ?? 'x');
    return clampTop(Number.isFinite(v) && readKey(TRIGGER_TOP_KEY) !== null ? v : 185);
  });

  useEffect(() => holdPage('transfers', uploading || queue.active !== null || queue.queue.length > 0), [uploading, queue]);
  useEffect(() => () => holdPage('transfers', false), []);
  const live = useRef({ queue, customDir, defaultDir, alwaysAsk, open, uploading, t });
  live.current = { queue, customDir, defaultDir, alwaysAsk, open, uploading, t };

  const setDownloaded = useCallback((fn: (m: Record<string, string>) => Record<string, string>) => {
    setDownloadedState((cur) => {
      const next = fn(cur);
      writeKey(DOWNLOADED_KEY, JSON.stringify(next));
      return next;
    });
  }, []);
  // `downloaded`, `missing`, `progress` and the queue are keyed by fileKey.
  const unmiss = (key: string) => setMissing((cur) => (cur.has(key) ? new Set([...cur].filter((x) => x !== key)) : cur));

  const refresh = useCallback(async () => {
    setFiles(await transferApi.list());
  }, []);
  const gate = useRef<RefreshGate | null>(null);
  if (!gate.current) gate.current = new RefreshGate(() => void refresh());

  // Listeners for the whole life of the page.
  useEffect(() => {
    void refresh();
    void transferApi.defaultDir().then((d) => isValidFolderPath(d) && setDefaultDir(d));
    const offs: (() => void)[] = [];
    const listen = <T,>(name: string, fn: (v: T) => void) => {
      try {
        offs.push(on<T>(name, fn));
      } catch {
        /* ignored */
      }
    };
    listen('transfer-peer-file-received', () => gate.current!.request());
    listen('transfer-peer-file-refreshed', () => gate.current!.request());
    listen<TransportStatus>('transport-status-changed', (s) => gate.current!.request(peersSignature(s?.sessions)));
    listen<unknown>('transfer-peer-file-deleted', (ev) => {
      const ref = refOfEvent(ev);
      if (ref) {
        const key = fileKey(ref);
        setDownloaded((m) => {
          if (!(key in m)) return m;
          const { [key]: _, ...rest } = m;
          return rest;
        });
      }
      gate.current!.request();
    });
    listen<{ received?: unknown; total?: unknown }>('transfer-progress', (ev) => {
      const ref = refOfEvent(ev);
      if (!ref || typeof ev.received !== 'number' || typeof ev.total !== 'number' || !(ev.total > 0)) return;
      const { received, total } = ev as { received: number; total: number };
      setProgress((cur) => ({ ...cur, [fileKey(ref)]: { received, total, percent: percentOf(received, total) } }));
    });
    const onResize = () => setTop((cur) => clampTop(cur));
    window.addEventListener('resize', onResize);
    return () => {
      offs.forEach((off) => off());
      window.removeEventListener('resize', onResize);
    };
  }, []);

  // Downloads, one at a time.
  const startDownload = useCallback(async (key: string) => {
    const { customDir: c, defaultDir: d, alwaysAsk: ask } = live.current;
    const ref = refOfKey(key);
    try {
      const path = ref ? await transferApi.save(ref, c || d || null, ask) : null;
      if (typeof path === 'string' && path) {
        setDownloaded((m) => ({ ...m, [key]: path }));
        unmiss(key);
      }
    } catch (e) {
      const text = String(e);
      if (text.includes('ERR_TRANSFER_FILE_MISSING')) {
        Toast.error(t.transfer.sourceFileGone, 4000);
        setGone((cur) => new Set(cur).add(key));
      } else if (!isCancelText(text)) Toast.error(downloadReason(text) ? fill(t.transfer.downloadFailedReason, { reason: downloadReason(text) }) : t.transfer.downloadFailed, 5000);
    }
    setProgress(({ [key]: _, ...rest }) => rest);
    const r = finishDownload(live.current.queue);
    live.current.queue = r.q;
    setQueueState(r.q);
    if (r.start) void startDownload(r.start);
  }, [t]);
  const download = (f: FileRef) => {
    const r = requestDownload(live.current.queue, fileKey(f));
    live.current.queue = r.q;
    setQueueState(r.q);
    if (r.start) void startDownload(r.start);
  };
  const cancel = (f: FileRef) => {
    const r = cancelDownload(live.current.queue, fileKey(f));
    if (r.cancelActive) void transferApi.cancel(f);
    else {
      live.current.queue = r.q;
      setQueueState(r.q);
    }
  };

  const upload = useCallback(async (paths: string[]) => {
    if (paths.length === 0 || live.current.uploading) return;
    setUploading(true);
    try {
      const added = await transferApi.upload(paths);
      for (const f of added) {
        if (!f.sourcePath) continue;
        setDownloaded((m) => ({ ...m, [fileKey(f)]: f.sourcePath }));
        unmiss(fileKey(f));
      }
      // The core skips what it cannot read: name the first path that did not become a record.
      const missing = paths.find((path) => !added.some((f) => f.sourcePath === path));
      if (missing !== undefined) Toast.error(fill(live.current.t.transfer.uploadMissing, { name: baseName(missing) }), 5000);
      await refresh();
    } catch (e) {
      console.error('[transfer] upload failed', e);
      // A file the core could not copy is named with its reason; the others are shared all the same.
      const failed = /^ERR_TRANSFER_UPLOAD_FAILED: (.*)$/s.exec(String(e ?? ''));
      Toast.error(failed ? fill(live.current.t.transfer.uploadNotShared, { msg: failed[1] }) : live.current.t.transfer.uploadFailed, 5000);
      if (failed) await refresh();
    } finally {
      setUploading(false);
    }
  }, []);
  const pickAndUpload = async () => upload(await transferApi.pick());
  const lastDrop = useRef<LastDrop | null>(null);
  const uploadDropped = useCallback((paths: string[]) => {
    if (paths.length === 0) {
      Toast.warning(live.current.t.transfer.dropNothing, 4000);
      return;
    }
    const now = Date.now();
    if (repeatedDrop(lastDrop.current, paths, now)) return;
    lastDrop.current = { key: paths.join('\n'), at: now };
    void upload(paths);
  }, [upload]);

  // Files dropped on the window while the drawer is open. The desktop shell sends their paths
  // (its web view gives the page none); elsewhere they come from the drop's uri-list.
  useEffect(() => {
    if (!open) return;
    const hasFiles = (e: DragEvent) => !!e.dataTransfer && [...e.dataTransfer.types].some((x) => x === 'Files' || x === 'text/uri-list');
    const over = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      setDragOver(true);
    };
    const leave = (e: DragEvent) => {
      if (e.relatedTarget === null) setDragOver(false);
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      setDragOver(false);
      const list = e.dataTransfer?.getData('text/uri-list') ?? '';
      // Without a list the desktop shell's own drop event brings the paths.
      if (list.trim()) uploadDropped(pathsFromUriList(list));
    };
    let offShell: (() => void) | null = null;
    try {
      offShell = on<unknown>(FILES_DROPPED_EVENT, (payload) => {
        if (!live.current.open) return; // closed since; this listener goes with the next effect run
        setDragOver(false);
        uploadDropped(pathsFromDropEvent(payload));
      });
    } catch {
      /* a listener that cannot be installed is ignored */
    }
    window.addEventListener('dragenter', over);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', over);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
      offShell?.();
    };
  }, [open, uploadDropped]);

  const openDrawer = () => {
    setOpen(true);
    void transferApi.refreshPeers();
    void refresh();
  };
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && !confirm && setOpen(false);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, confirm]);

  const reveal = async (f: TransferFileInfo) => {
    const key = fileKey(f);
    const path = revealPath(f, p.localDeviceId, downloaded);
    if (!path) {
      setMissing((cur) => new Set(cur).add(key));
      return;
    }
    try {
      await transferApi.reveal(path);
    } catch (e) {
      const text = String(e);
      if (isNotFoundText(text)) {
        Toast.error(t.transfer.fileNotFoundOrMoved, 3000);
        setDownloaded(({ [key]: _, ...rest }) => rest);
        setMissing((cur) => new Set(cur).add(key));
      } else Toast.error(text, 3000);
    }
  };

  const manualRefresh = async () => {
    const started = Date.now();
    setRefreshing(true);
    await transferApi.refreshPeers();
    await refresh();
    setTimeout(() => setRefreshing(false), Math.max(0, 1500 - (Date.now() - started)));
  };

  const doConfirm = async () => {
    const c = confirm;
    setConfirm(null);
    if (!c) return;
    try {
      if (c.kind === 'delete') {
        const key = fileKey(c.file);
        await transferApi.remove(c.file);
        setDownloaded(({ [key]: _, ...rest }) => rest);
        setMissing((cur) => new Set([...cur].filter((x) => x !== key)));
        live.current.queue = dropFromQueue(live.current.queue, key);
        setQueueState(live.current.queue);
      } else if (c.kind === 'clear') {
        await transferApi.clearAll();
        setDownloaded(() => ({}));
        setMissing(new Set());
        live.current.queue = { ...live.current.queue, queue: [] };
        setQueueState(live.current.queue);
      } else {
        const count = await transferApi.clearOlder(3);
        await refresh();
        Toast.success(fill(t.transfer.clearOlderSuccess, { count: Number(count) || 0 }), 3000);
        return;
      }
    } catch (e) {
      console.error('[transfer] failed', e);
    }
    await refresh();
  };

  const cleanOlder = () => {
    setMenu(false);
    const now = Date.now();
    if (!files.some((f) => now - f.createdAtMillis >= OLDER_THAN_MS)) Toast.info(t.transfer.noOlderFiles, 3000);
    else setConfirm({ kind: 'older' });
  };

  // The trigger: a click toggles; a vertical drag over 3 px moves it.
  const press = useRef<{ y0: number; top0: number; dragged: boolean } | null>(null);
  const onTriggerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    press.current = { y0: e.clientY, top0: top, dragged: false };
  };
  const onTriggerMove = (e: PointerEvent) => {
    const pr = press.current;
    if (!pr) return;
    if (!pr.dragged && Math.abs(e.clientY - pr.y0) <= 3) return;
    pr.dragged = true;
    setTop(clampTop(pr.top0 + e.clientY - pr.y0));
  };
  const onTriggerUp = (e: PointerEvent) => {
    const pr = press.current;
    press.current = null;
    if (!pr) return;
    if (pr.dragged) {
      const final = clampTop(pr.top0 + e.clientY - pr.y0);
      writeKey(TRIGGER_TOP_KEY, String(final));
      return;
    }
    if (live.current.open) setOpen(false);
    else openDrawer();
  };

  const location = customDir || defaultDir;

  return (
    <>
      <button
        type="button"
        class="transfer-trigger"
        style={{ top: `${top}px` }}
        title={t.transfer.triggerTooltip}
        aria-label={t.transfer.triggerTooltip}
        onPointerDown={(e) => onTriggerDown(e as PointerEvent)}
        onPointerMove={(e) => onTriggerMove(e as PointerEvent)}
        onPointerUp={(e) => onTriggerUp(e as PointerEvent)}
        data-testid="transfer-trigger"
      >
        ⇅{files.length > 0 && <span class="trigger-badge" data-testid="transfer-badge">{badgeText(files.length)}</span>}
      </button>
      {open && (
        <div
          class="drawer-overlay"
          onMouseDown={(e) => e.target === e.currentTarget && setOpen(false)}
          data-testid="drawer-overlay"
        >
          <div class={`drawer${dragOver ? " drag-over" : ""}`} role="dialog" aria-label={t.transfer.drawerTitle} data-testid="drawer">
            <header class="drawer-head">
              <h2>{t.transfer.drawerTitle}</h2>
              <div class="drawer-tools">
                <button type="button" class={`icon-btn${refreshing ? ' spinning' : ''}`} title={t.transfer.refreshTitle} aria-label={t.transfer.refreshTitle} onClick={manualRefresh} data-testid="drawer-refresh">
                  ⟳
                </button>
                {files.length > 0 && (
                  <div class="menu-box">
                    <button type="button" class="icon-btn" title={t.transfer.moreActions} aria-label={t.transfer.moreActions} onClick={() => setMenu((v) => !v)} data-testid="drawer-menu">
                      ⋯
                    </button>
                    {menu && (
                      <div class="menu">
                        <button type="button" onClick={cleanOlder} data-testid="clean-older">
                          {t.transfer.clearOlderThan3Days}
                        </button>
                        <button type="button" onClick={() => { setMenu(false); setConfirm({ kind: 'clear' }); }} data-testid="clear-all">
                          {t.transfer.clearAll}
                        </button>
                      </div>
                    )}
                  </div>
                )}
                <button type="button" class="icon-btn" title={t.transfer.downloadSettings} onClick={() => setSettingsOpen((v) => !v)} data-testid="drawer-settings">
                  ⚙
                </button>
                <button type="button" class="icon-btn" title={t.common.close} aria-label={t.common.close} onClick={() => setOpen(false)} data-testid="drawer-close">
                  ×
                </button>
              </div>
            </header>
            {settingsOpen && (
              <div class="drawer-settings" data-testid="download-settings">
                <div class="row">
                  <span>{t.transfer.downloadLocation}</span>
                  <span class="path" data-testid="download-location">
                    {location}
                  </span>
                </div>
                <div class="row">
                  <button
                    type="button"
                    class="btn btn-small"
                    onClick={async () => {
                      const d = await transferApi.pickDir();
                      if (isValidFolderPath(d)) {
                        setCustomDir(d);
                        writeKey(DOWNLOAD_DIR_KEY, d);
                      }
                    }}
                  >
                    {t.transfer.changeLocation}
                  </button>
                  {customDir && (
                    <button type="button" class="btn btn-small" onClick={() => { setCustomDir(null); writeKey(DOWNLOAD_DIR_KEY, null); }}>
                      {t.transfer.resetDefaultLocation}
                    </button>
                  )}
                  <label class="check">
                    <input
                      type="checkbox"
                      checked={alwaysAsk}
                      onChange={(e) => {
                        const v = (e.target as HTMLInputElement).checked;
                        setAlwaysAsk(v);
                        writeKey(ALWAYS_ASK_KEY, v ? 'true' : 'false');
                      }}
                    />
                    {t.transfer.alwaysAskLocation}
                  </label>
                </div>
              </div>
            )}
            <div
              class="drawer-list"
              onDragOver={(e) => {
                // The page's own drags end nowhere here; dropped files go to the upload.
                const dt = e.dataTransfer;
                if (dt && ![...dt.types].some((x) => x === 'Files' || x === 'text/uri-list')) dt.dropEffect = 'none';
              }}
            >
              {files.length === 0 ? (
                <button type="button" class="empty-drop" onClick={pickAndUpload} data-testid="drawer-empty">
                  {t.transfer.emptyHint}
                </button>
              ) : (
                files.map((f) => (
                  <FileRow
                    key={fileKey(f)}
                    f={f}
                    local={isLocalFile(f, p.localDeviceId)}
                    active={queue.active === fileKey(f)}
                    queued={queue.queue.includes(fileKey(f))}
                    progress={progress[fileKey(f)]}
                    downloaded={isDownloaded(f, p.localDeviceId, downloaded, missing)}
                    gone={gone.has(fileKey(f))}
                    onDownload={() => download(f)}
                    onCancel={() => cancel(f)}
                    onReveal={() => reveal(f)}
                    onDelete={() => setConfirm({ kind: 'delete', file: f })}
                  />
                ))
              )}
            </div>
            {files.length > 0 && (
              <button type="button" class="btn btn-primary upload-fab" disabled={uploading} onClick={pickAndUpload} data-testid="upload">
                {t.transfer.uploadFiles}
              </button>
            )}
          </div>
        </div>
      )}
      <ConfirmDialog
        open={confirm !== null}
        variant={confirm?.kind === 'older' ? 'warning' : 'danger'}
        title={confirm?.kind === 'delete' ? t.transfer.deleteFileTitle : confirm?.kind === 'clear' ? t.transfer.clearAllTitle : t.transfer.clearOlderTitle}
        message={
          confirm?.kind === 'delete' ? fill(t.transfer.deleteFileConfirm, { name: withoutBidiControls(confirm.file.fileName) }) : confirm?.kind === 'clear' ? t.transfer.clearConfirm : t.transfer.clearOlderConfirm
        }
        confirmText={confirm?.kind === 'delete' ? t.transfer.confirmDelete : confirm?.kind === 'clear' ? t.transfer.confirmClear : t.transfer.clearOlderThan3Days}
        cancelText={t.common.cancel}
        onConfirm={doConfirm}
        onClose={() => setConfirm(null)}
        testId="transfer-confirm"
      />
    </>
  );
}

function FileRow(p: {
  f: TransferFileInfo;
  local: boolean;
  active: boolean;
  queued: boolean;
  progress: Progress | undefined;
  downloaded: boolean;
  gone: boolean;
  onDownload: () => void;
  onCancel: () => void;
  onReveal: () => void;
  onDelete: () => void;
}) {
  const { t } = useLang();
  const { f } = p;
  const pr = p.progress;
  const source = p.local ? t.transfer.fromLocal : fill(t.transfer.fromDevice, { name: withoutBidiControls(f.uploaderDeviceName || '') || 'Peer' });
  return (
    <div class="file-row" data-testid="file-row" data-file={f.fileId} data-uploader={f.uploaderDeviceId}>
      <span class={`file-icon kind-${fileKind(f.fileName)}`} aria-hidden="true">
        {fileKind(f.fileName) === 'file' ? t.transfer.kindFile : KIND_ICON[fileKind(f.fileName)]}
      </span>
      <div class="file-main">
        <bdi class="file-name" title={withoutBidiControls(f.fileName)} data-testid="file-name">
          {withoutBidiControls(f.fileName)}
        </bdi>
        <div class="file-meta muted">
          {p.active && pr ? (
            <span data-testid="file-progress">
              {pr.percent}% · {formatSize(pr.received)} / {formatSize(pr.total)}
            </span>
          ) : (
            <span>
              {formatSize(f.fileSize)} {formatTime(f.createdAtMillis)}
            </span>
          )}{' '}
          <bdi class="tag source-tag" title={source} data-testid="file-source">
            {source}
          </bdi>
          {p.queued && <span class="tag">{t.transfer.queued}</span>}
          {f.isInstant && <span class="tag">{t.transfer.instantUploadBadge}</span>}
        </div>
        {p.active && (
          <div class="bar">
            <div class={`bar-fill${pr ? '' : ' indeterminate'}`} style={{ width: pr ? `${Math.min(100, Math.max(2, pr.percent))}%` : '30%' }} />
          </div>
        )}
      </div>
      <div class="file-actions">
        {p.active && !pr ? (
          <button type="button" class="btn btn-small" disabled data-testid="file-action">
            {t.transfer.downloading}
          </button>
        ) : p.active ? (
          <button type="button" class="btn btn-small" title={`${t.transfer.cancelDownload} (${pr!.percent}%)`} aria-label={t.transfer.cancelDownload} onClick={p.onCancel} data-testid="file-cancel">
            ✕
          </button>
        ) : p.queued ? (
          <button type="button" class="btn btn-small" title={t.transfer.cancelDownload} aria-label={t.transfer.cancelDownload} onClick={p.onCancel} data-testid="file-cancel">
            ✕
          </button>
        ) : p.downloaded ? (
          <button type="button" class="btn btn-small" onClick={p.onReveal} data-testid="file-reveal">
            {t.transfer.openFileLocation}
          </button>
        ) : p.gone ? (
          <span class="tag" title={t.transfer.sourceFileGone} data-testid="file-gone">
            {t.transfer.sourceGoneTag}
          </span>
        ) : (
          <button type="button" class="btn btn-small" onClick={p.onDownload} data-testid="file-download">
            {t.transfer.downloadFile}
          </button>
        )}
        <button type="button" class="icon-btn" title={t.transfer.deleteFile} aria-label={t.transfer.deleteFile} onClick={p.onDelete} data-testid="file-delete">
          ⌫
        </button>
      </div>
    </div>
  );
}
