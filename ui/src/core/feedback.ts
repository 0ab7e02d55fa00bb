// The feedback record, the request the shell sends for it, and how its outcome is told.
export type FeedbackCategory = 'bug' | 'feature' | 'question' | 'other';
export const CONTENT_MIN = 5;
export const CONTENT_MAX = 200;
export const CONTACT_MAX = 36;
export const FEEDBACK_TIMEOUT_MS = 15000;
export const GUEST_KEY = 'danvelo_guest_id';

export interface FeedbackRecord {
  category: FeedbackCategory;
  content: string;
  contact?: string;
  clientPlatform: 'windows' | 'macos' | 'linux';
  clientVersion: string;
  deviceName?: string;
  deviceFingerprint?: string;
  userId?: string;
}

export function contentValid(content: string): boolean {
  const n = content.trim().length;
  return n >= CONTENT_MIN && n <= CONTENT_MAX;
}

export function buildRecord(input: {
  category: FeedbackCategory;
  content: string;
  contact: string;
  platform: FeedbackRecord['clientPlatform'];
  version: string;
  deviceName: string;
  fingerprint: string | null | undefined;
}): FeedbackRecord {
  const r: FeedbackRecord = {
    category: input.category,
    content: input.content.trim(),
    clientPlatform: input.platform,
    clientVersion: input.version,
  };
  const contact = input.contact.trim().slice(0, CONTACT_MAX);
  if (contact) r.contact = contact;
  if (input.deviceName) r.deviceName = input.deviceName;
  if (input.fingerprint) r.deviceFingerprint = input.fingerprint;
  return r;
}

// The stored guest id, created on first use; a fresh one for each submission when storage fails.
export function guestId(storage: Pick<Storage, 'getItem' | 'setItem'> | null, uuid: () => string): string {
  const fresh = () => `guest_${uuid().slice(0, 30)}`;
  try {
    const stored = storage?.getItem(GUEST_KEY);
    if (stored) return stored;
    const id = fresh();
    storage?.setItem(GUEST_KEY, id);
    return id;
  } catch {
    return fresh();
  }
}

export interface Attachment {
  bytes: Uint8Array;
  type: 'application/gzip' | 'text/plain';
}

export interface FeedbackRequest {
  contentType: string;
  body: Uint8Array;
}

const FIELDS = ['category', 'content', 'contact', 'clientPlatform', 'clientVersion', 'deviceName', 'deviceFingerprint'] as const;

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// JSON (with the guest id) without an attachment; a multipart form with the file field "log"
// otherwise.
export function buildRequest(record: FeedbackRecord, userId: string, attachment: Attachment | null, boundary: string): FeedbackRequest {
  const enc = new TextEncoder();
  if (!attachment) {
    return { contentType: 'application/json', body: enc.encode(JSON.stringify({ ...record, userId })) };
  }
  const parts: Uint8Array[] = [];
  for (const name of FIELDS) {
    const value = record[name];
    if (value === undefined || value === '') continue;
    parts.push(enc.encode(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`));
  }
  parts.push(
    enc.encode(
      `--${boundary}\r\nContent-Disposition: form-data; name="log"; filename="danvelo_logs.gz"\r\nContent-Type: ${attachment.type}\r\n\r\n`,
    ),
  );
  parts.push(attachment.bytes, enc.encode(`\r\n--${boundary}--\r\n`));
  return { contentType: `multipart/form-data; boundary=${boundary}`, body: concat(parts) };
}

// The shell's answer to a sent request.
export interface FeedbackResponse {
  status: number;
  statusText: string;
  contentType: string;
  body: string;
}

export class FeedbackError extends Error {
  constructor(
    message: string,
    readonly code: string | null,
  ) {
    super(message);
  }
}

// Success, or the failure the dialog shows.
export function checkResponse(res: FeedbackResponse): void {
  if (res.status >= 200 && res.status <= 299) return;
  let body: unknown = res.body;
  if (res.contentType.includes('application/json')) {
    try {
      body = JSON.parse(res.body);
    } catch {
      body = null;
    }
  }
  const o = (typeof body === 'object' && body !== null ? body : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' && v ? v : null);
  const message = text(o.error) ?? text(o.message) ?? `HTTP ${res.status}: ${res.statusText}`;
  throw new FeedbackError(message, text(o.code));
}

// The shell's failure texts: "REQUEST_TIMEOUT", "NETWORK_ERROR: <detail>", or another text.
export function shellFailure(text: string, url: string, timeoutMs = FEEDBACK_TIMEOUT_MS): FeedbackError {
  if (text === 'REQUEST_TIMEOUT') return timeoutError(url, timeoutMs);
  if (text.startsWith('NETWORK_ERROR')) {
    const detail = text.slice('NETWORK_ERROR'.length).replace(/^:\s*/, '');
    return new FeedbackError(detail || 'Network connection failed. Please check your network settings.', 'NETWORK_ERROR');
  }
  return new FeedbackError(text, null);
}

export function timeoutError(url: string, timeoutMs = FEEDBACK_TIMEOUT_MS): FeedbackError {
  return new FeedbackError(`Request timeout (${timeoutMs}ms): ${url}`, 'REQUEST_TIMEOUT');
}

export type FeedbackTexts = { networkError: string; timeoutError: string; errorMsg: string };

export function failureText(err: FeedbackError, t: FeedbackTexts): string {
  if (err.code === 'NETWORK_ERROR') return t.networkError;
  if (err.code === 'REQUEST_TIMEOUT') return t.timeoutError;
  return t.errorMsg.replace('{msg}', () => err.message || 'Unknown error');
}

// Gzip through the page's compression streams; null when that is not available or fails.
export async function gzip(text: string): Promise<Uint8Array | null> {
  try {
    const CS = (globalThis as { CompressionStream?: typeof CompressionStream }).CompressionStream;
    if (!CS) return null;
    const stream = new Blob([text]).stream().pipeThrough(new CS('gzip'));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  } catch {
    return null;
  }
}

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
